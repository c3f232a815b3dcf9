// Null fields whose spatial autocorrelation is the mixed model of Autocorrelation.h (a Gaussian
// core and an exponential tail, in mm): white noise filtered in Fourier space by the square root
// of the model's spectrum on a padded periodic box, then cropped to the grid, with unit variance.
// A field is a pure function of the seed and the field's index: the same floats for any thread
// count, instruction set and machine.
//
// Padded box. Along each axis the grid is grown by the radius (in that axis's voxels, rounded up)
// at which the model falls to kWrapCorrelation, then to the next power of two (the toolkit's
// transforms are radix 2). The box is periodic, so two voxels of the grid d voxels apart along an
// axis of L are also L - d apart the other way round: the padding keeps that second path at least
// the wrap radius long, so the correlation it adds is at most kWrapCorrelation (wrapCorrelation()
// gives the value for the box chosen; usually far less, since the power of two adds more).
//
// Spectrum. The model's correlation at every offset of the periodic box, summed over the two
// nearest images along each axis (offsets k and k - L), is transformed by the toolkit's real 3D
// transform (numeric/fourier.h, rlft3); its real part is the spectrum S. S is not negative in exact
// arithmetic (the periodic sum of a positive definite correlation); values below 0 from rounding
// are set to 0. The filter is sqrt(S) scaled so that the field has unit variance, computed once in
// double and rounded to float.
//
// A field. Deviate v of the padded box (x fastest) is Philox4x32-10 with the float Box-Muller
// steps of GaussianDeviates.h (the plugin's fast mode's lanes: words 0 and 1 of a block give
// deviates 0 and 1, words 2 and 3 deviates 2 and 3): block counter {v / 4, field low 32 bits,
// field high 32 bits, kMixedFieldTag}, key {seed low, seed high}. The box is transformed
// (rlft3), each frequency multiplied by the filter, transformed back, and the grid's voxels taken
// from the box's corner (x, y, z from 0). All of it in float, one thread per field.
#pragma once

#include <cstdint>
#include <vector>

#include "Autocorrelation.h"
#include "Grid.h"
#include "NullDistribution.h"

namespace engine {

// The largest correlation the box's periodic wrap may add between two voxels of the grid.
constexpr double kWrapCorrelation = 0.01;
constexpr std::uint32_t kMixedFieldTag = 0x4D495846u;
// Largest padded box, in voxels (the deviates' block counters, and a field's memory: 4 bytes a
// voxel).
constexpr long long kMaxMixedBoxVoxels = 1LL << 31;

class MixedNullFields final : public NullFieldSource {
 public:
  // voxelMm: the grid's voxel edges in mm (positive); model: a in [0, 1], b and c positive, in mm.
  // Throws std::invalid_argument for values out of range and std::length_error when the padded
  // box would exceed kMaxMixedBoxVoxels.
  MixedNullFields(const Grid &grid, const double voxelMm[3], const MixedAutocorrelation &model, std::uint64_t seed);

  const Grid &grid() const override { return grid_; }
  long workFloats() const override;
  void make(std::uint64_t index, float work[], float field[]) const override;

  const MixedAutocorrelation &model() const { return model_; }
  // The padded box's extent along x, y, z.
  const int *paddedDims() const { return padded_; }
  // The correlation the wrap adds at most: the model at the shortest wrapped path, in mm.
  double wrapCorrelation() const { return wrap_; }

 private:
  Grid grid_;
  MixedAutocorrelation model_;
  std::uint64_t seed_;
  int padded_[3] = {0, 0, 0};
  double wrap_ = 0;
  std::vector<float> filter_;       // per complex value of the half spectrum, z, y, then x / 2
  std::vector<float> filterPlane_;  // the x frequency L / 2, per z, y
};

}  // namespace engine
