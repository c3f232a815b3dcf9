// The desktop methods' clusters as the plugin forms them: the runner's seed-and-merge labelling
// (runner/results/MapClusters.h) and its clusters of both signs (TailClusters.h with the plugin's
// partition) against the plugin's own nclu3D, voxel for voxel. The runner itself never includes
// the plugin's headers; this test, beside the plugin's others, holds the two together.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "ClusterLabelling.h"
#include "MapClusters.h"
#include "TailClusters.h"
#include "nrutil.h"

namespace {

using runner::ClusterRow;
using runner::ClusterSet;
using runner::MapImage;
using runner::Tail;

// Per voxel, the size of its cluster in the plugin's labelling (0 outside clusters).
std::vector<int> pluginSizes(std::vector<float> values, const int dims[3], float threshold, int &clusters) {
  const int n = dims[0] * dims[1] * dims[2];
  // Bounds are inclusive, as in all nrutil allocators: rows 0 to n - 1, one per voxel, with
  // columns 0 to 2 for x, y and z.
  int **coords = imatrix(0, n - 1, 0, 2);
  for (int i = 0; i < n; i++) {
    // Undoes index = x + dims[0] * (y + dims[1] * z). With dims {9, 7, 5}, voxel 100 becomes (1,
    // 4, 1), and 1 + 9 * (4 + 7 * 1) is 100 again.
    coords[i][0] = i % dims[0];
    coords[i][1] = i / dims[0] % dims[1];
    coords[i][2] = i / dims[0] / dims[1];
  }
  std::vector<int> sizes(static_cast<std::size_t>(n));
  clusters = nclu3D(values.data(), coords, n, threshold, 1, sizes.data());
  // The bounds must repeat those given to imatrix, which offsets its pointers by them.
  free_imatrix(coords, 0, n - 1, 0, 2);
  return sizes;
}

// Two labellings may number the same clusters differently, so each label is replaced by its
// cluster's voxel count before comparing. Labels must lie in 0..count; slot 0 collects the
// background, which stays 0 in the result. Labels {0, 2, 2, 1} with count 2 give {0, 2, 2, 1}.
std::vector<int> sizesFromLabels(const std::vector<int> &labels, int count) {
  std::vector<int> perLabel(static_cast<std::size_t>(count) + 1, 0);
  for (int l : labels) perLabel[static_cast<std::size_t>(l)]++;
  std::vector<int> sizes(labels.size(), 0);
  for (std::size_t i = 0; i < labels.size(); i++)
    sizes[i] = labels[i] ? perLabel[static_cast<std::size_t>(labels[i])] : 0;
  return sizes;
}

TEST(DesktopPartition, SameAsThePluginsLabelling) {
  // One engine feeds all nine volumes, so reordering the shapes or densities changes the data of
  // the later cases.
  std::mt19937 engine(7);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const int shapes[][3] = {{9, 7, 5}, {12, 12, 12}, {20, 3, 4}};
  for (const auto &dims : shapes) {
    for (float density : {0.2f, 0.35f, 0.5f}) {
      std::vector<float> values(static_cast<std::size_t>(dims[0] * dims[1] * dims[2]));
      for (float &v : values) v = uniform(engine);
      // Values are uniform on 0 to 1, so about the fraction density exceeds this: 0.2 gives a
      // threshold of 0.8.
      const float threshold = 1.0f - density;
      int count = 0, pluginCount = 0;
      std::vector<int> labels = runner::labelClusters(values.data(), dims, threshold, count);
      std::vector<int> expected = pluginSizes(values, dims, threshold, pluginCount);
      EXPECT_EQ(count, pluginCount);
      EXPECT_EQ(sizesFromLabels(labels, count), expected);
    }
  }
}

constexpr int kEdge = 16;
constexpr int kCount = kEdge * kEdge * kEdge;

// x runs fastest, the same order pluginSizes assumes when it rebuilds coordinates; at(1, 2, 3) is
// 801.
std::size_t at(int x, int y, int z) { return static_cast<std::size_t>(x + kEdge * (y + kEdge * z)); }

MapImage mapOf(const std::vector<float> &values) {
  MapImage map;
  map.path = "m.nii";
  map.dims[0] = map.dims[1] = map.dims[2] = kEdge;
  map.values = values;
  for (int a = 0; a < 3; a++) {
    map.voxelMm[a] = 2;
    map.voxelToMm[a][a] = 2;
    // With 2 mm voxels this puts voxel 8 of each axis at 0 mm and voxel 0 at -16 mm.
    map.voxelToMm[a][3] = -16;
  }
  map.voxelToMm[3][3] = 1;
  return map;
}

// Smoothed noise reaching beyond +-3: sums of three normal neighbours along x and y.
std::vector<float> noiseMap(unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> raw(kCount), smooth(kCount, 0.0f);
  for (float &v : raw) v = normal(engine);
  for (int z = 0; z < kEdge; z++)
    for (int y = 0; y < kEdge; y++)
      for (int x = 0; x < kEdge; x++) {
        float sum = 0;
        // Adding kEdge before the remainder wraps -1 to 15; a negative remainder would index
        // outside raw. The centre voxel enters twice, once per axis, so the sum has variance 8 and
        // the scaled values a standard deviation near 4.5, which puts plenty of voxels beyond 3 on
        // both sides.
        for (int d = -1; d <= 1; d++)
          sum += raw[at((x + d + kEdge) % kEdge, y, z)] + raw[at(x, (y + d + kEdge) % kEdge, z)];
        smooth[at(x, y, z)] = 1.6f * sum;
      }
  return smooth;
}

TEST(DesktopPartition, BothSignsAgainstThePluginsLabellingOfTheMapAndItsNegation) {
  const float threshold = 3.0f;
  const int dims[3] = {kEdge, kEdge, kEdge};
  for (unsigned seed : {3u, 11u, 29u}) {
    SCOPED_TRACE(seed);
    const MapImage map = mapOf(noiseMap(seed));
    std::vector<float> negated(map.values);
    for (float &v : negated) v = -v;
    int ignored = 0;
    const std::vector<int> positive = pluginSizes(map.values, dims, threshold, ignored);
    // Negative clusters are those of the negated map above the same positive threshold.
    const std::vector<int> negative = pluginSizes(negated, dims, threshold, ignored);
    struct Case {
      Tail tail;
      bool positives, negatives;
    };
    for (const Case &c :
         {Case{Tail::Both, true, true}, Case{Tail::Positive, true, false}, Case{Tail::Negative, false, true}}) {
      SCOPED_TRACE(runner::tailName(c.tail));
      const ClusterSet set = runner::findClusters(map, threshold, 1, {}, c.tail, runner::kPluginPartition);
      std::map<int, const ClusterRow *> rowOf;
      for (const ClusterRow &row : set.rows) rowOf[row.number] = &row;
      // Rows sharing a number would collapse in the map, so equal sizes prove the numbers unique.
      ASSERT_EQ(rowOf.size(), set.rows.size());
      bool sawNegative = false;
      for (std::size_t i = 0; i < set.labels.size(); i++) {
        // No voxel can be in both labellings, because the threshold is positive. A voxel in a
        // negative cluster of 12 expects 12 for Both and Negative, but 0 for Positive.
        const int expectedSize = c.positives && positive[i] > 0 ? positive[i] : c.negatives ? negative[i] : 0;
        const int label = set.labels[i];
        if (expectedSize == 0) {
          ASSERT_EQ(label, 0) << i;
          ASSERT_EQ(set.values[i], 0.0f) << i;
          continue;
        }
        ASSERT_NE(label, 0) << i;
        const ClusterRow &row = *rowOf.at(label);
        ASSERT_EQ(row.size, expectedSize) << i;
        ASSERT_EQ(row.sign, map.values[i] > 0 ? 1 : -1) << i;
        ASSERT_EQ(set.values[i], map.values[i]) << i;
        sawNegative = sawNegative || row.sign < 0;
      }
      // Needs at least one negative cluster from every seed, so a new seed or threshold must still
      // yield one.
      EXPECT_EQ(sawNegative, c.negatives);
      for (std::size_t r = 1; r < set.rows.size(); r++) EXPECT_GE(set.rows[r - 1].size, set.rows[r].size);
      // The sign folds both tails into one check: a peak of -4.2 with sign -1 counts as 4.2.
      for (const ClusterRow &row : set.rows) EXPECT_GT(row.sign * row.peak, threshold);
    }
  }
}

}  // namespace
