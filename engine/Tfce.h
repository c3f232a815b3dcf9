// Threshold-free cluster enhancement (Smith and Nichols 2009). At a voxel v of value t_v > 0,
//
//   TFCE(v) = integral from 0 to t_v of e(h)^E h^H dh,
//
// e(h) the size in voxels of the cluster of voxels with value >= h that holds v. With a step dh > 0
// the integral becomes the sum over h = dh, 2 dh, ... up to t_v of e(h)^E h^H dh, where voxel v
// counts at step i when i <= floor(t_v / dh) (in double). A voxel of value 0 or less (or NaN) has
// TFCE 0 and joins no cluster. The negative tail is the enhancement of -values.
//
// Computed in one sweep over the voxels in decreasing order of value (or of step), joining each to
// its neighbours already swept (union-find): between two consecutive values every cluster is
// fixed, so each cluster carries the integral over the levels it lived at, settled whenever it
// grows, and a voxel's TFCE is the sum of what the clusters it belonged to carried while it was in
// them. The sums are double and the result is rounded once to float (it agrees with a direct
// integral by flood fill at every level to 1e-6 relative on small maps, the tests' tolerance);
// ties are swept in flat order and every sum is taken in a fixed order, so the result does not
// depend on threads or instruction sets. Costs a sort and a pass over every voxel's neighbours
// in flat order, then the sweep, whose union-find reads are scattered (about 35 ms for the
// 172,000 positive voxels of a 2 mm brain's t map on one core). E = 0.5 and 1, and H a
// whole number up to 7, use sqrt and products only; other exponents go through the C library's pow.
#pragma once

#include <cstdint>
#include <vector>

#include "Clusters.h"
#include "Grid.h"
#include "ListedClusters.h"

namespace engine {

struct TfceOptions {
  double extent = 0.5;  // E
  double height = 2.0;  // H
  double step = 0.0;    // dh: 0 integrates exactly
};

// Throws std::invalid_argument unless E > 0, H >= 0 and dh >= 0, all finite.
void checkTfceOptions(const TfceOptions &options);

// The enhancement of one sign of a map at every voxel of the grid (0 outside the region).
std::vector<float> tfceMap(const float values[], const Grid &grid, const Region &region, Sign sign,
                           Connectivity connectivity, const TfceOptions &options);

// The sweep over listed voxels, for callers that already hold a map as a list (a permutation's
// region voxels). Holds a slot per padded voxel and node arrays, reused across calls: one per thread.
class TfceSweep {
 public:
  TfceSweep(const Grid &grid, Connectivity connectivity, const TfceOptions &options);

  const PaddedGrid &padded() const { return padded_; }

  // `count` voxels: padded indices (distinct, in flat order) and their values; voxels of value 0
  // or less (or NaN) take no part. Writes each voxel's TFCE to out[j] when out is given, and
  // returns the largest (0 when no voxel takes part).
  float run(const std::int32_t voxels[], const float values[], long count, float out[] = nullptr);

 private:
  double extentPower(long size);
  double levelWeight(std::uint32_t key);  // W of a sort key's level
  int rootOf(int node);

  TfceOptions options_;
  PaddedGrid padded_;
  std::vector<std::int32_t> neighbours_;
  std::vector<std::int32_t> slot_;            // node of a swept padded voxel during a call, else -1
  std::vector<std::uint64_t> items_, spare_;  // sort key in the high word, list position in the low
  std::vector<int> parent_, rank_, edges_, sweepEdges_;
  std::vector<long> edgeStart_, sweepStart_;  // where each voxel's, each node's edges begin
  std::vector<long> size_;
  std::vector<double> offset_, top_, total_;
  std::vector<char> resolved_;
  std::vector<int> walk_;
  std::vector<double> extentPowers_, stepWeights_;
};

}  // namespace engine
