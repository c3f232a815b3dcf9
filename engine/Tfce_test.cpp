// TFCE against its definition computed directly: on small maps, the clusters found by flood fill
// at every level where they can change, and the integral of e(h)^E h^H taken piece by piece
// between those levels (exact), or the sum over the steps (stepped).
#include "Tfce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace engine {
namespace {

// The most axes along which a neighbour may differ by one: 1 gives the 6 face neighbours, 2 adds
// the edges (18), 3 the corners (26). floodSizes compares it with the number of nonzero offsets.
int reachOf(Connectivity connectivity) {
  return connectivity == Connectivity::kFaces ? 1 : connectivity == Connectivity::kEdges ? 2 : 3;
}

// Sizes of the clusters of `member` voxels by flood fill: size[v] = its cluster's size, 0 outside.
std::vector<long> floodSizes(const std::vector<char> &member, const Grid &grid, Connectivity connectivity) {
  const long voxels = grid.voxels();
  std::vector<long> size(static_cast<std::size_t>(voxels), 0);
  std::vector<char> seen(static_cast<std::size_t>(voxels), 0);
  for (long start = 0; start < voxels; start++) {
    // Each unseen member starts a new cluster. A seen one already has its size from an earlier
    // start.
    if (!member[static_cast<std::size_t>(start)] || seen[static_cast<std::size_t>(start)]) continue;
    std::vector<long> cluster = {start}, stack = {start};
    // A voxel is marked when it is pushed, not when it is popped. Otherwise one reachable from
    // several neighbours would enter the cluster more than once and inflate its size.
    seen[static_cast<std::size_t>(start)] = 1;
    while (!stack.empty()) {
      const long v = stack.back();
      stack.pop_back();
      // Undoes the flat order, in which x runs fastest: on a 7 x 5 x 4 grid, v = 45 gives x = 3, y
      // = 6 % 5 = 1, z = 6 / 5 = 1.
      const int x = static_cast<int>(v % grid.dims[0]), y = static_cast<int>(v / grid.dims[0] % grid.dims[1]),
                z = static_cast<int>(v / grid.dims[0] / grid.dims[1]);
      for (int dz = -1; dz <= 1; dz++)
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            // Offset (1, 1, 0) counts 2, so it joins voxels under kEdges and kCorners but not
            // under kFaces. A count of 0 is the voxel itself.
            const int steps = (dx != 0) + (dy != 0) + (dz != 0);
            if (steps == 0 || steps > reachOf(connectivity)) continue;
            const int a = x + dx, b = y + dy, c = z + dz;
            // Checked on coordinates, before the flat index is formed: x + 1 past the end of a row
            // would otherwise name the first voxel of the next row.
            if (a < 0 || a >= grid.dims[0] || b < 0 || b >= grid.dims[1] || c < 0 || c >= grid.dims[2]) continue;
            const long w = grid.index(a, b, c);
            if (member[static_cast<std::size_t>(w)] && !seen[static_cast<std::size_t>(w)]) {
              seen[static_cast<std::size_t>(w)] = 1;
              stack.push_back(w);
              cluster.push_back(w);
            }
          }
    }
    // Written only once the stack has run dry, since the cluster's size is not final until then.
    for (const long v : cluster) size[static_cast<std::size_t>(v)] = static_cast<long>(cluster.size());
  }
  return size;
}

