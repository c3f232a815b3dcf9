#include "ClusterLabelling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "nrutil.h"
#include "support/TestArrays.h"

namespace {

using Labeller = int (*)(float[], int **, int, float, int, int[]);

struct LabellerCase {
  const char *name;
  Labeller label;
};

void PrintTo(const LabellerCase &c, std::ostream *os) { *os << c.name; }

// Voxels as the labelling sees them: values and a coordinate matrix with rows 0..n-1.
struct Field {
  std::vector<float> values;
  std::vector<std::array<int, 3>> points;

  void add(int x, int y, int z, float value) {
    points.push_back({x, y, z});
    values.push_back(value);
  }
  int size() const { return static_cast<int>(values.size()); }
};

// A raster grid (x fastest, then y, then z) with every value `fill`.
Field grid(int dimX, int dimY, int dimZ, float fill) {
  Field f;
  for (int z = 0; z < dimZ; z++)
    for (int y = 0; y < dimY; y++)
      for (int x = 0; x < dimX; x++) f.add(x, y, z, fill);
  return f;
}

struct Result {
  int clusters;
  std::vector<int> sizes;
};

constexpr int kStaleSize = -7;  // what the output holds before a call, to see every entry written

// Runs a labeller on a copy of the field's arrays, in an output prefilled with a stale value
// unless a reused output is given.
Result run(Labeller label, const Field &f, float threshold, int minClusterSize, std::vector<int> *reuse = nullptr) {
  const int n = f.size();
  RangedMatrix<int> coords = testsupport::coordinateRows(f.points);
  std::vector<float> values = f.values;
  std::vector<int> local(n, kStaleSize);
  std::vector<int> &sizes = reuse ? *reuse : local;
  Result r;
  r.clusters = label(values.data(), coords.get(), n, threshold, minClusterSize, sizes.data());
  r.sizes = sizes;
  return r;
}

class Labelling : public ::testing::TestWithParam<LabellerCase> {
 protected:
  Labeller label() const { return GetParam().label; }
};

TEST_P(Labelling, NothingAboveThresholdGivesNoClusterAndZeroSizes) {
  Field f = grid(3, 3, 2, 0.5f);
  Result r = run(label(), f, 1.0f, 1);
  EXPECT_EQ(r.clusters, 0);
  EXPECT_EQ(r.sizes, std::vector<int>(f.size(), 0));
}

// Equal to the threshold is not above it, NaN is never above it, and the test is on the signed
// value, so a large negative value stays below a positive threshold.
TEST_P(Labelling, OnlyValuesStrictlyAboveThresholdTakePart) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Field f;
  f.add(0, 0, 0, 2.0f);      // equal
  f.add(1, 0, 0, nan);       // not a number
  f.add(2, 0, 0, -1000.0f);  // large negative
  f.add(3, 0, 0, 2.0001f);   // the one voxel above
  f.add(5, 0, 0, 1.0f);
  Result r = run(label(), f, 2.0f, 1);
  EXPECT_EQ(r.clusters, 1);
  EXPECT_EQ(r.sizes, (std::vector<int>{0, 0, 0, 1, 0}));
}

TEST_P(Labelling, NanThresholdLeavesEveryVoxelOut) {
  Field f = grid(2, 2, 1, 5.0f);
  Result r = run(label(), f, std::numeric_limits<float>::quiet_NaN(), 1);
  EXPECT_EQ(r.clusters, 0);
  EXPECT_EQ(r.sizes, std::vector<int>(4, 0));
}

TEST_P(Labelling, FullBlockIsOneCluster) {
  Field f = grid(5, 5, 3, 3.0f);
  Result r = run(label(), f, 1.0f, 1);
  EXPECT_EQ(r.clusters, 1);
  EXPECT_EQ(r.sizes, std::vector<int>(75, 75));
}

struct PairCase {
  const char *name;
  std::array<int, 3> a, b;
  int clusters;
  int size;
};

