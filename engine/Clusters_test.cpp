// Connected components against a plain flood fill, on random fields and on shapes where the
// connectivities or a one-pass scan would part ways.
#include "Clusters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using engine::Components;
using engine::Connectivity;
using engine::Grid;
using engine::Region;
using engine::Sign;

Grid gridOf(int nx, int ny, int nz) {
  Grid g;
  g.dims[0] = nx;
  g.dims[1] = ny;
  g.dims[2] = nz;
  return g;
}

int reachOf(Connectivity c) { return c == Connectivity::kFaces ? 1 : c == Connectivity::kEdges ? 2 : 3; }

// The reference: breadth-first flood fill from each unlabelled voxel in flat order, over the whole
// neighbourhood (every offset within reach, forward and backward), so labels come in the order
// of each component's first voxel.
Components floodFill(const std::vector<float> &values, const Grid &grid, const Region &region, float threshold,
                     Sign sign, Connectivity connectivity) {
  const int nx = grid.dims[0], ny = grid.dims[1], nz = grid.dims[2];
  auto takesPart = [&](long v) {
    return engine::inside(region, v) && engine::beyond(values[static_cast<std::size_t>(v)], threshold, sign);
  };
  Components out;
  out.labels.assign(values.size(), 0);
  for (long seed = 0; seed < grid.voxels(); seed++) {
    if (!takesPart(seed) || out.labels[static_cast<std::size_t>(seed)] != 0) continue;
    const int label = static_cast<int>(out.sizes.size()) + 1;
    out.sizes.push_back(0);
    std::deque<long> queue{seed};
    out.labels[static_cast<std::size_t>(seed)] = label;
    while (!queue.empty()) {
      const long v = queue.front();
      queue.pop_front();
      out.sizes.back()++;
      const int x = static_cast<int>(v % nx), y = static_cast<int>(v / nx % ny), z = static_cast<int>(v / nx / ny);
      for (int dz = -1; dz <= 1; dz++)
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            const int steps = std::abs(dx) + std::abs(dy) + std::abs(dz);
            if (steps == 0 || steps > reachOf(connectivity)) continue;
            const int a = x + dx, b = y + dy, c = z + dz;
            if (a < 0 || a >= nx || b < 0 || b >= ny || c < 0 || c >= nz) continue;
            const long n = grid.index(a, b, c);
            if (!takesPart(n) || out.labels[static_cast<std::size_t>(n)] != 0) continue;
            out.labels[static_cast<std::size_t>(n)] = label;
            queue.push_back(n);
          }
    }
  }
  return out;
}

constexpr Connectivity kAllConnectivities[] = {Connectivity::kFaces, Connectivity::kEdges, Connectivity::kCorners};

std::string nameOf(Connectivity c) { return std::to_string(static_cast<int>(c)); }

// Both routines against the reference on one field; one scratch shared by every call of a test.
void expectAgreement(const std::vector<float> &values, const Grid &grid, const Region &region, float threshold,
                     Sign sign, Connectivity connectivity, engine::ComponentScratch &scratch) {
  const Components expected = floodFill(values, grid, region, threshold, sign, connectivity);
  const Components got = engine::labelComponents(values.data(), grid, region, threshold, sign, connectivity);
  EXPECT_EQ(got.labels, expected.labels);
  EXPECT_EQ(got.sizes, expected.sizes);
  const long largest = expected.sizes.empty() ? 0 : *std::max_element(expected.sizes.begin(), expected.sizes.end());
  EXPECT_EQ(engine::largestComponent(values.data(), grid, region, threshold, sign, connectivity, scratch), largest);
  // The same voxels listed: by listBeyond, and by hand.
  engine::BeyondQuestion q;
  q.region = &region;
  q.threshold = threshold;
  q.positive = sign == Sign::kPositive;
  q.negative = !q.positive;
  engine::BeyondVoxels beyond;
  engine::listBeyond(values.data(), grid, q, beyond);
  const std::vector<std::int32_t> &listed = q.positive ? beyond.positive : beyond.negative;
  EXPECT_TRUE((q.positive ? beyond.negative : beyond.positive).empty());
  std::vector<std::int32_t> byHand;
  float peak = 0;
  for (long v = 0; v < grid.voxels(); v++) {
    if (!engine::inside(region, v)) continue;
    peak = std::max(peak, std::fabs(values[static_cast<std::size_t>(v)]));
    if (engine::beyond(values[static_cast<std::size_t>(v)], threshold, sign))
      byHand.push_back(static_cast<std::int32_t>(v));
  }
  EXPECT_EQ(listed, byHand);
  EXPECT_EQ(beyond.peak, peak);
  EXPECT_EQ(
      engine::largestListedComponent(listed.data(), static_cast<long>(listed.size()), grid, connectivity, scratch),
      largest);
}