// The definition, directly: signed values s_v (0 outside the region).
std::vector<double> directTfce(const std::vector<float> &values, const Grid &grid, const Region &region, Sign sign,
                               Connectivity connectivity, const TfceOptions &options) {
  const long voxels = grid.voxels();
  // Voxels outside the region keep 0. Both branches below admit only levels above 0, so these
  // voxels are never members.
  std::vector<double> signedValues(static_cast<std::size_t>(voxels), 0.0);
  for (long v = 0; v < voxels; v++)
    if (inside(region, v))
      signedValues[static_cast<std::size_t>(v)] =
          sign == Sign::kPositive ? values[static_cast<std::size_t>(v)] : -values[static_cast<std::size_t>(v)];
  std::vector<double> tfce(static_cast<std::size_t>(voxels), 0.0);
  if (options.step == 0) {
    // Between consecutive distinct values the set {s >= h} is fixed: at h in (lower, upper] it is
    // {s >= upper}, and the integral of h^H over the piece is (upper^(H+1) - lower^(H+1)) / (H+1).
    std::vector<double> levels = {0.0};
    for (const double s : signedValues)
      if (s > 0) levels.push_back(s);
    std::sort(levels.begin(), levels.end());
    // Tied values would only add pieces of zero width, each at the cost of a flood fill. Values 2,
    // 1, 1 leave levels 0, 1, 2 and, for H = 2, pieces 1/3 and 7/3.
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    for (std::size_t q = 1; q < levels.size(); q++) {
      std::vector<char> member(static_cast<std::size_t>(voxels));
      for (long v = 0; v < voxels; v++)
        member[static_cast<std::size_t>(v)] = signedValues[static_cast<std::size_t>(v)] >= levels[q] ? 1 : 0;
      const std::vector<long> size = floodSizes(member, grid, connectivity);
      const double piece = (std::pow(levels[q], options.height + 1) - std::pow(levels[q - 1], options.height + 1)) /
                           (options.height + 1);
      // A voxel below this level has size 0 and gains nothing, so its integral stops at its own
      // value.
      for (long v = 0; v < voxels; v++)
        if (size[static_cast<std::size_t>(v)] > 0)
          tfce[static_cast<std::size_t>(v)] +=
              std::pow(static_cast<double>(size[static_cast<std::size_t>(v)]), options.extent) * piece;
    }
  } else {
    // Membership can only shrink as i grows, so the first step without members ends the sum. A
    // largest value of 1.5 with dh 0.5 gives steps 1 to 3 and stops at 4.
    for (int i = 1;; i++) {
      std::vector<char> member(static_cast<std::size_t>(voxels));
      bool any = false;
      for (long v = 0; v < voxels; v++) {
        // The same division and floor in double as the sweep's sort key. Comparing the value with
        // i * dh instead could round differently and put a voxel one step off.
        member[static_cast<std::size_t>(v)] =
            std::floor(signedValues[static_cast<std::size_t>(v)] / options.step) >= i ? 1 : 0;
        any = any || member[static_cast<std::size_t>(v)];
      }
      if (!any) break;
      const std::vector<long> size = floodSizes(member, grid, connectivity);
      const double weight = std::pow(i * options.step, options.height) * options.step;
      for (long v = 0; v < voxels; v++)
        if (size[static_cast<std::size_t>(v)] > 0)
          tfce[static_cast<std::size_t>(v)] +=
              std::pow(static_cast<double>(size[static_cast<std::size_t>(v)]), options.extent) * weight;
    }
  }
  return tfce;
}

// Smooth blobs of both signs with noise, and a few ties (values rounded to 1/8 on one plane).
std::vector<float> fixtureMap(const Grid &grid, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 0.6f);
  std::vector<float> map(static_cast<std::size_t>(grid.voxels()));
  for (int z = 0; z < grid.dims[2]; z++)
    for (int y = 0; y < grid.dims[1]; y++)
      for (int x = 0; x < grid.dims[0]; x++) {
        const float blob =
            3.0f * std::exp(-0.3f * ((x - 1.5f) * (x - 1.5f) + (y - 1.0f) * (y - 1.0f) + (z - 1.0f) * (z - 1.0f)));
        const float dip =
            -2.5f * std::exp(-0.4f * ((x - 5.0f) * (x - 5.0f) + (y - 3.0f) * (y - 3.0f) + (z - 2.0f) * (z - 2.0f)));
        float value = blob + dip + normal(generator);
        // Eighths are exact in float, so equal results are true ties. Some may round to exactly 0,
        // which takes no part in either sign.
        if (z == 1) value = std::round(value * 8.0f) / 8.0f;
        map[static_cast<std::size_t>(grid.index(x, y, z))] = value;
      }
  return map;
}