// Two voxels touch when every coordinate differs by at most 1 (the 26-neighbourhood).
TEST_P(Labelling, PairsTouchOnlyWithinOneOnEveryAxis) {
  const PairCase cases[] = {
      {"CornerContact", {4, 4, 4}, {5, 5, 5}, 1, 2},       {"CornerContactDown", {4, 4, 4}, {3, 5, 3}, 1, 2},
      {"FaceContact", {4, 4, 4}, {4, 4, 5}, 1, 2},         {"TwoApartInX", {4, 4, 4}, {6, 4, 4}, 2, 1},
      {"TwoApartInY", {4, 4, 4}, {4, 2, 4}, 2, 1},         {"TwoApartInZ", {4, 4, 4}, {4, 4, 6}, 2, 1},
      {"TwoApartOneAxisOnly", {4, 4, 4}, {5, 5, 6}, 2, 1},
  };
  for (const PairCase &c : cases) {
    Field f;
    f.add(c.a[0], c.a[1], c.a[2], 1.0f);
    f.add(c.b[0], c.b[1], c.b[2], 1.0f);
    Result r = run(label(), f, 0.0f, 1);
    EXPECT_EQ(r.clusters, c.clusters) << c.name;
    EXPECT_EQ(r.sizes, (std::vector<int>{c.size, c.size})) << c.name;
  }
}

// (0,0) seeds and takes (1,1); (3,1) seeds and takes (2,2). No seed has both (1,1) and (2,2)
// among its neighbours, so the two corner-touching pairs stay apart.
TEST_P(Labelling, FourVoxelSliceGivesTwoClustersInRasterOrder) {
  Field f = grid(4, 3, 1, 0.0f);
  for (int idx : {0, 5, 7, 10}) f.values[idx] = 1.0f;  // (0,0), (1,1), (3,1), (2,2)
  Result r = run(label(), f, 0.5f, 1);
  EXPECT_EQ(r.clusters, 2);
  std::vector<int> expected(12, 0);
  for (int idx : {0, 5, 7, 10}) expected[idx] = 2;
  EXPECT_EQ(r.sizes, expected);
}

// The same four voxels with (1,1) first: it seeds and takes (0,0) and (2,2); then (3,1) seeds,
// finds (2,2) and takes over the whole first label.
TEST_P(Labelling, FourVoxelSliceDependsOnVoxelOrder) {
  Field f;
  f.add(1, 1, 0, 1.0f);
  f.add(0, 0, 0, 1.0f);
  f.add(3, 1, 0, 1.0f);
  f.add(2, 2, 0, 1.0f);
  Result r = run(label(), f, 0.5f, 1);
  EXPECT_EQ(r.clusters, 1);
  EXPECT_EQ(r.sizes, std::vector<int>(4, 4));
}

// x = 0 seeds and takes x = 1 (third voxel); x = 2 seeds next, finds x = 1 labelled and takes
// the first label over: one cluster, and the emptied label is skipped by the tally.
TEST_P(Labelling, LaterSeedTakesOverAnEarlierLabel) {
  Field f;
  f.add(0, 0, 0, 1.0f);
  f.add(2, 0, 0, 1.0f);
  f.add(1, 0, 0, 1.0f);
  Result r = run(label(), f, 0.5f, 1);
  EXPECT_EQ(r.clusters, 1);
  EXPECT_EQ(r.sizes, std::vector<int>(3, 3));
}

struct MinSizeCase {
  const char *name;
  int minClusterSize;
  int clusters;
  int pairSize;
  int fiveSize;
};

