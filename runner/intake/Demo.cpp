/*
 * Makes a synthetic t map and writes it as a NIfTI file. demoMapValues draws normal noise on a
 * padded grid, smooths it axis by axis, cuts out the middle, standardises it and adds the blobs.
 * writeDemoMap lays those values under a header built with nifticlib, writes the file and reads it
 * back through readMap, since only a map that returns the same values counts as written.
 */
#include "Demo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>

#include "NiftiHeader.h"
#include "NiftiIntake.h"
#include "StatisticChoice.h"

namespace runner {
namespace {

constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)
constexpr double kKernelSigmas = 3.0;                 // the smoothing kernel's half width
constexpr double kTwoPi = 6.283185307179586;
constexpr double kTwoTo32 = 4294967296.0;

struct Blob {
  double centre[3];
  double sigma;      // voxels
  double amplitude;  // in units of the noise's standard deviation
};

// Two activations well above the threshold and one that barely crosses it.
constexpr Blob kBlobs[] = {
    {{7.0, 8.0, 10.0}, 2.0, 7.0},
    {{17.0, 15.0, 8.0}, 1.7, 6.5},
    {{14.0, 6.0, 18.0}, 0.9, 4.6},
};

// Standard normal deviates by Box and Muller from the 32-bit Mersenne twister, whose sequence
// the C++ standard fixes: the same map on every platform.
class Normal {
 public:
  explicit Normal(unsigned seed) : engine_(seed) {}
  double next() {
    // Each Box-Muller step gives two deviates; the sine one is kept here for the following call,
    // so the engine is drawn from on every second call only.
    if (haveSpare_) {
      haveSpare_ = false;
      return spare_;
    }
    // The added 0.5 keeps u1 strictly between 0 and 1, so the logarithm stays finite even when the
    // engine gives 0. The two draws are separate statements because their order fixes the
    // sequence.
    double u1 = (static_cast<double>(engine_()) + 0.5) / kTwoTo32;
    double u2 = (static_cast<double>(engine_()) + 0.5) / kTwoTo32;
    double radius = std::sqrt(-2.0 * std::log(u1));
    spare_ = radius * std::sin(kTwoPi * u2);
    haveSpare_ = true;
    return radius * std::cos(kTwoPi * u2);
  }

 private:
  std::mt19937 engine_;
  double spare_ = 0;
  bool haveSpare_ = false;
};

}  // namespace

std::vector<float> demoMapValues() {
  const double sigma = kDemoNoiseFwhm / kFwhmPerSigma;
  // With a FWHM of 2 voxels sigma is about 0.849, three sigmas are 2.55, and the radius becomes 3:
  // a kernel of 7 weights and a padded grid of 24 + 6 = 30 voxels on each axis.
  const int radius = static_cast<int>(std::ceil(kKernelSigmas * sigma));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double kernelSum = 0;
  for (int k = -radius; k <= radius; k++) {
    kernel[static_cast<std::size_t>(k + radius)] = std::exp(-0.5 * k * k / (sigma * sigma));
    kernelSum += kernel[static_cast<std::size_t>(k + radius)];
  }
  // Weights that sum to 1 leave the mean of the field unchanged by smoothing.
  for (double &w : kernel) w /= kernelSum;

  // Noise on a grid padded by the kernel's half width, so that the border is as smooth as the middle.
  const int n = kDemoEdge, padded = kDemoEdge + 2 * radius;
  std::vector<double> field(static_cast<std::size_t>(padded) * padded * padded);
  Normal normal(kDemoSeed);
  for (double &v : field) v = normal.next();
  auto at = [padded](int x, int y, int z) { return static_cast<std::size_t>(x + padded * (y + padded * z)); };
  // Separable smoothing, one axis at a time, over the whole padded grid.
  for (int axis = 0; axis < 3; axis++) {
    std::vector<double> next(field.size(), 0.0);
    for (int z = 0; z < padded; z++)
      for (int y = 0; y < padded; y++)
        for (int x = 0; x < padded; x++) {
          double sum = 0;
          for (int k = -radius; k <= radius; k++) {
            int p[3] = {x, y, z};
            p[axis] += k;
            // Terms outside the padded grid are dropped without rescaling the rest, which weakens
            // the outer `radius` layers. Those layers are cut off below, so no voxel that is kept
            // has lost a term.
            if (p[axis] < 0 || p[axis] >= padded) continue;
            sum += kernel[static_cast<std::size_t>(k + radius)] * field[at(p[0], p[1], p[2])];
          }
          next[at(x, y, z)] = sum;
        }
    // The next axis must smooth the result of this one, so the finished grid becomes the input.
    field.swap(next);
  }

  std::vector<double> noise(static_cast<std::size_t>(n) * n * n);
  double mean = 0;
  for (int z = 0; z < n; z++)
    for (int y = 0; y < n; y++)
      for (int x = 0; x < n; x++) {
        double v = field[at(x + radius, y + radius, z + radius)];
        noise[static_cast<std::size_t>(x + n * (y + n * z))] = v;
        mean += v;
      }
  mean /= static_cast<double>(noise.size());
  double variance = 0;
  for (double v : noise) variance += (v - mean) * (v - mean);
  variance /= static_cast<double>(noise.size() - 1);
  // The noise is brought to mean 0 and variance 1 before the blobs go in, so that their amplitudes
  // count in standard deviations. Measuring after adding them would shrink both.
  const double scale = 1.0 / std::sqrt(variance);

  std::vector<float> values(noise.size());
  for (int z = 0; z < n; z++)
    for (int y = 0; y < n; y++)
      for (int x = 0; x < n; x++) {
        const std::size_t i = static_cast<std::size_t>(x + n * (y + n * z));
        double v = (noise[i] - mean) * scale;
        for (const Blob &b : kBlobs) {
          double dx = x - b.centre[0], dy = y - b.centre[1], dz = z - b.centre[2];
          // At its centre a blob adds its full amplitude, 7.0 for the first; one sigma away, 2
          // voxels, it adds 7.0 * 0.607 = 4.2.
          v += b.amplitude * std::exp(-0.5 * (dx * dx + dy * dy + dz * dz) / (b.sigma * b.sigma));
        }
        values[i] = static_cast<float>(v);
      }
  return values;
}

