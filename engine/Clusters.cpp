// Connected components by one raster scan with union-find (Rosenfeld and Pfaltz 1966; Tarjan
// 1975 for the forest). Each voxel beyond the threshold becomes a node numbered in flat order and
// is joined to the nodes of its neighbours that come before it in flat order (the backward half of
// the neighbourhood: 3 of 6, 9 of 18, 13 of 26), so every neighbouring pair is joined once. A
// union hangs the larger root under the smaller one, and path halving only moves a node's parent
// to an earlier node, so a node's parent never follows it: the root of a component is its first
// voxel, and one pass in node order both flattens the forest and numbers the components.
#include "Clusters.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace engine {

namespace {

struct Offset {
  int dx, dy, dz;
};

// The backward half of a neighbourhood: offsets that come before the voxel in flat order (z, then
// y, then x), within the connectivity's reach (|dx| + |dy| + |dz| at most 1, 2 or 3).
struct BackwardHalf {
  Offset offsets[13];
  int count = 0;
};

BackwardHalf backwardHalfOf(Connectivity connectivity) {
  const int reach = connectivity == Connectivity::kFaces ? 1 : connectivity == Connectivity::kEdges ? 2 : 3;
  BackwardHalf half;
  for (int dz = -1; dz <= 0; dz++)
    for (int dy = -1; dy <= 1; dy++)
      for (int dx = -1; dx <= 1; dx++) {
        const bool before = dz < 0 || (dz == 0 && (dy < 0 || (dy == 0 && dx < 0)));
        const int steps = (dx != 0) + (dy != 0) + (dz != 0);
        if (before && steps <= reach) half.offsets[half.count++] = {dx, dy, dz};
      }
  return half;
}

int rootOf(std::vector<int> &parent, int node) {
  while (parent[node] != node) {
    parent[node] = parent[parent[node]];  // path halving
    node = parent[node];
  }
  return node;
}

void unite(std::vector<int> &parent, int a, int b) {
  a = rootOf(parent, a);
  b = rootOf(parent, b);
  if (a < b)
    parent[b] = a;
  else if (b < a)
    parent[a] = b;
}

void checkShape(const Grid &grid, const Region &region) {
  for (int axis = 0; axis < 3; axis++)
    if (grid.dims[axis] < 0)
      throw std::invalid_argument("cluster grid: extent " + std::to_string(grid.dims[axis]) + " of axis " +
                                  std::to_string(axis) + " is negative");
  if (grid.voxels() > INT_MAX)
    throw std::invalid_argument("cluster grid: " + std::to_string(grid.voxels()) + " voxels, more than " +
                                std::to_string(INT_MAX));
  if (!region.empty() && static_cast<long>(region.size()) != grid.voxels())
    throw std::invalid_argument("cluster region: " + std::to_string(region.size()) + " bytes for a grid of " +
                                std::to_string(grid.voxels()) + " voxels");
}

// Scans the grid once, making a node per voxel that takes part and joining it to its backward
// neighbours. slot[] holds each voxel's node (-1: none) for `slotPlanes` planes in turn (plane z
// at (z mod slotPlanes) * plane): 2 are enough for the scan, nz keep the whole map. Returns the
// number of nodes; the forest is in parent[0 .. nodes - 1].
int joinNeighbours(const float values[], const Grid &grid, const Region &region, float threshold, Sign sign,
                   Connectivity connectivity, std::vector<int> &parent, std::vector<int> &slot, int slotPlanes) {
  const int nx = grid.dims[0], ny = grid.dims[1], nz = grid.dims[2];
  const int plane = nx * ny;
  const BackwardHalf half = backwardHalfOf(connectivity);
  parent.clear();
  slot.resize(static_cast<std::size_t>(plane) * static_cast<std::size_t>(slotPlanes));
  long voxel = 0;
  for (int z = 0; z < nz; z++) {
    const int base = (z % slotPlanes) * plane;
    const int previousBase = z > 0 ? ((z - 1) % slotPlanes) * plane : 0;
    for (int y = 0; y < ny; y++)
      for (int x = 0; x < nx; x++, voxel++) {
        const int here = base + y * nx + x;
        if (!inside(region, voxel) || !beyond(values[voxel], threshold, sign)) {
          slot[here] = -1;
          continue;
        }
        const int node = static_cast<int>(parent.size());
        parent.push_back(node);
        slot[here] = node;
        for (int k = 0; k < half.count; k++) {
          const Offset o = half.offsets[k];
          const int nxp = x + o.dx, nyp = y + o.dy;
          if (nxp < 0 || nxp >= nx || nyp < 0 || nyp >= ny || z + o.dz < 0) continue;
          const int neighbour = slot[(o.dz < 0 ? previousBase : base) + nyp * nx + nxp];
          if (neighbour >= 0) unite(parent, neighbour, node);
        }
      }
  }
  return static_cast<int>(parent.size());
}

// Points every node straight at its root, in node order: a node's parent comes before it and so
// already points at the root.
void flatten(std::vector<int> &parent, int nodes) {
  for (int i = 0; i < nodes; i++) parent[i] = parent[parent[i]];
}

}  // namespace