TEST_P(Labelling, MinimumClusterSizeDropsSmallClusters) {
  // A pair along x at y = 0 and a row of five along x at y = 5, on a 6 x 6 x 1 raster grid.
  Field f = grid(6, 6, 1, 0.0f);
  const int pair[] = {0, 1};
  const int five[] = {30, 31, 32, 33, 34};
  for (int idx : pair) f.values[idx] = 2.0f;
  for (int idx : five) f.values[idx] = 2.0f;
  const MinSizeCase cases[] = {
      {"BelowBoth", 1, 2, 2, 5},   {"ExactlyPair", 2, 2, 2, 5}, {"AbovePair", 3, 1, 0, 5},
      {"ExactlyFive", 5, 1, 0, 5}, {"AboveBoth", 6, 0, 0, 0},
  };
  for (const MinSizeCase &c : cases) {
    Result r = run(label(), f, 1.0f, c.minClusterSize);
    EXPECT_EQ(r.clusters, c.clusters) << c.name;
    std::vector<int> expected(36, 0);
    for (int idx : pair) expected[idx] = c.pairSize;
    for (int idx : five) expected[idx] = c.fiveSize;
    EXPECT_EQ(r.sizes, expected) << c.name;
  }
}

TEST_P(Labelling, ReusedOutputIsOverwrittenEveryCall) {
  Field f = grid(4, 4, 2, 0.0f);
  for (int idx : {0, 1, 2, 26, 27}) f.values[idx] = 3.0f;  // a row of three at z = 0, a pair at z = 1
  std::vector<int> sizes(f.size(), kStaleSize);

  Result first = run(label(), f, 1.0f, 1, &sizes);
  EXPECT_EQ(first.clusters, 2);
  EXPECT_EQ(sizes[0], 3);
  EXPECT_EQ(sizes[26], 2);

  // Another field in the same output: nothing of the first call survives.
  for (float &v : f.values) v = 0.0f;
  f.values[15] = 3.0f;
  Result second = run(label(), f, 1.0f, 1, &sizes);
  EXPECT_EQ(second.clusters, 1);
  std::vector<int> expected(f.size(), 0);
  expected[15] = 1;
  EXPECT_EQ(sizes, expected);

  // And no voxel above the threshold at all.
  Result third = run(label(), f, 5.0f, 1, &sizes);
  EXPECT_EQ(third.clusters, 0);
  EXPECT_EQ(sizes, std::vector<int>(f.size(), 0));
}

// The same seed-and-merge procedure without any index lists: direct coordinate comparisons.
int plainSeedAndMerge(const Field &f, float threshold, int minClusterSize, std::vector<int> &sizes) {
  const int n = f.size();
  sizes.assign(n, 0);
  std::vector<int> supra;
  for (int i = 0; i < n; i++)
    if (f.values[i] > threshold) supra.push_back(i);
  const int m = static_cast<int>(supra.size());
  std::vector<int> label(m, 0);
  int L = 0;
  for (int j = 0; j < m; j++) {
    if (label[j] != 0) continue;
    label[j] = ++L;
    const std::array<int, 3> &s = f.points[supra[j]];
    for (int k = 0; k < m; k++) {
      const std::array<int, 3> &q = f.points[supra[k]];
      if (std::abs(q[0] - s[0]) > 1 || std::abs(q[1] - s[1]) > 1 || std::abs(q[2] - s[2]) > 1) continue;
      if (label[k] == 0) {
        label[k] = L;
      } else {
        const int M = label[k];
        for (int &l : label)
          if (l == M) l = L;
      }
    }
  }
  int clusters = 0;
  for (int v = 1; v <= L; v++) {
    int c = 0;
    for (int l : label) c += (l == v);
    if (c == 0 || c < minClusterSize) continue;
    clusters++;
    for (int k = 0; k < m; k++)
      if (label[k] == v) sizes[supra[k]] = c;
  }
  return clusters;
}

