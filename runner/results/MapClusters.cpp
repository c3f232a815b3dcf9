/*
 * Groups supra-threshold voxels by seeding and merging in a union-find, repackages the result of
 * findClusters as a corrected map, and applies an affine to voxel positions. labelClusters makes
 * two passes: the first only links voxels through the parent array, and the second turns roots
 * into consecutive labels, because a cluster's root can change until the last seed has been
 * handled.
 */
#include "MapClusters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "TailClusters.h"

namespace runner {
namespace {

// Union-find over voxel indices, with path halving.
int findRoot(std::vector<int> &parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void join(std::vector<int> &parent, int a, int b) {
  a = findRoot(parent, a);
  b = findRoot(parent, b);
  // The smaller index stays root, so a root is its cluster's first voxel in flat order: joining
  // roots 4 and 9 sets parent[9] to 4.
  if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

}  // namespace

std::vector<int> labelClusters(const float *values, const int dims[3], float threshold, int &clusterCount) {
  const int nx = dims[0], ny = dims[1], nz = dims[2];
  const int count = nx * ny * nz;
  std::vector<int> labels(static_cast<std::size_t>(count), 0);
  std::vector<int> parent(static_cast<std::size_t>(count), -1);  // -1: no cluster yet
  auto above = [&](int i) { return values[i] > threshold; };

  for (int z = 0; z < nz; z++)
    for (int y = 0; y < ny; y++)
      for (int x = 0; x < nx; x++) {
        const int seed = x + nx * (y + ny * z);
        // Two touching voxels labelled by different seeds therefore stay apart unless some seed's
        // neighbourhood links their clusters.
        if (!above(seed) || parent[seed] != -1) continue;  // labelled voxels are never seeds
        parent[seed] = seed;
        for (int dz = -1; dz <= 1; dz++)
          for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
              const int px = x + dx, py = y + dy, pz = z + dz;
              if (px < 0 || py < 0 || pz < 0 || px >= nx || py >= ny || pz >= nz) continue;
              const int k = px + nx * (py + ny * pz);
              if (!above(k)) continue;
              if (parent[k] == -1) parent[k] = seed;
              join(parent, seed, k);
            }
      }

  std::vector<int> number(static_cast<std::size_t>(count), 0);
  clusterCount = 0;
  for (int i = 0; i < count; i++) {
    if (parent[i] == -1) continue;
    int root = findRoot(parent, i);
    // Zero means the root has no number yet, so ascending i hands out 1, 2, 3 without gaps.
    if (number[root] == 0) number[root] = ++clusterCount;
    labels[i] = number[root];
  }
  return labels;
}

void voxelToScanner(const Affine &affine, const double voxel[3], double mm[3]) {
  for (int r = 0; r < 3; r++)
    mm[r] = affine[r][0] * voxel[0] + affine[r][1] * voxel[1] + affine[r][2] * voxel[2] + affine[r][3];
}

CorrectedMap correctMap(const MapImage &map, float threshold, int minClusterSize,
                        const std::vector<unsigned char> &mask) {
  ClusterSet clusters = findClusters(map, threshold, minClusterSize, mask, Tail::Positive, kPluginPartition);
  CorrectedMap result;
  result.values = std::move(clusters.values);
  result.rows = std::move(clusters.rows);
  result.clusterCount = clusters.clusterCount;
  return result;
}

}  // namespace runner