bool connectivityOf(int neighbours, Connectivity &out) {
  switch (neighbours) {
    case 6: out = Connectivity::kFaces; return true;
    case 18: out = Connectivity::kEdges; return true;
    case 26: out = Connectivity::kCorners; return true;
    default: return false;
  }
}

Components labelComponents(const float values[], const Grid &grid, const Region &region, float threshold, Sign sign,
                           Connectivity connectivity) {
  checkShape(grid, region);
  Components result;
  std::vector<int> parent, slot;
  const int nodes = grid.voxels() == 0 ? 0
                                       : joinNeighbours(values, grid, region, threshold, sign, connectivity, parent,
                                                        slot, grid.dims[2]);
  flatten(parent, nodes);
  // Roots come in node order, that is in the order of each component's first voxel.
  std::vector<int> labelOfNode(static_cast<std::size_t>(nodes));
  for (int i = 0; i < nodes; i++) {
    if (parent[i] == i) {
      result.sizes.push_back(0);
      labelOfNode[i] = static_cast<int>(result.sizes.size());
    } else {
      labelOfNode[i] = labelOfNode[parent[i]];
    }
    result.sizes[labelOfNode[i] - 1]++;
  }
  result.labels.assign(static_cast<std::size_t>(grid.voxels()), 0);
  for (std::size_t v = 0; v < result.labels.size(); v++)
    if (slot[v] >= 0) result.labels[v] = labelOfNode[slot[v]];
  return result;
}

namespace {

// The voxels of one sign inside the region, in flat order. Most voxels lie within the threshold, so
// whole runs of them are passed over with one test each.
void listOneSign(const float values[], long voxels, const Region &region, float threshold, Sign sign,
                 std::vector<std::int32_t> &out) {
  out.clear();
  constexpr long kRun = 16;
  long v = 0;
  if (sign == Sign::kPositive) {
    for (; v + kRun <= voxels; v += kRun) {
      bool any = false;
      for (long j = 0; j < kRun; j++) any |= values[v + j] > threshold;
      if (!any) continue;
      for (long j = v; j < v + kRun; j++)
        if (values[j] > threshold && inside(region, j)) out.push_back(static_cast<std::int32_t>(j));
    }
  } else {
    for (; v + kRun <= voxels; v += kRun) {
      bool any = false;
      for (long j = 0; j < kRun; j++) any |= values[v + j] < -threshold;
      if (!any) continue;
      for (long j = v; j < v + kRun; j++)
        if (values[j] < -threshold && inside(region, j)) out.push_back(static_cast<std::int32_t>(j));
    }
  }
  for (; v < voxels; v++)
    if (beyond(values[v], threshold, sign) && inside(region, v)) out.push_back(static_cast<std::int32_t>(v));
}

}  // namespace

long largestComponent(const float values[], const Grid &grid, const Region &region, float threshold, Sign sign,
                      Connectivity connectivity, ComponentScratch &work) {
  checkShape(grid, region);
  if (grid.voxels() == 0) return 0;
  listOneSign(values, grid.voxels(), region, threshold, sign, work.listed);
  return largestListedComponent(work.listed.data(), static_cast<long>(work.listed.size()), grid, connectivity, work);
}

