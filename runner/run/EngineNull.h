// The engine's answer to the map's question: Gaussian null fields of the map's own per-axis
// smoothness on its grid and region, thresholded at the map's voxel p, their largest clusters
// tallied into the correction table, and the minimum cluster size read off it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <optional>

#include "Autocorrelation.h"
#include "ClusterAlpha.h"
#include "Clusters.h"
#include "CorrectionTable.h"

namespace runner {

struct EngineNullQuestion {
  int dims[3] = {0, 0, 0};
  std::vector<unsigned char> region;  // empty: the whole box
  double fwhmVoxels[3] = {0, 0, 0};   // per axis (the Gaussian model)
  // The long-tailed model instead, when given: null fields of its autocorrelation, in mm.
  std::optional<engine::MixedAutocorrelation> mixed;
  double voxelMm[3] = {1, 1, 1};
  double voxelP = 0;  // the map's voxel-level p at its threshold
  // Both: a two-sided p, the clusters of either sign in each null field; one tail: a one-sided p,
  // that sign's clusters alone (a one-sided table).
  engine::Tails tails = engine::Tails::kBoth;
  engine::Connectivity connectivity = engine::Connectivity::kCorners;
  int iterations = 0;
  std::uint64_t seed = 1;
  int threads = 0;  // below 1: every processor
};

struct EngineNullAnswer {
  float zThreshold = 0;               // the null fields' threshold, with the map's voxel p
  engine::CorrectionTable table;      // alpha per size
  std::vector<TableEntry> tableRows;  // the same, as the runner's files list it (sizes 1..)
  int minClusterSize = 0;             // smallest size with alpha <= the maximum alpha
  long largestNullCluster = 0;        // over every null field
};

// The z of the standard normal with the voxel p: two-sided (|z| beyond it) or upper tail.
double nullThresholdFor(double voxelP, bool twoSided);

// Simulates the null and reads the minimum size for maxAlpha. `progress` gets the number of
// fields done, on the calling thread.
EngineNullAnswer simulateEngineNull(const EngineNullQuestion &question, double maxAlpha,
                                    const std::function<void(long)> &progress);

}  // namespace runner
