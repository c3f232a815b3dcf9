/*
 * Groups the voxels above a threshold into numbered clusters and keeps those that are large
 * enough. correctMap blanks the voxels outside the mask, has labelClusters label the rest through
 * a union-find, tallies size, peak and weighted centre per label, and turns the tallies into
 * sorted rows and a map that is zero outside the kept clusters. A voxel's index is x + nx * (y +
 * ny * z) throughout, so the value array's length must equal the product of the dims.
 */
#include "Clusters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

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

// The smaller index becomes the root, so parent[i] <= i holds and no cycle can form. Both voxels
// must already have a parent, as findRoot cannot start from -1.
void join(std::vector<int> &parent, int a, int b) {
  a = findRoot(parent, a);
  b = findRoot(parent, b);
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
        if (!above(seed) || parent[seed] != -1) continue;  // labelled voxels are never seeds
        parent[seed] = seed;
        for (int dz = -1; dz <= 1; dz++)
          for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
              const int px = x + dx, py = y + dy, pz = z + dz;
              if (px < 0 || py < 0 || pz < 0 || px >= nx || py >= ny || pz >= nz) continue;
              const int k = px + nx * (py + ny * pz);
              if (!above(k)) continue;
              // The seed may already hang under a smaller root; pointing at it is enough, since
              // findRoot follows the chain.
              if (parent[k] == -1) parent[k] = seed;
              join(parent, seed, k);
            }
      }

  std::vector<int> number(static_cast<std::size_t>(count), 0);
  clusterCount = 0;
  // A root is the smallest index of its tree, so numbers rise in scan order: roots 4 and 9 become
  // clusters 1 and 2.
  for (int i = 0; i < count; i++) {
    if (parent[i] == -1) continue;
    int root = findRoot(parent, i);
    if (number[root] == 0) number[root] = ++clusterCount;
    labels[i] = number[root];
  }
  return labels;
}

void voxelToScanner(const Affine &affine, const double voxel[3], double mm[3]) {
  for (int r = 0; r < 3; r++)
    mm[r] = affine[r][0] * voxel[0] + affine[r][1] * voxel[1] + affine[r][2] * voxel[2] + affine[r][3];
}

CorrectedMap correctMap(const MapImage &map, float threshold, int minClusterSize, const std::vector<unsigned char> &mask) {
  const std::size_t count = map.values.size();
  // Voxels outside the mask turn to NaN in this copy; NaN > threshold is false, so they get no
  // label whatever the threshold. An empty mask means no masking.
  std::vector<float> considered = map.values;
  if (!mask.empty())
    for (std::size_t i = 0; i < count; i++)
      if (mask[i] == 0) considered[i] = std::numeric_limits<float>::quiet_NaN();

  CorrectedMap result;
  std::vector<int> labels = labelClusters(considered.data(), map.dims, threshold, result.clusterCount);

  struct Tally {
    int size = 0;
    float peak = 0;
    int peakIndex = -1;
    double weight = 0, weighted[3] = {0, 0, 0};
  };
  std::vector<Tally> tally(static_cast<std::size_t>(result.clusterCount) + 1);
  const int nx = map.dims[0], ny = map.dims[1];
  for (std::size_t i = 0; i < count; i++) {
    const int label = labels[i];
    if (label == 0) continue;
    Tally &t = tally[static_cast<std::size_t>(label)];
    const float v = map.values[i];
    // With nx = 4 and ny = 3, i = 17 gives x = 1, y = 4 % 3 = 1 and z = 4 / 3 = 1.
    const int x = static_cast<int>(i % nx), y = static_cast<int>((i / nx) % ny), z = static_cast<int>(i / nx / ny);
    t.size++;
    // peakIndex < 0 admits the first voxel even when its value is below 0; on a tie the lowest
    // index stays.
    if (t.peakIndex < 0 || v > t.peak) {
      t.peak = v;
      t.peakIndex = static_cast<int>(i);
    }
    t.weight += v;
    t.weighted[0] += static_cast<double>(v) * x;
    t.weighted[1] += static_cast<double>(v) * y;
    t.weighted[2] += static_cast<double>(v) * z;
  }

  const double voxelVolume = map.voxelMm[0] * map.voxelMm[1] * map.voxelMm[2];
  for (int label = 1; label <= result.clusterCount; label++) {
    const Tally &t = tally[static_cast<std::size_t>(label)];
    if (t.size < minClusterSize) continue;
    ClusterRow row;
    row.label = label;
    row.size = t.size;
    row.volumeMm3 = t.size * voxelVolume;
    row.peak = t.peak;
    row.peakVoxel[0] = t.peakIndex % nx;
    row.peakVoxel[1] = (t.peakIndex / nx) % ny;
    row.peakVoxel[2] = t.peakIndex / nx / ny;
    const double peak[3] = {double(row.peakVoxel[0]), double(row.peakVoxel[1]), double(row.peakVoxel[2])};
    voxelToScanner(map.voxelToMm, peak, row.peakMm);
    // A mean weighted by value: 2 at x = 1 and 6 at x = 3 give (2 + 18) / 8 = 2.5.
    for (int a = 0; a < 3; a++) row.centreVoxel[a] = t.weighted[a] / t.weight;
    voxelToScanner(map.voxelToMm, row.centreVoxel, row.centreMm);
    result.rows.push_back(row);
  }
  std::stable_sort(result.rows.begin(), result.rows.end(), [](const ClusterRow &a, const ClusterRow &b) {
    if (a.size != b.size) return a.size > b.size;
    return a.peak > b.peak;
  });
  // Numbers follow the sorted order, while label keeps the numbering of labelClusters, which the
  // filter below needs.
  for (std::size_t r = 0; r < result.rows.size(); r++) result.rows[r].number = static_cast<int>(r) + 1;

  result.values.assign(count, 0.0f);
  std::vector<char> survives(static_cast<std::size_t>(result.clusterCount) + 1, 0);
  for (const ClusterRow &row : result.rows) survives[static_cast<std::size_t>(row.label)] = 1;
  for (std::size_t i = 0; i < count; i++)
    if (labels[i] != 0 && survives[static_cast<std::size_t>(labels[i])]) result.values[i] = map.values[i];
  return result;
}

}  // namespace runner