TEST(Components, AgreeWithFloodFillOnRandomFields) {
  const Grid shapes[] = {gridOf(1, 1, 1), gridOf(17, 1, 1), gridOf(1, 13, 1), gridOf(1, 1, 11),  gridOf(9, 7, 1),
                         gridOf(1, 6, 8), gridOf(5, 1, 7),  gridOf(8, 7, 6),  gridOf(16, 16, 16)};
  const double densities[] = {0.05, 0.2, 0.35, 0.5, 0.65, 0.9};
  std::mt19937 random(20240611u);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  engine::ComponentScratch scratch;
  for (const Grid &grid : shapes)
    for (double density : densities)
      for (int withRegion = 0; withRegion < 2; withRegion++) {
        std::vector<float> values(static_cast<std::size_t>(grid.voxels()));
        for (float &v : values) v = uniform(random);
        Region region;
        if (withRegion) {
          region.resize(values.size());
          for (auto &r : region) r = uniform(random) < 0.6f ? 1 : 0;
        }
        // Values are uniform on (-1, 1): a fraction d lies above 1 - 2d, and as many below -(1 - 2d).
        const auto threshold = static_cast<float>(1.0 - 2.0 * density);
        for (Connectivity c : kAllConnectivities)
          for (Sign sign : {Sign::kPositive, Sign::kNegative}) {
            SCOPED_TRACE(std::to_string(grid.dims[0]) + "x" + std::to_string(grid.dims[1]) + "x" +
                         std::to_string(grid.dims[2]) + " density " + std::to_string(density) + " region " +
                         std::to_string(withRegion) + " connectivity " + nameOf(c) + " sign " +
                         std::to_string(static_cast<int>(sign)));
            expectAgreement(values, grid, region, threshold, sign, c, scratch);
          }
      }
}

// Two voxels of a 3x3x3 grid: the centre and one of its 26 neighbours. They form one component
// exactly when the offset is within the connectivity's reach; every direction is met once, so
// the backward half of each neighbourhood is checked in full.
TEST(Components, EveryNeighbourOffsetJoinsWithinReachOnly) {
  const Grid grid = gridOf(3, 3, 3);
  for (int dz = -1; dz <= 1; dz++)
    for (int dy = -1; dy <= 1; dy++)
      for (int dx = -1; dx <= 1; dx++) {
        const int steps = std::abs(dx) + std::abs(dy) + std::abs(dz);
        if (steps == 0) continue;
        std::vector<float> values(27, 0.0f);
        values[static_cast<std::size_t>(grid.index(1, 1, 1))] = 1.0f;
        values[static_cast<std::size_t>(grid.index(1 + dx, 1 + dy, 1 + dz))] = 1.0f;
        for (Connectivity c : kAllConnectivities) {
          SCOPED_TRACE("offset " + std::to_string(dx) + "," + std::to_string(dy) + "," + std::to_string(dz) +
                       " connectivity " + nameOf(c));
          const Components got = engine::labelComponents(values.data(), grid, {}, 0.5f, Sign::kPositive, c);
          const std::vector<long> expected = steps <= reachOf(c) ? std::vector<long>{2} : std::vector<long>{1, 1};
          EXPECT_EQ(got.sizes, expected);
          engine::ComponentScratch scratch;
          EXPECT_EQ(engine::largestComponent(values.data(), grid, {}, 0.5f, Sign::kPositive, c, scratch),
                    steps <= reachOf(c) ? 2 : 1);
        }
      }
}

struct ShapeCase {
  const char *name;
  int dims[3];
  std::vector<int> voxels;  // flat indices beyond the threshold
  std::vector<long> sizes6, sizes18, sizes26;
};

