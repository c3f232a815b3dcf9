/*
 * Draws white noise on an enlarged box and smooths it one axis at a time, so that the last pass
 * leaves exactly the requested extent. The kernels are built first because their lengths set the
 * padding. A single generator fills the box in storage order, so the seed and the padded size
 * together fix the field. Values stay in double until the final conversion to float.
 */
#include "NullFields.h"

#include <cmath>
#include <cstddef>

namespace validation {
namespace {

constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)
constexpr double kKernelSigmas = 4.0;                 // the kernel's reach, and the box's padding
constexpr double kTwoPi = 6.283185307179586;
constexpr double kTwoTo53 = 9007199254740992.0;

// The kernel's weights at -radius..radius, their squares summing to 1 (unit-variance output).
std::vector<double> kernelFor(double fwhmVoxels) {
  // The negated test sends NaN, like zero and negative widths, to the single-weight kernel.
  if (!(fwhmVoxels > 0)) return {1.0};
  const double sigma = fwhmVoxels / kFwhmPerSigma;
  // FWHM 3 gives sigma 1.274 and a reach of 5.096, so radius 6 and 13 weights.
  const int radius = static_cast<int>(std::ceil(kKernelSigmas * sigma));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double squares = 0;
  for (int k = -radius; k <= radius; k++) {
    const double w = std::exp(-0.5 * k * k / (sigma * sigma));
    kernel[static_cast<std::size_t>(k + radius)] = w;
    squares += w * w;
  }
  // The three-axis kernel is the product of three of these: its squares sum to 1 as well.
  const double norm = 1.0 / std::sqrt(squares);
  for (double &w : kernel) w *= norm;
  return kernel;
}

// Convolves along one axis keeping only the outputs whose kernel lies wholly inside: extent
// `in[axis]` shrinks by 2 * radius.
std::vector<double> convolveValid(const std::vector<double> &field, const long in[3], int axis,
                                  const std::vector<double> &kernel, long out[3]) {
  const long width = static_cast<long>(kernel.size());
  for (int a = 0; a < 3; a++) out[a] = in[a];
  out[axis] = in[axis] - (width - 1);
  const long step = axis == 0 ? 1 : axis == 1 ? in[0] : in[0] * in[1];
  std::vector<double> result(static_cast<std::size_t>(out[0] * out[1] * out[2]), 0.0);
  for (long z = 0; z < out[2]; z++)
    for (long y = 0; y < out[1]; y++)
      for (long x = 0; x < out[0]; x++) {
        // The first voxel under the kernel, not its centre: along the smoothed axis, output 0 is
        // centred on input radius.
        const long start = x + in[0] * (y + in[1] * z);
        double sum = 0;
        for (long k = 0; k < width; k++)
          sum += kernel[static_cast<std::size_t>(k)] * field[static_cast<std::size_t>(start + k * step)];
        result[static_cast<std::size_t>(x + out[0] * (y + out[1] * z))] = sum;
      }
  return result;
}

}  // namespace

NormalDeviates::NormalDeviates(std::uint64_t seed) : engine_(seed) {}

double NormalDeviates::next() {
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  // The added half keeps u1 above 0 even when the 53 bits are all zero, so the logarithm stays
  // finite.
  const double u1 = (static_cast<double>(engine_() >> 11) + 0.5) / kTwoTo53;
  const double u2 = (static_cast<double>(engine_() >> 11) + 0.5) / kTwoTo53;
  const double radius = std::sqrt(-2.0 * std::log(u1));
  // Each pair of uniforms yields two deviates; the sine one is kept for the following call.
  spare_ = radius * std::sin(kTwoPi * u2);
  haveSpare_ = true;
  return radius * std::cos(kTwoPi * u2);
}

std::vector<float> gaussianNullField(const int dims[3], double fwhmVoxels, std::uint64_t seed) {
  const double perAxis[3] = {fwhmVoxels, fwhmVoxels, fwhmVoxels};
  return gaussianNullField(dims, perAxis, seed);
}

std::vector<float> gaussianNullField(const int dims[3], const double fwhmVoxels[3], std::uint64_t seed) {
  std::vector<double> kernels[3];
  long extent[3];
  for (int a = 0; a < 3; a++) {
    kernels[a] = kernelFor(fwhmVoxels[a]);
    // One radius on either side: 64 voxels at FWHM 3 become 76, which the convolution trims back
    // to 64.
    extent[a] = dims[a] + static_cast<long>(kernels[a].size()) - 1;
  }
  std::vector<double> field(static_cast<std::size_t>(extent[0] * extent[1] * extent[2]));
  NormalDeviates normal(seed);
  for (double &v : field) v = normal.next();
  for (int axis = 0; axis < 3; axis++) {
    if (kernels[axis].size() == 1) continue;
    long next[3];
    field = convolveValid(field, extent, axis, kernels[axis], next);
    for (int a = 0; a < 3; a++) extent[a] = next[a];
  }
  return std::vector<float>(field.begin(), field.end());
}

}  // namespace validation