TEST(Tfce, EqualsTheDirectIntegralAndSum) {
  const Grid grid{{7, 5, 4}};
  Region region(static_cast<std::size_t>(grid.voxels()), 1);
  // Closes x = 3 in plane z = 2 only. The next line reopens y = 4, so clusters can still pass
  // there or through the other planes.
  for (int y = 0; y < 5; y++) region[static_cast<std::size_t>(grid.index(3, y, 2))] = 0;  // a wall with gaps
  region[static_cast<std::size_t>(grid.index(3, 4, 2))] = 1;
  // Chosen to reach the separate paths of the sweep: E 0.5 by sqrt, E 1 as the size itself, 2/3
  // and 0.8 from the table of powers; H whole, fractional (2.5) and 0; dh zero and positive.
  const TfceOptions optionsTable[] = {{0.5, 2.0, 0.0}, {1.0, 1.0, 0.0},  {2.0 / 3.0, 2.5, 0.0},
                                      {0.5, 2.0, 0.1}, {0.5, 2.0, 0.37}, {0.8, 0.0, 0.25}};
  for (const TfceOptions &options : optionsTable)
    for (const Connectivity connectivity : {Connectivity::kFaces, Connectivity::kEdges, Connectivity::kCorners})
      for (const Region &r : {Region{}, region})
        for (const Sign sign : {Sign::kPositive, Sign::kNegative})
          for (unsigned seed = 1; seed <= 2; seed++) {
            const std::vector<float> map = fixtureMap(grid, seed);
            const std::vector<float> fast = tfceMap(map.data(), grid, r, sign, connectivity, options);
            const std::vector<double> direct = directTfce(map, grid, r, sign, connectivity, options);
            double largest = 0;
            for (long v = 0; v < grid.voxels(); v++) {
              const double expected = direct[static_cast<std::size_t>(v)];
              // The absolute 1e-12 leaves some tolerance where the expected value is 0 and the
              // relative term vanishes.
              largest = std::max(largest, expected);
              // The sweep's double sums, rounded once to float.
              ASSERT_NEAR(fast[static_cast<std::size_t>(v)], expected, 1e-6 * expected + 1e-12)
                  << "voxel " << v << " E " << options.extent << " H " << options.height << " dh " << options.step;
            }
            // Without this, a map with no voxel taking part would pass by comparing zeros.
            ASSERT_GT(largest, 1.0);
          }
}

TEST(Tfce, KnownAnswers) {
  // One voxel of value a: the integral of h^2 from 0 to a, a^3 / 3. Two face neighbours of values
  // 2 and 1 (E 0.5, H 2): the lower one lives in a cluster of 2 for h <= 1, so sqrt(2) / 3; the
  // upper one adds the piece from 1 to 2 alone, (8 - 1) / 3.
  const Grid grid{{3, 1, 1}};
  const TfceOptions options;
  const float single[] = {0.0f, 1.5f, 0.0f};
  EXPECT_FLOAT_EQ(tfceMap(single, grid, {}, Sign::kPositive, Connectivity::kFaces, options)[1], 1.125f);
  const float pair[] = {2.0f, 1.0f, -1.0f};
  const std::vector<float> map = tfceMap(pair, grid, {}, Sign::kPositive, Connectivity::kFaces, options);
  EXPECT_FLOAT_EQ(map[1], static_cast<float>(std::sqrt(2.0) / 3.0));
  // In the sweep, the voxel of value 2 settles 8/3 - 1/3 = 7/3 when the other joins it at level 1,
  // and becomes the root. The child's offset is set to -7/3, so the sqrt(2) / 3 settled at the end
  // reaches both, and the 7/3 only the root.
  EXPECT_FLOAT_EQ(map[0], static_cast<float>(std::sqrt(2.0) / 3.0 + 7.0 / 3.0));
  EXPECT_EQ(map[2], 0.0f);
  // Negated, only the last voxel is positive: alone with value 1, it gets 1^3 / 3.
  EXPECT_FLOAT_EQ(tfceMap(pair, grid, {}, Sign::kNegative, Connectivity::kFaces, options)[2], 1.0f / 3.0f);
  // Stepped with dh 0.5 on the single voxel: (0.5^2 + 1^2 + 1.5^2) 0.5.
  const TfceOptions stepped{0.5, 2.0, 0.5};
  EXPECT_FLOAT_EQ(tfceMap(single, grid, {}, Sign::kPositive, Connectivity::kFaces, stepped)[1], 1.75f);
}