// Hand-made shapes where the connectivities differ, where a scan that gives a voxel the label
// of one earlier neighbour without merging would split a component, and on the grid's borders.
TEST(Components, HandMadeShapes) {
  const std::vector<ShapeCase> cases = {
      // (0,0,0) and (1,1,0): an edge in the xy plane; (1,0,0) and (0,1,0): the other diagonal.
      {"edge only", {2, 2, 1}, {0, 3}, {1, 1}, {2}, {2}},
      {"edge only, anti-diagonal", {2, 2, 1}, {1, 2}, {1, 1}, {2}, {2}},
      // (0,0,0) and (1,1,1): a corner only.
      {"corner only", {2, 2, 2}, {0, 7}, {1, 1}, {1, 1}, {2}},
      {"corner only, from x + 1", {2, 2, 2}, {1, 6}, {1, 1}, {1, 1}, {2}},
      // A U whose arms start separate in flat order and meet on the last row:
      //   X . X . X
      //   X . X . X
      //   X X X X X
      {"U shapes", {5, 3, 1}, {0, 2, 4, 5, 7, 9, 10, 11, 12, 13, 14}, {11}, {11}, {11}},
      // A spiral in a 7x7 plane, from the centre outwards: one component at every connectivity.
      //   X X X X X X X
      //   . . . . . . X
      //   X X X X X . X
      //   X . . . X . X
      //   X . X X X . X
      //   X . . . . . X
      //   X X X X X X X
      {"spiral",
       {7, 7, 1},
       {0,  1,  2,  3,  4,  5,  6,  13, 14, 15, 16, 17, 18, 20, 21, 25,
        27, 28, 30, 31, 32, 34, 35, 41, 42, 43, 44, 45, 46, 47, 48},
       {31},
       {31},
       {31}},
      // A staircase joined by edges only: one component for 18 and 26, single voxels for 6.
      {"staircase of edges", {4, 4, 1}, {0, 5, 10, 15}, {1, 1, 1, 1}, {4}, {4}},
      // A stack of voxels joined by corners only, rising through z.
      {"stack of corners", {3, 3, 3}, {0, 13, 26}, {1, 1, 1}, {1, 1, 1}, {3}},
      // The last voxel of a row and the first of the next row follow each other in flat order
      // but are not neighbours; nor the last of a plane and the first of the next.
      {"row end", {4, 3, 2}, {3, 4}, {1, 1}, {1, 1}, {1, 1}},
      {"plane end", {4, 3, 2}, {11, 12}, {1, 1}, {1, 1}, {1, 1}},
      // Voxels at one (x, y) with an empty plane between: two planes apart are never neighbours.
      {"planes apart", {2, 2, 4}, {0, 8, 12}, {1, 2}, {1, 2}, {1, 2}},
      // A component's first voxel sets the order: (3,0,0) is the second label although the first
      // component goes on after it.
      {"label order", {4, 3, 1}, {0, 3, 4, 8, 9}, {4, 1}, {4, 1}, {4, 1}},
      {"grid corners",
       {3, 3, 3},
       {0, 2, 6, 8, 18, 20, 24, 26},
       {1, 1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  engine::ComponentScratch scratch;
  for (const ShapeCase &c : cases) {
    const Grid grid = gridOf(c.dims[0], c.dims[1], c.dims[2]);
    std::vector<float> values(static_cast<std::size_t>(grid.voxels()), 0.0f);
    for (int v : c.voxels) values[static_cast<std::size_t>(v)] = 2.0f;
    const std::vector<long> *expected[] = {&c.sizes6, &c.sizes18, &c.sizes26};
    for (int k = 0; k < 3; k++) {
      SCOPED_TRACE(std::string(c.name) + ", connectivity " + nameOf(kAllConnectivities[k]));
      const Components got =
          engine::labelComponents(values.data(), grid, {}, 1.0f, Sign::kPositive, kAllConnectivities[k]);
      EXPECT_EQ(got.sizes, *expected[k]);
      expectAgreement(values, grid, {}, 1.0f, Sign::kPositive, kAllConnectivities[k], scratch);
    }
  }
}

TEST(Components, LabelsFollowTheFirstVoxelOfEachComponent) {
  // Voxels 0 (0,0), 3 (3,0), 4 (0,1), 8 (0,2) and 9 (1,2): a column from 0 down to 8 with 9
  // beside it, and 3 alone; the column's first voxel comes first.
  const Grid grid = gridOf(4, 3, 1);
  std::vector<float> values(12, 0.0f);
  for (int v : {0, 3, 4, 8, 9}) values[static_cast<std::size_t>(v)] = 1.0f;
  const Components got = engine::labelComponents(values.data(), grid, {}, 0.5f, Sign::kPositive, Connectivity::kFaces);
  const std::vector<int> expected = {1, 0, 0, 2, 1, 0, 0, 0, 1, 1, 0, 0};
  EXPECT_EQ(got.labels, expected);
}

TEST(Components, RegionCutsAClusterInTwo) {
  const Grid grid = gridOf(5, 1, 1);
  const std::vector<float> values(5, 3.0f);
  Region region = {1, 1, 0, 1, 1};
  engine::ComponentScratch scratch;
  for (Connectivity c : kAllConnectivities) {
    const Components got = engine::labelComponents(values.data(), grid, region, 2.0f, Sign::kPositive, c);
    EXPECT_EQ(got.labels, (std::vector<int>{1, 1, 0, 2, 2}));
    EXPECT_EQ(got.sizes, (std::vector<long>{2, 2}));
    EXPECT_EQ(engine::largestComponent(values.data(), grid, region, 2.0f, Sign::kPositive, c, scratch), 2);
    EXPECT_EQ(engine::largestComponent(values.data(), grid, {}, 2.0f, Sign::kPositive, c, scratch), 5);
  }
}

TEST(Components, SignsThresholdsAndNotANumber) {
  const Grid grid = gridOf(6, 1, 1);
  const std::vector<float> values = {2.0f, 1.0f, -1.0f, -2.0f, std::nanf(""), -3.0f};
  engine::ComponentScratch scratch;
  // Strictly beyond: a value equal to the threshold takes no part; NaN never does.
  const Components positive =
      engine::labelComponents(values.data(), grid, {}, 1.0f, Sign::kPositive, Connectivity::kCorners);
  EXPECT_EQ(positive.labels, (std::vector<int>{1, 0, 0, 0, 0, 0}));
  const Components negative =
      engine::labelComponents(values.data(), grid, {}, 1.0f, Sign::kNegative, Connectivity::kCorners);
  EXPECT_EQ(negative.labels, (std::vector<int>{0, 0, 0, 1, 0, 2}));
  EXPECT_EQ(engine::largestComponent(values.data(), grid, {}, 0.5f, Sign::kNegative, Connectivity::kFaces, scratch), 2);
  EXPECT_EQ(engine::largestComponent(values.data(), grid, {}, 5.0f, Sign::kPositive, Connectivity::kFaces, scratch), 0);
}

TEST(Components, RegionOfAnotherSizeIsRefused) {
  const Grid grid = gridOf(2, 2, 2);
  const std::vector<float> values(8, 1.0f);
  const Region region(7, 1);
  engine::ComponentScratch scratch;
  EXPECT_THROW(engine::labelComponents(values.data(), grid, region, 0.0f, Sign::kPositive, Connectivity::kFaces),
               std::invalid_argument);
  EXPECT_THROW(
      engine::largestComponent(values.data(), grid, region, 0.0f, Sign::kPositive, Connectivity::kFaces, scratch),
      std::invalid_argument);
}

TEST(Components, EmptyGridHasNoComponents) {
  const Grid grid = gridOf(0, 4, 4);
  engine::ComponentScratch scratch;
  const Components got = engine::labelComponents(nullptr, grid, {}, 0.0f, Sign::kPositive, Connectivity::kFaces);
  EXPECT_TRUE(got.labels.empty());
  EXPECT_TRUE(got.sizes.empty());
  EXPECT_EQ(engine::largestComponent(nullptr, grid, {}, 0.0f, Sign::kPositive, Connectivity::kFaces, scratch), 0);
}

TEST(Components, ConnectivityOfNeighbourCounts) {
  const struct {
    int neighbours;
    bool valid;
    Connectivity connectivity;
  } rows[] = {{6, true, Connectivity::kFaces},   {18, true, Connectivity::kEdges},  {26, true, Connectivity::kCorners},
              {0, false, Connectivity::kFaces},  {4, false, Connectivity::kFaces},  {8, false, Connectivity::kFaces},
              {27, false, Connectivity::kFaces}, {-6, false, Connectivity::kFaces}, {19, false, Connectivity::kFaces}};
  for (const auto &row : rows) {
    Connectivity out = Connectivity::kFaces;
    EXPECT_EQ(engine::connectivityOf(row.neighbours, out), row.valid) << row.neighbours;
    if (row.valid) {
      EXPECT_EQ(out, row.connectivity) << row.neighbours;
    }
  }
}

}  // namespace