// Small random fields: raster grids, shuffled voxel orders and loose coordinate tables (with
// repeated coordinates), a few NaN values, random thresholds and minimum sizes.
TEST_P(Labelling, AgreesWithPlainSeedAndMergeOnRandomFields) {
  std::mt19937 rng(20240611u);
  std::uniform_int_distribution<int> dim(1, 6);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<int> minSize(1, 4);
  constexpr int kTrials = 300;
  for (int trial = 0; trial < kTrials; trial++) {
    Field f;
    const int layout = trial % 3;
    if (layout == 2) {
      const int n = dim(rng) * dim(rng) * 2;
      std::uniform_int_distribution<int> coord(-2, 3);
      for (int i = 0; i < n; i++) f.add(coord(rng), coord(rng), coord(rng), 0.0f);
    } else {
      f = grid(dim(rng), dim(rng), dim(rng), 0.0f);
      if (layout == 1) {
        std::shuffle(f.points.begin(), f.points.end(), rng);
      }
    }
    for (float &v : f.values) v = uniform(rng);
    if (trial % 7 == 0) f.values[trial % f.size()] = std::numeric_limits<float>::quiet_NaN();
    const float threshold = uniform(rng) * 0.8f;
    const int minClusterSize = minSize(rng);

    std::vector<int> expectedSizes;
    const int expectedClusters = plainSeedAndMerge(f, threshold, minClusterSize, expectedSizes);
    Result r = run(label(), f, threshold, minClusterSize);
    ASSERT_EQ(r.clusters, expectedClusters) << "trial " << trial;
    ASSERT_EQ(r.sizes, expectedSizes) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Labellers, Labelling,
                         ::testing::Values(LabellerCase{"nclu3D", nclu3D},
                                           LabellerCase{"nclu3DReference", nclu3DReference}),
                         [](const ::testing::TestParamInfo<LabellerCase> &info) { return info.param.name; });

// The labelling of a list of supra-threshold voxels gives each listed voxel the size nclu3D gives
// it on the whole field; beyond the coordinates where it is exact it declines and writes nothing.
TEST(LabellingOfList, SizesOfTheListedVoxelsAreThoseOfTheWholeField) {
  std::mt19937 rng(7u);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (int trial = 0; trial < 60; trial++) {
    Field f = grid(5 + trial % 4, 6, 4 + trial % 3, 0.0f);
    if (trial % 2 == 1) std::shuffle(f.points.begin(), f.points.end(), rng);
    for (float &v : f.values) v = uniform(rng);
    const float threshold = 0.2f;
    const int minClusterSize = 1 + trial % 3;
    const Result whole = run(nclu3D, f, threshold, minClusterSize);
    std::vector<int> supra;
    for (int k = 0; k < f.size(); k++)
      if (f.values[static_cast<std::size_t>(k)] > threshold) supra.push_back(k);
    RangedMatrix<int> coords = testsupport::coordinateRows(f.points);
    std::vector<int> sizes(supra.size() + 1, kStaleSize);
    const int clusters =
        nclu3DOfList(supra.data(), static_cast<int>(supra.size()), coords.get(), minClusterSize, sizes.data());
    ASSERT_EQ(clusters, whole.clusters) << "trial " << trial;
    for (std::size_t k = 0; k < supra.size(); k++)
      ASSERT_EQ(sizes[k], whole.sizes[static_cast<std::size_t>(supra[k])]) << "trial " << trial << ", entry " << k;
    EXPECT_EQ(sizes[supra.size()], kStaleSize) << "written beyond the list";
  }

  Field far;
  far.add(0, 0, 0, 1.0f);
  far.add(1 << 24, 0, 0, 1.0f);
  RangedMatrix<int> coords = testsupport::coordinateRows(far.points);
  const int supra[] = {0, 1};
  int sizes[] = {kStaleSize, kStaleSize};
  EXPECT_EQ(nclu3DOfList(supra, 2, coords.get(), 1, sizes), -1);
  EXPECT_EQ(sizes[0], kStaleSize);
  EXPECT_EQ(sizes[1], kStaleSize);
  EXPECT_EQ(nclu3DOfList(supra, 0, coords.get(), 1, sizes), 0) << "an empty list";
}

// ---- The index-list routines ----

struct CompareCase {
  const char *name;
  int mode;
  float constant;
  std::vector<int> expected;
};

TEST(IndexLists, CompareModesGiveAscendingPositions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float values[] = {3.0f, 1.0f, nan, 2.0f, 1.0f, -4.0f};
  const CompareCase cases[] = {
      {"Less", 0, 2.0f, {1, 4, 5}},         {"Equal", 1, 1.0f, {1, 4}}, {"Greater", 2, 1.0f, {0, 3}},
      {"OtherModeIsGreater", 9, 2.5f, {0}}, {"NoMatch", 1, 7.0f, {}},   {"NanConstant", 0, nan, {}},
  };
  for (const CompareCase &c : cases) {
    int found = -1;
    int *list = CompareVec2Const(c.mode, values, 6, c.constant, &found);
    ASSERT_EQ(found, static_cast<int>(c.expected.size())) << c.name;
    if (found == 0) {
      EXPECT_EQ(list, nullptr) << c.name;
    }
    EXPECT_EQ(std::vector<int>(list, list + found), c.expected) << c.name;
    std::free(list);
  }
}

TEST(IndexLists, IntCompareConvertsEntriesToFloat) {
  // 16777217 has no float image of its own and rounds to 16777216.
  int values[] = {16777216, 16777217, 5, -3, 5};
  int found = -1;
  int *list = CompareiVec2Const(1, values, 5, 16777216.0f, &found);
  EXPECT_EQ(std::vector<int>(list, list + found), (std::vector<int>{0, 1}));
  std::free(list);

  list = CompareiVec2Const(0, values, 5, 5.0f, &found);
  EXPECT_EQ(std::vector<int>(list, list + found), (std::vector<int>{3}));
  std::free(list);

  list = CompareiVec2Const(2, values, 0, 0.0f, &found);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(list, nullptr);
}

TEST(IndexLists, ConcatenateKeepsOrderAndInputs) {
  int a[] = {4, 5};
  int c[] = {9};
  int *joined = ConcatenateVector(a, 2, nullptr, 0, c, 1);
  EXPECT_EQ(std::vector<int>(joined, joined + 3), (std::vector<int>{4, 5, 9}));
  EXPECT_EQ(a[0], 4);
  EXPECT_EQ(c[0], 9);
  std::free(joined);

  EXPECT_EQ(ConcatenateVector(nullptr, 0, nullptr, 0, nullptr, 0), nullptr);
  // A negative length counts as an empty list rather than moving the later pieces.
  joined = ConcatenateVector(a, -1, c, 1, a, 2);
  EXPECT_EQ(std::vector<int>(joined, joined + 3), (std::vector<int>{9, 4, 5}));
  std::free(joined);
}

TEST(IndexListsDeathTest, ConcatenateBeyondIntRangeEndsThroughNrerror) {
  EXPECT_EXIT(ConcatenateVector(nullptr, INT_MAX, nullptr, INT_MAX, nullptr, 1), ::testing::ExitedWithCode(1),
              "Numerical Recipes run-time error...\nallocation failure in ConcatenateVector\\(\\)\n"
              "...now exiting to system...");
}

struct ExtremeCase {
  const char *name;
  std::vector<int> values;
  int minimum, minimumAt, maximum, maximumAt;
};

TEST(IndexLists, FindMinimumAndMaximumTakeTheFirstOfEquals) {
  const ExtremeCase cases[] = {
      {"Single", {7}, 7, 0, 7, 0},
      {"Ties", {3, 1, 4, 1, 4}, 1, 1, 4, 2},
      {"AllEqual", {2, 2, 2}, 2, 0, 2, 0},
      {"Negative", {-1, -5, 0, -5}, -5, 1, 0, 2},
  };
  for (const ExtremeCase &c : cases) {
    std::vector<int> v = c.values;
    int at = -1;
    EXPECT_EQ(FindMinimum(v.data(), static_cast<int>(v.size()), &at), c.minimum) << c.name;
    EXPECT_EQ(at, c.minimumAt) << c.name;
    EXPECT_EQ(FindMaximum(v.data(), static_cast<int>(v.size()), &at), c.maximum) << c.name;
    EXPECT_EQ(at, c.maximumAt) << c.name;
  }
}

}  // namespace