bool writeDemoMap(const std::string &path, RunFailure &failure) {
  struct stat info;
  // lstat does not follow links, so a link whose target is gone also counts as an existing file.
  if (::lstat(path.c_str(), &info) == 0) {
    failure = RunFailure::usage("--out: '" + path +
                                "' exists already; the demo never replaces a file (choose another folder)");
    return false;
  }
  std::vector<float> values = demoMapValues();
  int dims[8] = {3, kDemoEdge, kDemoEdge, kDemoEdge, 1, 1, 1, 1};
  nifti_image *image = nifti_make_new_nim(dims, DT_FLOAT32, 0);
  if (image == nullptr) {
    failure = RunFailure::output("'" + path + "': the demo map's header cannot be made");
    return false;
  }
  NiftiHeader owner(image);
  const float edge = static_cast<float>(kDemoVoxelMm);
  image->dx = image->dy = image->dz = edge;
  image->pixdim[1] = image->pixdim[2] = image->pixdim[3] = edge;
  image->xyz_units = NIFTI_UNITS_MM;
  image->intent_code = kIntentTTest;
  image->intent_p1 = static_cast<float>(kDemoDf);
  std::snprintf(image->descrip, sizeof image->descrip, "Orvalis demo: synthetic t map, df %d", kDemoDf);
  // Scanner space: 3 mm voxels, the grid's centre at the origin, in both qform and sform.
  const float offset = -0.5f * (kDemoEdge - 1) * edge;
  // The offset is -0.5 * 23 * 3 = -34.5 mm, so voxel centres run from -34.5 to +34.5 mm on each
  // axis.
  image->qform_code = image->sform_code = NIFTI_XFORM_SCANNER_ANAT;
  image->quatern_b = image->quatern_c = image->quatern_d = 0.0f;
  image->qfac = 1.0f;
  image->qoffset_x = image->qoffset_y = image->qoffset_z = offset;
  image->qto_xyz = nifti_quatern_to_mat44(0, 0, 0, offset, offset, offset, edge, edge, edge, 1.0f);
  image->sto_xyz = image->qto_xyz;
  if (nifti_set_filenames(image, path.c_str(), 0, image->byteorder) != 0) {
    failure = RunFailure::output("'" + path + "': not a NIfTI file name");
    return false;
  }
  // The image only borrows the vector's buffer for the write. It must be detached before `owner`
  // frees the image, or nifticlib would free memory that belongs to the vector.
  image->data = values.data();
  nifti_image_write(image);
  image->data = nullptr;
  nifti_set_debug_level(0);
  MapImage back;
  std::string readError;
  // nifti_image_write returns no status, so reading the file back is how a failed write is
  // noticed.
  if (!readMap(path, std::nullopt, back, readError) || back.values != values) {
    ::unlink(path.c_str());  // a map cut short is no demo map
    failure = RunFailure::output("'" + path + "': the demo map could not be written");
    return false;
  }
  return true;
}

}  // namespace runner
