/*
 * Keeps a running mean and sum of squared deviations per voxel, then turns the sums into scales.
 * The constructor marks voxels outside the mask, and add() then flags each value as finite or not.
 * close() must run once, after the last add(), because it replaces the sums in scale_ with 1 /
 * length.
 */
#include "SeriesScaling.h"

#include <cmath>
#include <stdexcept>

namespace engine {

SeriesScaling::SeriesScaling(long voxels, const Region &mask)
    : masked_(!mask.empty()),
      mean_(static_cast<std::size_t>(voxels), 0.0),
      scale_(static_cast<std::size_t>(voxels), 0.0),
      state_(static_cast<std::size_t>(voxels), 0) {
  if (masked_ && mask.size() != static_cast<std::size_t>(voxels))
    throw std::invalid_argument("the mask does not match the grid");
  // Voxels outside the mask are never inside and never counted.
  if (masked_)
    for (std::size_t i = 0; i < state_.size(); i++)
      if (mask[i] == 0) state_[i] = kOutsideMask;
}

void SeriesScaling::add(const float *volume) {
  // One count serves all voxels. Skipping a non-finite value upsets that voxel's mean, but close()
  // keeps such voxels out of the region.
  const double count = static_cast<double>(added_ + 1);
  const std::size_t n = mean_.size();
  for (std::size_t i = 0; i < n; i++) {
    if (state_[i] & kOutsideMask) continue;
    const double v = volume[i];
    if (!std::isfinite(v)) {
      state_[i] |= kNonFiniteSeen;
      continue;
    }
    state_[i] |= kFiniteSeen;
    const double delta = v - mean_[i];
    mean_[i] += delta / count;
    // Uses the mean before and after the update: values 1 then 3 give delta 2, mean 2 and sum 2 *
    // 1 = 2.
    scale_[i] += delta * (v - mean_[i]);
  }
  added_++;
}

void SeriesScaling::close() {
  const std::size_t n = mean_.size();
  for (std::size_t i = 0; i < n; i++) {
    unsigned char &s = state_[i];
    const double squares = scale_[i];
    scale_[i] = 0;
    if (s & kOutsideMask) continue;
    if (s & kNonFiniteSeen) {
      if (masked_ || (s & kFiniteSeen)) nonFinite_++;
      continue;
    }
    if ((s & kFiniteSeen) && squares > 0 && std::isfinite(squares)) {
      scale_[i] = 1.0 / std::sqrt(squares);
      s |= kInside;
      regionVoxels_++;
    }
  }
}

}  // namespace engine
