// The clusters of both signs at the voxel threshold, as the simulation counts them: voxels above
// the threshold and voxels below minus the threshold, each sign labelled on its own, numbered
// together, with a label map and the sub-peaks of each cluster.
#pragma once

#include <vector>

#include "MapClusters.h"
#include "NiftiIntake.h"
#include "RunnerOptions.h"

namespace runner {

struct ClusterSet {
  std::vector<float> values;     // the map's value in surviving clusters, 0 elsewhere
  std::vector<int> labels;       // each voxel's surviving cluster number (as in rows), 0 elsewhere
  std::vector<ClusterRow> rows;  // the surviving clusters, numbered 1.. by size, then |peak|
  int clusterCount = 0;          // all clusters of the chosen signs (within the mask)
};

// How one sign's supra-threshold voxels are split into clusters: the connected components with
// `neighbours` of 6, 18 or 26 (the engine's, as every package counts them), or the plugin's
// seed-and-merge partition (the desktop methods', as the plugin's own simulation counts them).
struct ClusterPartition {
  bool components = true;
  int neighbours = 26;
};
inline constexpr ClusterPartition kPluginPartition{false, 26};

// Clusters the map for the chosen tail (voxels outside a non-empty mask take no part) with the
// given partition of each sign, keeps those of at least minClusterSize voxels and describes them;
// scanner coordinates through map.voxelToMm. Clusters of equal size and peak magnitude keep
// positive before negative, then the order of their first voxel.
ClusterSet findClusters(const MapImage &map, float threshold, int minClusterSize,
                        const std::vector<unsigned char> &mask, Tail tail, const ClusterPartition &partition);

// The same, listing every cluster of at least listFrom voxels (listFrom <= minClusterSize): rows
// of minClusterSize voxels or more survive; values and labels hold the survivors alone, whose
// numbers come first (the rows are ordered by size).
ClusterSet findClusters(const MapImage &map, float threshold, int minClusterSize, int listFrom,
                        const std::vector<unsigned char> &mask, Tail tail, const ClusterPartition &partition);

// Fills each row's subPeaks: up to `most` local maxima of the cluster's magnitudes (no
// 26-neighbour in the cluster above them; on ties the first in flat order), strongest first, each
// at least minDistanceMm in scanner space from the cluster's peak and from every sub-peak taken.
void findSubPeaks(const MapImage &map, double minDistanceMm, int most, ClusterSet &clusters);

constexpr int kSubPeaksPerCluster = 3;
constexpr double kDefaultPeakDistanceMm = 8.0;

}  // namespace runner
