// Clusters as every package of the field defines them: the connected components of the voxels
// beyond a threshold, with 6 (faces), 18 (faces and edges) or 26 (faces, edges and corners)
// neighbours. Found by union-find over the supra-threshold voxels, so the partition is the true
// component partition whatever the order of the voxels.
#pragma once

#include <cstdint>
#include <vector>

#include "Grid.h"

namespace engine {

enum class Connectivity { kFaces = 6, kEdges = 18, kCorners = 26 };

// The sign of the voxels that form clusters: above +threshold, or below -threshold.
enum class Sign { kPositive = 1, kNegative = -1 };

// Which tails a null distribution or a table covers.
enum class Tails { kPositive, kNegative, kBoth };

// True for 6, 18 and 26, with the connectivity in `out`.
bool connectivityOf(int neighbours, Connectivity &out);

// A voxel takes part when it lies inside the region and, for kPositive, values[v] > threshold;
// for kNegative, values[v] < -threshold (NaN never does).
inline bool beyond(float value, float threshold, Sign sign) {
  return sign == Sign::kPositive ? value > threshold : value < -threshold;
}

struct Components {
  std::vector<int> labels;  // one per voxel: 0 outside clusters, else 1..count
  std::vector<long> sizes;  // sizes[label - 1], voxels
  // Labels are numbered in the order of each component's first voxel in flat order.
};

// Every component of one sign, labelled. std::invalid_argument for a region of another size than
// the grid, a negative extent or a grid of more than INT_MAX voxels (as for largestComponent).
Components labelComponents(const float values[], const Grid &grid, const Region &region, float threshold, Sign sign,
                           Connectivity connectivity);

// The size of the largest component of one sign (0 when no voxel takes part), without a label
// map. `work` is scratch the routine resizes as it needs; keep one per thread to spare allocations
// (and leave its contents alone: the routines keep it in the state they expect).
struct ComponentScratch {
  std::vector<int> parent;
  std::vector<int> slot;
  std::vector<int> size;
  std::vector<std::int32_t> listed;
};
long largestComponent(const float values[], const Grid &grid, const Region &region, float threshold, Sign sign,
                      Connectivity connectivity, ComponentScratch &work);

// Which voxels of a field its largest clusters need: those inside the region beyond the threshold
// (beyond(), per sign asked for).
struct BeyondQuestion {
  const Region *region = nullptr;  // nullptr or empty: the whole box
  float threshold = 0;
  bool positive = true, negative = true;
};

// The voxels a BeyondQuestion asks for, by sign, as flat indices in increasing order (a sign not
// asked for left empty), and the field's peak: the largest |value| inside the region (0 for none).
struct BeyondVoxels {
  std::vector<std::int32_t> positive, negative;
  float peak = 0;
};

// The voxels beyond, and the peak, of a whole field in one pass. std::invalid_argument as for
// labelComponents.
void listBeyond(const float values[], const Grid &grid, const BeyondQuestion &question, BeyondVoxels &out);

// The size of the largest component among `count` listed voxels (flat indices of the grid,
// strictly increasing), 0 for none: largestComponent of a field where exactly those voxels take
// part. It visits only the listed voxels. std::invalid_argument for a negative extent or a grid of
// more than INT_MAX voxels.
long largestListedComponent(const std::int32_t voxels[], long count, const Grid &grid, Connectivity connectivity,
                            ComponentScratch &work);

}  // namespace engine
