// Clusters among listed voxels: the connected components of the few voxels of a large grid that lie
// beyond a threshold, found without visiting the rest of the grid. A permutation null labels two
// short lists per permutation; scanning the whole grid each time would cost more than the signed
// sums that made the map.
#pragma once

#include <cstdint>
#include <vector>

#include "Clusters.h"
#include "Grid.h"

namespace engine {

// The grid grown by one voxel on every side. Every voxel of the grid then has all its neighbours
// inside the padded box, so a neighbour is a constant offset away and no edge needs a test; the
// padding itself is never listed.
class PaddedGrid {
 public:
  // Throws std::invalid_argument for a negative extent or a padded box beyond 2^31 - 1 voxels.
  explicit PaddedGrid(const Grid &grid);

  long voxels() const { return static_cast<long>(dims_[0]) * dims_[1] * dims_[2]; }
  // The padded index of grid voxel (x, y, z), each within the grid's extents.
  std::int32_t index(int x, int y, int z) const {
    return static_cast<std::int32_t>((x + 1) + strideY_ * (y + 1) + strideZ_ * (z + 1));
  }
  // The padded indices of every grid voxel inside the region, in flat order.
  std::vector<std::int32_t> indicesOf(const Grid &grid, const Region &region) const;
  // The offsets of a voxel's neighbours under a connectivity: all of them (6, 18 or 26), or only
  // those that come before the voxel in flat order (3, 9 or 13).
  std::vector<std::int32_t> neighbours(Connectivity connectivity, bool earlierOnly) const;

 private:
  int dims_[3];
  long strideY_, strideZ_;
};

// Labels lists of voxels of one grid. Holds a slot per padded voxel (4 bytes each) that it clears
// after every call, so one object serves a thread for any number of lists.
class ListedClusters {
 public:
  ListedClusters(const Grid &grid, Connectivity connectivity);

  const PaddedGrid &padded() const { return padded_; }

  // The size of the largest component among `count` listed voxels (padded indices, strictly
  // increasing, so in the grid's flat order); 0 for an empty list. When `mass` is given,
  // *mass = the largest over components of sum (values[j] - base) over the component's voxels,
  // summed in double in list order (0 for an empty list); `values` is then one float per listed
  // voxel.
  long largest(const std::int32_t voxels[], long count, const float values[] = nullptr, double base = 0,
               double *mass = nullptr);

 private:
  int rootOf(int node);

  PaddedGrid padded_;
  std::vector<std::int32_t> earlier_;
  std::vector<std::int32_t> slot_;  // node of a listed padded voxel during a call, else -1
  std::vector<int> parent_;
  std::vector<long> size_;
  std::vector<double> mass_;
};

// The mass of each component of a labelled map (in the order of components.sizes): the sum over
// its voxels of |values[v]| - threshold, in double and flat order. Cluster mass weighs a cluster by
// how far its voxels rise above the threshold as well as by how many they are; these are the same
// sums ListedClusters::largest takes for a map's largest mass.
std::vector<double> clusterMasses(const float values[], const Components &components, float threshold);

}  // namespace engine
