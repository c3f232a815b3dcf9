// Gaussian null fields: white noise addressed by seed, field and plane, smoothed by a separable
// Gaussian kernel with its own FWHM along each axis, and scaled by the kernel's own norm so that
// every voxel has unit variance. A field is a pure function of the seed and the field's index:
// the same floats for any thread count, instruction set and machine.
//
// Noise. The padded box is the grid grown by each axis's kernel radius on both sides (PX x PY x
// PZ, x fastest). Each padded plane pz of field f has a stream of its own:
//   mix(z)   = SplitMix64's output function: z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9,
//              z = (z ^ (z >> 27)) * 0x94D049BB133111EB, z ^ (z >> 31) (64-bit wrapping);
//   origin   = mix(mix(mix(seed ^ kNullFieldSeedTag) + f) + pz);
//   a_k      = mix(origin + k * 0x9E3779B97F4A7C15), k = 1, 2, ... (the SplitMix64 sequence);
//   lane j   = 0 .. 15 is a xoshiro128+ generator (32-bit words; output s0 + s3, then t = s1 << 9,
//              s2 ^= s0, s3 ^= s1, s1 ^= s2, s0 ^= s3, s2 ^= t, s3 = s3 rotated left by 11) with
//              s0, s1 = the low and high halves of a_{2j+1} and s2, s3 those of a_{2j+2} (never
//              all zero: mix is a bijection with mix(0) = 0, and the two inputs differ).
// Block b = 0, 1, ... of the plane's sequence takes one output of every lane as its radial words
// r_j and the next output of every lane as its angular words a_j, and makes 32 deviates: number
// 32 b + j is radiusOf(r_j) cos_j and number 32 b + 16 + j is radiusOf(r_j) sin_j, j = 0 .. 15,
// with (cos_j, sin_j) = directionOf(a_j) (the float steps of GaussianDeviates.h, shared with the
// plugin's fast mode). Padded voxel (px, py) of the plane takes deviate px + PX py of its
// sequence; the deviates after PX PY are not used.
//
// Smoothing. Along each axis the weights w[k] = exp(-k^2 / (2 sigma^2)), k = -R..R, sigma = FWHM /
// sqrt(8 ln 2), R = ceil(kRadiusSigmas sigma), divided by their sum in double and rounded to
// float; passes along x, then y, then z, each sum in float from k = -R up (the first product,
// then each next one added). An axis of FWHM 0 is not smoothed (R = 0, weight 1). Each z sum is
// then multiplied by 1 / sqrt(sum wx^2 sum wy^2 sum wz^2), over the float weights, in double and
// rounded once to float: the inverse standard deviation of the smoothed white noise. exp() in the
// weights is the engine's own, from IEEE operations only, so the kernel too is the same everywhere.
//
// The work is streamed: a padded row of noise at a time is drawn and smoothed along x into a ring
// of 2 Ry + 1 rows, each completed row smoothed along y into a ring of padded planes, and several
// output planes smoothed along z at once from one read of that ring. makeBeyond() keeps only what
// cluster counts need (the voxels beyond a threshold and the peak) as the z pass makes each row,
// so the field itself is never stored.
#pragma once

#include <cstdint>
#include <vector>

#include "Clusters.h"
#include "Grid.h"

namespace engine {

constexpr double kRadiusSigmas = 4.0;
constexpr std::uint32_t kNullFieldTag = 0x454E474Eu;
constexpr std::uint64_t kNullFieldSeedTag = (static_cast<std::uint64_t>(kNullFieldTag) << 32) | kNullFieldTag;

struct NullFieldKernels;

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
  // extent below 1, a bad FWHM, or a padded box beyond 2^34 voxels (64 GiB of floats).
  GaussianNullFields(const Grid &grid, const double fwhmVoxels[3], std::uint64_t seed);

  const Grid &grid() const { return grid_; }
  const AxisKernel &kernel(int axis) const { return kernels_[axis]; }

  // Floats of scratch make() and makeBeyond() need: one padded row of noise, a ring of 2 Ry + 1
  // rows smoothed along x, and a ring of a few more than 2 Rz + 1 planes smoothed along x and y
  // (no whole padded volume).
  long workFloats() const;
  // Field `index` into field[0 .. grid.voxels() - 1], with `work` of workFloats() floats.
  void make(std::uint64_t index, float work[], float field[]) const;
  // The voxels of field `index` that the question asks for and its peak inside the region,
  // exactly as make() and listBeyond() would give them, without storing the field.
  // std::invalid_argument for a region of another size than the grid, or a grid of more than
  // INT_MAX voxels.
  void makeBeyond(std::uint64_t index, float work[], const BeyondQuestion &question, BeyondVoxels &out) const;

  // The same with a given table of kernels (any table gives the same bits): for tests.
  void make(std::uint64_t index, float work[], float field[], const NullFieldKernels &kernels) const;
  void makeBeyond(std::uint64_t index, float work[], const BeyondQuestion &question, BeyondVoxels &out,
                  const NullFieldKernels &kernels) const;

 private:
  struct Sink;
  void run(std::uint64_t index, float work[], const NullFieldKernels &kernels, Sink &sink) const;

  Grid grid_;
  AxisKernel kernels_[3];
  std::uint64_t seed_;
  float scale_;
};

}  // namespace engine