TEST(Tfce, SweepReusedGivesTheSameAndReturnsTheLargest) {
  const Grid grid{{7, 5, 4}};
  const std::vector<float> map = fixtureMap(grid, 3);
  // One sweep serves all the runs below. Each run must put the slots it used back to -1, or the
  // next would find stale neighbours.
  TfceSweep sweep(grid, Connectivity::kCorners, TfceOptions{});
  std::vector<std::int32_t> voxels;
  std::vector<float> values;
  for (int z = 0; z < 4; z++)
    for (int y = 0; y < 5; y++)
      for (int x = 0; x < 7; x++) {
        // run takes padded indices, which must come from the sweep's own grid, in flat order.
        // Nonpositive values are listed too, and run has to drop them itself.
        voxels.push_back(sweep.padded().index(x, y, z));
        values.push_back(map[static_cast<std::size_t>(grid.index(x, y, z))]);
      }
  std::vector<float> first(values.size()), second(values.size());
  const float best = sweep.run(voxels.data(), values.data(), static_cast<long>(voxels.size()), first.data());
  EXPECT_EQ(sweep.run(voxels.data(), values.data(), static_cast<long>(voxels.size()), second.data()), best);
  EXPECT_EQ(first, second);
  EXPECT_EQ(best, *std::max_element(first.begin(), first.end()));
  // Exact equality holds although tfceMap lists only the positive voxels: both lists are in flat
  // order, so ties sort alike and the sums are taken in the same order.
  EXPECT_EQ(first, tfceMap(map.data(), grid, {}, Sign::kPositive, Connectivity::kCorners, TfceOptions{}));
  EXPECT_EQ(sweep.run(voxels.data(), values.data(), 0), 0.0f);
}

TEST(Tfce, RefusesOptionsOutsideTheirRange) {
  // Each row breaks one limit. E = 0 is refused, while H = 0 and dh = 0 are allowed, and NaN or
  // infinity fails the finiteness check.
  const TfceOptions bad[] = {{0.0, 2.0, 0.0}, {-1.0, 2.0, 0.0},     {0.5, -0.5, 0.0}, {0.5, 2.0, -0.1},
                             {NAN, 2.0, 0.0}, {0.5, INFINITY, 0.0}, {0.5, 2.0, NAN}};
  for (const TfceOptions &options : bad) EXPECT_THROW(checkTfceOptions(options), std::invalid_argument);
  EXPECT_NO_THROW(checkTfceOptions(TfceOptions{}));
  EXPECT_NO_THROW(checkTfceOptions(TfceOptions{1.0, 0.0, 0.01}));
  const Grid grid{{2, 1, 1}};
  // These options pass the range check, and the map itself causes the throw: 1e9 / 1e-3 is about
  // 1e12 steps, over the limit of 16777216. run caps the level just above the limit so that it
  // fits the 32-bit key, and levelWeight then refuses it.
  const float values[] = {1e9f, 0.0f};
  EXPECT_THROW(tfceMap(values, grid, {}, Sign::kPositive, Connectivity::kFaces, TfceOptions{0.5, 2.0, 1e-3}),
               std::invalid_argument);
}

}  // namespace
}  // namespace engine
