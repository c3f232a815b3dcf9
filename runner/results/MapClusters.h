// The clusters of a map as the plugin forms them, and what the runner reports of them.
#pragma once

#include <string>
#include <vector>

#include "NiftiIntake.h"

namespace runner {

// Labels the voxels strictly above `threshold` (NaN never is) of a dimX x dimY x dimZ volume in
// flat order (x fastest, 0-based) by the plugin's seed-and-merge procedure: voxels are visited in
// ascending flat order, each voxel that has no label yet becomes a seed, and a seed joins every
// supra-threshold voxel of its 3 x 3 x 3 neighbourhood (26-neighbours) to its cluster, merging
// clusters met there. This is exactly the partition of nclu3D (which also decides the plugin's
// cluster counts); like it, it is not always the full connected-component partition. Returns one
// label per voxel, 0 outside clusters, clusters numbered 1.. in the order of their first voxel.
// `clusterCount` receives the number of clusters.
std::vector<int> labelClusters(const float *values, const int dims[3], float threshold, int &clusterCount);

// A local maximum of a cluster (of the negated values for a negative cluster).
struct ClusterPeak {
  float value = 0;
  int voxel[3] = {0, 0, 0};
  double mm[3] = {0, 0, 0};
};

struct ClusterRow {
  int number = 0;        // 1.., by size descending (then peak magnitude descending)
  int label = 0;         // the label of labelClusters
  int sign = 1;          // 1: voxels above the threshold; -1: voxels below minus the threshold
  int size = 0;          // voxels
  double volumeMm3 = 0;  // size times the voxel volume
  float peak = 0;        // the largest value, for a negative cluster the smallest (first on ties)
  int peakVoxel[3] = {0, 0, 0};
  double peakMm[3] = {0, 0, 0};
  double centreVoxel[3] = {0, 0, 0};  // centre of mass, weighted by the values' magnitudes
  double centreMm[3] = {0, 0, 0};
  std::vector<ClusterPeak> subPeaks;  // filled by findSubPeaks
  std::string correctedP;             // from the simulation's table (ClusterAlpha.h); empty: not known
  bool survives = true;               // at least the minimum cluster size
};

struct CorrectedMap {
  std::vector<float> values;     // the map's value in surviving clusters, 0 elsewhere
  std::vector<ClusterRow> rows;  // the surviving clusters
  int clusterCount = 0;          // all clusters above the threshold (within the mask)
};

// Clusters the map (voxels outside a non-empty mask take no part), keeps those of at least
// minClusterSize voxels, and describes them; scanner coordinates through map.voxelToMm.
CorrectedMap correctMap(const MapImage &map, float threshold, int minClusterSize,
                        const std::vector<unsigned char> &mask);

// Scanner mm of a (possibly fractional) voxel position.
void voxelToScanner(const Affine &affine, const double voxel[3], double mm[3]);

}  // namespace runner
