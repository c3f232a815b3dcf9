// Gaussian null fields: white noise addressed by seed, field and voxel, smoothed by a separable
// Gaussian kernel with its own FWHM along each axis, and scaled by the kernel's own norm so that
// every voxel has unit variance. A field is a pure function of the seed and the field's index:
// the same floats for any thread count, instruction set and machine.
//
// Noise. The deviate of voxel v of the padded box (the grid grown by each axis's kernel radius on
// both sides, x fastest) in field f is counterNormal-style Philox4x32-10 with Box-Muller: block
// counter {v / 4, f low 32 bits, f high 32 bits, kNullFieldTag}, key {seed low, seed high}; lanes
// as in the plugin's fast mode (the float steps in GaussianDeviates.h).
//
// Smoothing. Along each axis the weights w[k] = exp(-k^2 / (2 sigma^2)), k = -R..R, sigma = FWHM /
// sqrt(8 ln 2), R = ceil(kRadiusSigmas sigma), divided by their sum in double and rounded to
// float; passes along x, then y, then z, each sum in float from k = -R up (the first product,
// then each next one added). An axis of FWHM 0 is not smoothed (R = 0, weight 1). The field is
// then multiplied by 1 / sqrt(sum wx^2 sum wy^2 sum wz^2), over the float weights, in double and
// rounded once to float: the inverse standard deviation of the smoothed white noise. exp() in the
// weights is the engine's own, from IEEE operations only, so the kernel too is the same everywhere.
#pragma once

#include <cstdint>
#include <vector>

#include "Grid.h"

namespace engine {

constexpr double kRadiusSigmas = 4.0;
constexpr std::uint32_t kNullFieldTag = 0x454E474Eu;

// The kernel of one axis.
struct AxisKernel {
  int radius = 0;
  std::vector<float> weights;  // 2 radius + 1 entries, summing to 1 (in double, before rounding)
};

// The kernel for an FWHM in voxels (0 or more; finite). std::invalid_argument otherwise, or for a
// radius beyond 2^20.
AxisKernel axisKernelFor(double fwhmVoxels);

class GaussianNullFields {
 public:
  // fwhmVoxels per axis, each 0 or more and finite; seed any value. std::invalid_argument for an
  // extent below 1, a bad FWHM, or a padded box beyond 2^34 voxels (the block counter's 32 bits).
  GaussianNullFields(const Grid &grid, const double fwhmVoxels[3], std::uint64_t seed);

  const Grid &grid() const { return grid_; }
  const AxisKernel &kernel(int axis) const { return kernels_[axis]; }

  // Floats of scratch make() needs: one padded row of noise, one padded plane smoothed along x,
  // and a ring of 2 Rz + 1 planes smoothed along x and y (no whole padded volume).
  long workFloats() const;
  // Field `index` into field[0 .. grid.voxels() - 1], with `work` of workFloats() floats.
  void make(std::uint64_t index, float work[], float field[]) const;

 private:
  Grid grid_;
  AxisKernel kernels_[3];
  std::uint64_t seed_;
  float scale_;
};

}  // namespace engine
