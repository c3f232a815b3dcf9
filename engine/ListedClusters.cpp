// Union-find over the listed voxels only (Tarjan 1975): each listed voxel is joined to the listed
// voxels among its earlier neighbours, found through a slot map of the padded grid; a union hangs
// the later root under the earlier one, so the partition and every size are those of a full scan.
#include "ListedClusters.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace engine {

// Two more per axis leave room for a one-voxel border on both sides: a 4x3x2 grid becomes 6x5x4,
// with strides 6 and 30.
PaddedGrid::PaddedGrid(const Grid &grid) {
  for (int axis = 0; axis < 3; axis++) {
    if (grid.dims[axis] < 0)
      throw std::invalid_argument("padded grid: extent " + std::to_string(grid.dims[axis]) + " of axis " +
                                  std::to_string(axis) + " is negative");
    dims_[axis] = grid.dims[axis] + 2;
  }
  // Padded indices and neighbour offsets are kept as 32-bit integers, so the padded count has to
  // fit one.
  if (voxels() > INT_MAX)
    throw std::invalid_argument("padded grid: " + std::to_string(voxels()) + " voxels, more than " +
                                std::to_string(INT_MAX));
  strideY_ = dims_[0];
  strideZ_ = static_cast<long>(dims_[0]) * dims_[1];
}

// The list follows the scan order, x fastest. The region is read by the unpadded flat index, while
// the indices returned are padded ones.
std::vector<std::int32_t> PaddedGrid::indicesOf(const Grid &grid, const Region &region) const {
  std::vector<std::int32_t> out;
  long voxel = 0;
  for (int z = 0; z < grid.dims[2]; z++)
    for (int y = 0; y < grid.dims[1]; y++)
      for (int x = 0; x < grid.dims[0]; x++, voxel++)
        if (inside(region, voxel)) out.push_back(index(x, y, z));
  return out;
}

std::vector<std::int32_t> PaddedGrid::neighbours(Connectivity connectivity, bool earlierOnly) const {
  // The number of axes a step may change at once: 1, 2 or 3 gives 6, 18 or 26 neighbours, and half
  // as many with earlierOnly.
  const int reach = connectivity == Connectivity::kFaces ? 1 : connectivity == Connectivity::kEdges ? 2 : 3;
  std::vector<std::int32_t> out;
  for (int dz = -1; dz <= 1; dz++)
    for (int dy = -1; dy <= 1; dy++)
      for (int dx = -1; dx <= 1; dx++) {
        const int steps = (dx != 0) + (dy != 0) + (dz != 0);
        const bool earlier = dz < 0 || (dz == 0 && (dy < 0 || (dy == 0 && dx < 0)));
        if (steps == 0 || steps > reach || (earlierOnly && !earlier)) continue;
        out.push_back(static_cast<std::int32_t>(dx + strideY_ * dy + strideZ_ * dz));
      }
  return out;
}

// A slot of -1 means the voxel is not listed; largest() relies on finding the whole map so and
// leaves it so.
ListedClusters::ListedClusters(const Grid &grid, Connectivity connectivity)
    : padded_(grid),
      earlier_(padded_.neighbours(connectivity, true)),
      slot_(static_cast<std::size_t>(padded_.voxels()), -1) {}

int ListedClusters::rootOf(int node) {
  while (parent_[node] != node) {
    parent_[node] = parent_[parent_[node]];  // path halving
    node = parent_[node];
  }
  return node;
}

// The voxels must be padded indices in ascending order, since a neighbour listed after its
// successor would never be joined. values[j] belongs to voxels[j], and is read only when mass is
// given.
long ListedClusters::largest(const std::int32_t voxels[], long count, const float values[], double base, double *mass) {
  if (mass) *mass = 0;
  if (count <= 0) return 0;
  if (count > INT_MAX) throw std::invalid_argument("listed clusters: " + std::to_string(count) + " voxels listed");
  const int nodes = static_cast<int>(count);
  parent_.resize(static_cast<std::size_t>(nodes));
  for (int j = 0; j < nodes; j++) {
    const std::int32_t here = voxels[j];
    slot_[static_cast<std::size_t>(here)] = j;
    parent_[j] = j;
    for (const std::int32_t offset : earlier_) {
      const std::int32_t at = here + offset;
      const std::int32_t other = slot_[static_cast<std::size_t>(at)];
      if (other < 0) continue;
      // The smaller root wins, which keeps every parent at or below its node; the final pass needs
      // that.
      const int a = rootOf(other), b = rootOf(j);
      if (a < b)
        parent_[b] = a;
      else if (b < a)
        parent_[a] = b;
    }
  }
  // Clearing just the listed slots costs time by the list's length, not the grid's.
  for (int j = 0; j < nodes; j++) slot_[static_cast<std::size_t>(voxels[j])] = -1;

  // A node's parent never follows it, so one pass in node order points every node at its root.
  size_.assign(static_cast<std::size_t>(nodes), 0);
  if (mass) mass_.assign(static_cast<std::size_t>(nodes), 0.0);
  long best = 0;
  for (int j = 0; j < nodes; j++) {
    // With parents 0, 0, 1, node 2 takes the parent of node 1, already settled as 0.
    parent_[j] = parent_[parent_[j]];
    const int root = parent_[j];
    if (++size_[root] > best) best = size_[root];
    if (mass) mass_[root] += static_cast<double>(values[j]) - base;
  }
  // The heaviest cluster need not be the largest one, and the result stays 0 if no mass is above
  // 0.
  if (mass)
    for (int j = 0; j < nodes; j++)
      if (parent_[j] == j && mass_[j] > *mass) *mass = mass_[j];
  return best;
}

// Label k adds to entry k - 1, and labels of 0 or less are skipped. Here values are indexed by
// voxel, and their magnitude counts, so -3 at threshold 2 adds 1.
std::vector<double> clusterMasses(const float values[], const Components &components, float threshold) {
  std::vector<double> masses(components.sizes.size(), 0.0);
  for (std::size_t v = 0; v < components.labels.size(); v++) {
    const int label = components.labels[v];
    if (label > 0) masses[static_cast<std::size_t>(label - 1)] += static_cast<double>(std::fabs(values[v])) - threshold;
  }
  return masses;
}

}  // namespace engine
