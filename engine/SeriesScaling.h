// Each voxel's series of residuals centred on its own mean and scaled to unit length, found in
// one pass over the volumes; the voxels whose series is finite and not constant make the region.
// The first pass of the residual estimates (SmoothnessEstimate.h, Autocorrelation.h).
#pragma once

#include <cstddef>
#include <vector>

#include "Grid.h"

namespace engine {

class SeriesScaling {
 public:
  // `mask` empty or one byte per voxel (non-zero inside); voxels outside it are never inside.
  SeriesScaling(long voxels, const Region &mask);

  // The next volume (voxels() floats). Welford's running mean and sum of squared deviations.
  void add(const float *volume);
  // After the last volume: the region and each inside voxel's scale, 1 / sqrt(sum of squares).
  void close();

  long voxels() const { return static_cast<long>(mean_.size()); }
  int volumesAdded() const { return added_; }
  bool isInside(long voxel) const { return (state_[static_cast<std::size_t>(voxel)] & kInside) != 0; }
  // (value - mean) / length of the voxel's series about its mean; for inside voxels.
  double scaled(long voxel, float value) const {
    const std::size_t k = static_cast<std::size_t>(voxel);
    return (static_cast<double>(value) - mean_[k]) * scale_[k];
  }
  long regionVoxels() const { return regionVoxels_; }
  // Voxels with a non-finite value: within the mask when one is given; without one, a voxel
  // non-finite in every volume is the data's own outside and not counted.
  long nonFiniteVoxels() const { return nonFinite_; }

  // Bytes of memory per voxel.
  static constexpr std::size_t kBytesPerVoxel = 2 * sizeof(double) + 1;

 private:
  static constexpr unsigned char kFiniteSeen = 1, kNonFiniteSeen = 2, kInside = 4, kOutsideMask = 8;
  bool masked_;
  int added_ = 0;
  std::vector<double> mean_, scale_;  // scale_ holds the sum of squares until close()
  std::vector<unsigned char> state_;
  long regionVoxels_ = 0;
  long nonFinite_ = 0;
};

}  // namespace engine
