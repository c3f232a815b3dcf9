// Clusters of listed voxels against the full scan of the same map: the same largest size and the
// same largest mass, bit for bit, for every connectivity, with and without a region.
#include "ListedClusters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "Clusters.h"

namespace engine {
namespace {

// Two parallel lists: magnitudes[j] belongs to voxels[j]. listBeyond pushes to both together, so
// their lengths agree, which ListedClusters::largest needs when it is given values.
struct Listed {
  std::vector<std::int32_t> voxels;
  std::vector<float> magnitudes;
};

// Visits voxels with x fastest, so v runs in step with the flat index and the padded indices come
// out strictly increasing, as largest requires. v advances in the x loop's own increment, so
// rejected voxels count too.
Listed listBeyond(const std::vector<float> &map, const Grid &grid, const Region &region, float threshold, Sign sign,
                  const PaddedGrid &padded) {
  Listed listed;
  long v = 0;
  for (int z = 0; z < grid.dims[2]; z++)
    for (int y = 0; y < grid.dims[1]; y++)
      for (int x = 0; x < grid.dims[0]; x++, v++)
        if (inside(region, v) && beyond(map[static_cast<std::size_t>(v)], threshold, sign)) {
          listed.voxels.push_back(padded.index(x, y, z));
          // The magnitude makes the excess over the threshold positive in the negative tail as
          // well, matching the |values[v]| - threshold that clusterMasses sums.
          listed.magnitudes.push_back(std::fabs(map[static_cast<std::size_t>(v)]));
        }
  return listed;
}

// A lumpy map: white noise averaged over a 3-voxel box, so clusters of many sizes form.
std::vector<float> lumpyMap(const Grid &grid, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  std::vector<float> noise(static_cast<std::size_t>(grid.voxels()));
  for (float &value : noise) value = normal(generator);
  std::vector<float> map(noise.size(), 0.0f);
  for (int z = 0; z < grid.dims[2]; z++)
    for (int y = 0; y < grid.dims[1]; y++)
      for (int x = 0; x < grid.dims[0]; x++) {
        float sum = 0;
        for (int dz = -1; dz <= 1; dz++)
          for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
              const int a = x + dx, b = y + dy, c = z + dz;
              // Neighbours outside the grid are left out while the divisor stays 3. An inner voxel
              // sums 27 unit normals, so its standard deviation is sqrt(27) / 3, about 1.73; a
              // corner voxel sums 8 and gets sqrt(8) / 3, about 0.94.
              if (a >= 0 && a < grid.dims[0] && b >= 0 && b < grid.dims[1] && c >= 0 && c < grid.dims[2])
                sum += noise[static_cast<std::size_t>(grid.index(a, b, c))];
            }
        map[static_cast<std::size_t>(grid.index(x, y, z))] = sum / 3.0f;
      }
  return map;
}

// Runs 3 connectivities, 2 regions, 4 thresholds, 2 signs and 3 seeds, 144 cases, taking each
// answer once from the list and once from labelComponents on the whole map.
TEST(ListedClusters, LargestSizeAndMassAreTheFullScans) {
  const Grid grid{{13, 11, 9}};
  // A ball round (6, 5, 4) with squared radius 30: (1, 5, 4) is inside at 25, (0, 5, 4) outside at
  // 36. It reaches the grid's y and z faces but not its x faces.
  Region ball(static_cast<std::size_t>(grid.voxels()), 0);
  for (int z = 0; z < 9; z++)
    for (int y = 0; y < 11; y++)
      for (int x = 0; x < 13; x++)
        ball[static_cast<std::size_t>(grid.index(x, y, z))] =
            (x - 6) * (x - 6) + (y - 5) * (y - 5) + (z - 4) * (z - 4) <= 30 ? 1 : 0;
  int cases = 0;
  for (const Connectivity connectivity : {Connectivity::kFaces, Connectivity::kEdges, Connectivity::kCorners})
    for (const Region &region : {Region{}, ball})
      for (const float threshold : {0.0f, 0.8f, 1.6f, 3.0f})
        for (const Sign sign : {Sign::kPositive, Sign::kNegative})
          for (unsigned seed = 1; seed <= 3; seed++) {
            const std::vector<float> map = lumpyMap(grid, seed);
            ListedClusters clusters(grid, connectivity);
            const Listed listed = listBeyond(map, grid, region, threshold, sign, clusters.padded());
            // Starts at a value no expected mass can take, so a call that left it unwritten would
            // fail, even for an empty list, where 0 is due.
            double mass = -1;
            const long size = clusters.largest(listed.voxels.data(), static_cast<long>(listed.voxels.size()),
                                               listed.magnitudes.data(), threshold, &mass);
            const Components components = labelComponents(map.data(), grid, region, threshold, sign, connectivity);
            long expectedSize = 0;
            for (const long s : components.sizes) expectedSize = std::max(expectedSize, s);
            double expectedMass = 0;
            for (const double m : clusterMasses(map.data(), components, threshold))
              expectedMass = std::max(expectedMass, m);
            ASSERT_EQ(size, expectedSize) << "seed " << seed << " threshold " << threshold;
            // Exact equality holds for doubles because both sides add the same terms in the same
            // order.
            ASSERT_EQ(mass, expectedMass) << "seed " << seed << " threshold " << threshold;
            // The object clears its slots: a second call sees the same.
            ASSERT_EQ(clusters.largest(listed.voxels.data(), static_cast<long>(listed.voxels.size())), size);
            cases += size > 1;
          }
  // Guards against a pass by agreement on empty maps: at least 101 of the 144 cases must hold a
  // cluster of two or more voxels.
  EXPECT_GT(cases, 100);  // most cases have clusters of several voxels
}

TEST(ListedClusters, NeighboursDoNotWrapAcrossTheGridsEdges) {
  // (2, 0, 0) and (0, 1, 0) are consecutive in flat order; (0, 0, 0) and (0, 0, 1) are a plane
  // apart but face neighbours.
  const Grid grid{{3, 3, 3}};
  // Corner connectivity has the most offsets, so a false link across an edge would show here
  // first.
  ListedClusters clusters(grid, Connectivity::kCorners);
  const PaddedGrid &padded = clusters.padded();
  const std::vector<std::int32_t> rowEnds = {padded.index(2, 0, 0), padded.index(0, 1, 0)};
  EXPECT_EQ(clusters.largest(rowEnds.data(), 2), 1);
  const std::vector<std::int32_t> stacked = {padded.index(0, 0, 0), padded.index(0, 0, 1)};
  EXPECT_EQ(clusters.largest(stacked.data(), 2), 2);
  // Flat indices 8 and 9, the end of one plane and the start of the next: consecutive in the grid,
  // yet two voxels apart along x and y.
  const std::vector<std::int32_t> corners = {padded.index(2, 2, 0), padded.index(0, 0, 1)};
  EXPECT_EQ(clusters.largest(corners.data(), 2), 1);
  // A count of 0 must return before the list is read, since the pointer is null.
  EXPECT_EQ(clusters.largest(nullptr, 0), 0);
}

// Each neighbour offset has its opposite in the full set, so exactly half come earlier in flat
// order, and those are the negative ones.
TEST(ListedClusters, NeighbourCountsPerConnectivity) {
  const PaddedGrid padded(Grid{{4, 5, 6}});
  const struct {
    Connectivity connectivity;
    std::size_t all;
  } rows[] = {{Connectivity::kFaces, 6}, {Connectivity::kEdges, 18}, {Connectivity::kCorners, 26}};
  for (const auto &row : rows) {
    EXPECT_EQ(padded.neighbours(row.connectivity, false).size(), row.all);
    EXPECT_EQ(padded.neighbours(row.connectivity, true).size(), row.all / 2);
    for (const std::int32_t offset : padded.neighbours(row.connectivity, true)) EXPECT_LT(offset, 0);
  }
}

}  // namespace
}  // namespace engine