void listBeyond(const float values[], const Grid &grid, const BeyondQuestion &question, BeyondVoxels &out) {
  static const Region kWholeBox;
  const Region &region = question.region != nullptr ? *question.region : kWholeBox;
  checkShape(grid, region);
  out.positive.clear();
  out.negative.clear();
  const long voxels = grid.voxels();
  const float threshold = question.threshold;
  float peak = 0;
  for (long v = 0; v < voxels; v++) {
    if (!inside(region, v)) continue;
    const float value = values[v];
    const float magnitude = std::fabs(value);
    peak = magnitude > peak ? magnitude : peak;
    // |value| > threshold exactly when value is beyond either sign; most voxels are not.
    if (!(magnitude > threshold)) continue;
    if (question.positive && value > threshold) out.positive.push_back(static_cast<std::int32_t>(v));
    if (question.negative && value < -threshold) out.negative.push_back(static_cast<std::int32_t>(v));
  }
  out.peak = peak;
}

long largestListedComponent(const std::int32_t voxels[], long count, const Grid &grid, Connectivity connectivity,
                            ComponentScratch &work) {
  checkShape(grid, Region{});
  if (count <= 0) return 0;
  const int nx = grid.dims[0], ny = grid.dims[1];
  const int plane = nx * ny;
  const BackwardHalf half = backwardHalfOf(connectivity);
  // Two planes of slots, plane z at (z mod 2) * plane: the node of each listed voxel of the current
  // and the previous plane, -1 elsewhere. Between calls every slot is -1.
  std::vector<int> &slot = work.slot;
  if (slot.size() != 2 * static_cast<std::size_t>(plane)) slot.assign(2 * static_cast<std::size_t>(plane), -1);
  std::vector<int> &parent = work.parent;
  parent.resize(static_cast<std::size_t>(count));
  // Each node's slot, kept to clear it without working it out again.
  std::vector<int> &slotOfNode = work.size;
  slotOfNode.resize(static_cast<std::size_t>(count));
  // Nodes of the current plane from `current` on, of the previous one from `previous` to it.
  long previous = 0, current = 0;
  int currentZ = -2;
  // The row of the last voxel: voxels beyond a threshold come in runs along rows, so most share
  // the row of the one before them and need no division to find theirs.
  std::int32_t rowStart = 0, rowEnd = 0;
  int y = 0, z = 0;
  for (long i = 0; i < count; i++) {
    const std::int32_t v = voxels[i];
    if (v >= rowEnd) {
      z = v / plane;
      y = (v - z * plane) / nx;
      rowStart = z * plane + y * nx;
      rowEnd = rowStart + nx;
    }
    const int x = v - rowStart, r = y * nx + x;
    if (z != currentZ) {
      // Planes before z - 1 leave the window.
      for (long j = previous; j < current; j++) slot[slotOfNode[j]] = -1;
      if (currentZ != z - 1) {
        for (long j = current; j < i; j++) slot[slotOfNode[j]] = -1;
        current = i;
      }
      previous = current;
      current = i;
      currentZ = z;
    }
    const int node = static_cast<int>(i);
    parent[i] = node;
    const int here = (z % 2) * plane, below = ((z + 1) % 2) * plane;
    slot[here + r] = node;
    slotOfNode[i] = here + r;
    for (int k = 0; k < half.count; k++) {
      const Offset o = half.offsets[k];
      const int nxp = x + o.dx, nyp = y + o.dy;
      if (nxp < 0 || nxp >= nx || nyp < 0 || nyp >= ny || z + o.dz < 0) continue;
      const int neighbour = slot[(o.dz < 0 ? below : here) + nyp * nx + nxp];
      if (neighbour >= 0) unite(parent, neighbour, node);
    }
  }
  for (long j = previous; j < count; j++) slot[slotOfNode[j]] = -1;
  const int nodes = static_cast<int>(count);
  flatten(parent, nodes);
  std::vector<int> &size = work.size;
  size.assign(static_cast<std::size_t>(nodes), 0);
  int largest = 0;
  for (int i = 0; i < nodes; i++) {
    const int s = ++size[parent[i]];
    if (s > largest) largest = s;
  }
  return largest;
}

}  // namespace engine
