// The sign-flip null against a plain enumeration of every sign vector, its t values against a
// direct double computation, and its promises: the same rows for any thread count, any block of
// permutations and any instruction set, and the same rows as the shared null loop.
#include "SignFlip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "SignFlipKernels.h"

namespace engine {
namespace {

// The number of axes along which two neighbours may differ by one: 1 gives 6 neighbours, 2 gives
// 18 and 3 gives 26. floodLargest compares its step count with it.
int reachOf(Connectivity connectivity) {
  return connectivity == Connectivity::kFaces ? 1 : connectivity == Connectivity::kEdges ? 2 : 3;
}

// Subjects' maps: a common lumpy effect plus each subject's lumpy noise, region voxels only.
std::vector<float> subjectMaps(const Grid &grid, const Region &region, int subjects, float effect, unsigned seed) {
  // One generator feeds the common map and then each subject's noise in turn, so the seed fixes
  // every value, and a change in the order of the draws changes all the fixtures.
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  const long voxels = grid.voxels();
  // Sums white noise over the 3 x 3 x 3 box around each voxel, which makes neighbours alike enough
  // to form clusters. Dividing by 3 leaves a standard deviation of sqrt(27) / 3, about 1.7, inside
  // the grid, and less at its borders, where fewer terms are summed.
  auto lumpy = [&]() {
    std::vector<float> noise(static_cast<std::size_t>(voxels)), out(static_cast<std::size_t>(voxels), 0.0f);
    for (float &value : noise) value = normal(generator);
    for (int z = 0; z < grid.dims[2]; z++)
      for (int y = 0; y < grid.dims[1]; y++)
        for (int x = 0; x < grid.dims[0]; x++) {
          float sum = 0;
          for (int dz = -1; dz <= 1; dz++)
            for (int dy = -1; dy <= 1; dy++)
              for (int dx = -1; dx <= 1; dx++) {
                const int a = x + dx, b = y + dy, c = z + dz;
                // Neighbours beyond the border are left out; their index would otherwise land on
                // another line's voxel or outside the array.
                if (a >= 0 && a < grid.dims[0] && b >= 0 && b < grid.dims[1] && c >= 0 && c < grid.dims[2])
                  sum += noise[static_cast<std::size_t>(grid.index(a, b, c))];
              }
          out[static_cast<std::size_t>(grid.index(x, y, z))] = sum / 3.0f;
        }
    return out;
  };
  const std::vector<float> common = lumpy();
  std::vector<float> maps;
  for (int i = 0; i < subjects; i++) {
    const std::vector<float> own = lumpy();
    // Appending only the region's voxels in flat order gives the layout SignFlipMaps is handed,
    // subject after subject. It also lets callers find the region's voxel count as maps.size() /
    // subjects.
    for (long v = 0; v < voxels; v++)
      if (inside(region, v))
        maps.push_back(effect * common[static_cast<std::size_t>(v)] + own[static_cast<std::size_t>(v)]);
  }
  return maps;
}

// The t map of one sign vector in double, as a textbook writes it: the mean of the signed values
// over its standard error, the standard deviation about the mean with n - 1.
std::vector<double> directT(const std::vector<float> &maps, int subjects, long voxels, const std::vector<int> &signs) {
  // The mean and the spread are worked out anew from the signed values, since flipping signs
  // changes both.
  std::vector<double> t(static_cast<std::size_t>(voxels));
  for (long j = 0; j < voxels; j++) {
    double mean = 0;
    for (int i = 0; i < subjects; i++)
      mean += signs[static_cast<std::size_t>(i)] * static_cast<double>(maps[static_cast<std::size_t>(i * voxels + j)]);
    mean /= subjects;
    double squares = 0;
    for (int i = 0; i < subjects; i++) {
      const double d =
          signs[static_cast<std::size_t>(i)] * static_cast<double>(maps[static_cast<std::size_t>(i * voxels + j)]) -
          mean;
      squares += d * d;
    }
    // Values 1 and 3 unflipped have mean 2 and squares 2, so t = 2 / sqrt(2 / 1 / 2) = 2. With the
    // second flipped they are 1 and -3, with mean -1 and squares 8, so t = -1 / sqrt(4) = -0.5.
    t[static_cast<std::size_t>(j)] = mean / std::sqrt(squares / (subjects - 1) / subjects);
  }
  return t;
}

// Both stay 0 when no voxel passes the threshold. They are maxima taken separately, so the largest
// size and the largest mass may belong to different clusters.
struct TailFacts {
  long largest = 0;
  double mass = 0;
};

// The largest cluster of {sign * t > threshold} by flood fill, with its mass sum (|t| - threshold).
TailFacts floodLargest(const std::vector<double> &tOnGrid, const Grid &grid, double threshold, int sign,
                       Connectivity connectivity) {
  const long voxels = grid.voxels();
  std::vector<char> seen(static_cast<std::size_t>(voxels), 0);
  // The comparison is strict and sign picks the tail. Voxels outside the region hold 0 in tOnGrid,
  // so the threshold must not be negative, or they would join clusters.
  auto member = [&](long v) { return sign * tOnGrid[static_cast<std::size_t>(v)] > threshold; };
  TailFacts facts;
  for (long start = 0; start < voxels; start++) {
    if (!member(start) || seen[static_cast<std::size_t>(start)]) continue;
    long size = 0;
    double mass = 0;
    std::vector<long> stack = {start};
    // Voxels are marked when pushed, not when popped. Otherwise one reached from two neighbours
    // would be stacked twice and counted twice.
    seen[static_cast<std::size_t>(start)] = 1;
    while (!stack.empty()) {
      const long v = stack.back();
      stack.pop_back();
      size++;
      // Members of the negative tail have t below -threshold, so the absolute value serves both
      // tails: t = -3.5 at threshold 2 adds 1.5.
      mass += std::fabs(tOnGrid[static_cast<std::size_t>(v)]) - threshold;
      // Undoes grid.index, with x running fastest. On a 4 x 4 x 3 grid voxel 27 is x = 27 % 4 = 3,
      // y = 6 % 4 = 2, z = 6 / 4 = 1.
      const int x = static_cast<int>(v % grid.dims[0]), y = static_cast<int>(v / grid.dims[0] % grid.dims[1]),
                z = static_cast<int>(v / grid.dims[0] / grid.dims[1]);
      for (int dz = -1; dz <= 1; dz++)
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            // The number of axes the offset moves along. (1, 1, 0) gives 2, a neighbour by edges
            // or corners but not by faces; 0 is the voxel itself.
            const int steps = (dx != 0) + (dy != 0) + (dz != 0);
            const int a = x + dx, b = y + dy, c = z + dz;
            // The bounds are tested before the index is formed, because x = 4 on a line of 4 would
            // name the first voxel of the next line.
            if (steps == 0 || steps > reachOf(connectivity) || a < 0 || a >= grid.dims[0] || b < 0 ||
                b >= grid.dims[1] || c < 0 || c >= grid.dims[2])
              continue;
            const long w = grid.index(a, b, c);
            if (member(w) && !seen[static_cast<std::size_t>(w)]) {
              seen[static_cast<std::size_t>(w)] = 1;
              stack.push_back(w);
            }
          }
    }
    facts.largest = std::max(facts.largest, size);
    facts.mass = std::max(facts.mass, mass);
  }
  return facts;
}

// Compares sizes and then values with ==, so zeros of either sign count as equal and a NaN
// anywhere fails.
void expectSameRows(const NullMaxima &a, const NullMaxima &b, const char *what) {
  EXPECT_EQ(a.positive, b.positive) << what;
  EXPECT_EQ(a.negative, b.negative) << what;
  EXPECT_EQ(a.peak, b.peak) << what;
  EXPECT_EQ(a.positiveMass, b.positiveMass) << what;
  EXPECT_EQ(a.negativeMass, b.negativeMass) << what;
  EXPECT_EQ(a.positiveTfce, b.positiveTfce) << what;
  EXPECT_EQ(a.negativeTfce, b.negativeTfce) << what;
}

// Cuts the rows of one block out of a longer run, for comparison with that block computed on its
// own. first counts from the start of all, not from permutation 0.
NullMaxima rowsOf(const NullMaxima &all, long first, long count) {
  auto slice = [&](const auto &v) {
    using V = std::decay_t<decltype(v)>;
    // A row vector that is empty in the whole run stays empty in the block; begin() + first would
    // point past its end.
    return v.empty() ? V{} : V(v.begin() + first, v.begin() + first + count);
  };
  NullMaxima out;
  out.positive = slice(all.positive);
  out.negative = slice(all.negative);
  out.peak = slice(all.peak);
  out.positiveMass = slice(all.positiveMass);
  out.negativeMass = slice(all.negativeMass);
  out.positiveTfce = slice(all.positiveTfce);
  out.negativeTfce = slice(all.negativeTfce);
  return out;
}

// A 4 x 4 x 3 grid without two voxels, 6 subjects: every one of the 64 sign vectors, flood-filled
// in double, against the null's rows.
TEST(SignFlip, EnumeratedNullEqualsEveryFlipFloodFilled) {
  const Grid grid{{4, 4, 3}};
  Region region(static_cast<std::size_t>(grid.voxels()), 1);
  region[static_cast<std::size_t>(grid.index(1, 2, 1))] = 0;
  region[static_cast<std::size_t>(grid.index(3, 0, 2))] = 0;
  const int subjects = 6;
  const std::vector<float> maps = subjectMaps(grid, region, subjects, 1.2f, 11);
  // 48 grid voxels less the two removed leave 46 values a subject.
  const long voxels = static_cast<long>(maps.size()) / subjects;
  const SignFlipMaps null(grid, region, maps.data(), subjects, SignSampling::kExhaustive, 0);
  // The loops below read rows 0 to 63, so the test stops here if fewer sign vectors are on offer.
  ASSERT_EQ(null.permutationsAvailable(), 64u);

  for (const Connectivity connectivity : {Connectivity::kFaces, Connectivity::kEdges, Connectivity::kCorners})
    for (const float threshold : {1.0f, 2.0f}) {
      NullQuestion question;
      question.threshold = threshold;
      question.connectivity = connectivity;
      question.clusterMass = true;
      const NullMaxima rows = signFlipMaxima(null, 0, 64, question, 3);
      long clustered = 0;
      for (int k = 0; k < 64; k++) {
        std::vector<int> signs(subjects);
        // Bit i of k set means subject i is flipped: k = 5, binary 101, flips subjects 0 and 2. 63
        // - k has every bit inverted and so is the opposite vector, which the swap of tails below
        // relies on.
        for (int i = 0; i < subjects; i++) signs[static_cast<std::size_t>(i)] = (k >> i) & 1 ? -1 : 1;
        const std::vector<double> t = directT(maps, subjects, voxels, signs);
        // The two voxels outside the region keep 0 here, below both thresholds, so the flood fill
        // neither counts them nor passes through them.
        std::vector<double> onGrid(static_cast<std::size_t>(grid.voxels()), 0.0);
        double peak = 0;
        long j = 0;
        for (long v = 0; v < grid.voxels(); v++)
          if (region[static_cast<std::size_t>(v)]) {
            // t has no entries for voxels outside the region, so j moves on only inside it while v
            // covers the whole grid.
            const double value = t[static_cast<std::size_t>(j++)];
            // No voxel sits so near the threshold that float sums could put it on the other side.
            ASSERT_GT(std::fabs(std::fabs(value) - threshold), 1e-5) << "fixture voxel " << v << " flip " << k;
            onGrid[static_cast<std::size_t>(v)] = value;
            // The peak is the largest |t| of either tail, whether or not it passes the threshold.
            peak = std::max(peak, std::fabs(value));
          }
        const TailFacts positive = floodLargest(onGrid, grid, threshold, 1, connectivity);
        const TailFacts negative = floodLargest(onGrid, grid, threshold, -1, connectivity);
        // Sizes are whole numbers and must match exactly, which holds only because no voxel lies
        // within 1e-5 of the threshold. Peak and mass get a relative tolerance for float rounding.
        ASSERT_EQ(rows.positive[static_cast<std::size_t>(k)], positive.largest) << "flip " << k;
        ASSERT_EQ(rows.negative[static_cast<std::size_t>(k)], negative.largest) << "flip " << k;
        ASSERT_NEAR(rows.peak[static_cast<std::size_t>(k)], peak, 1e-5 * peak) << "flip " << k;
        // The 1 + mass keeps an absolute tolerance of 1e-5 when no voxel passes and the mass is 0.
        ASSERT_NEAR(rows.positiveMass[static_cast<std::size_t>(k)], positive.mass, 1e-5 * (1 + positive.mass));
        ASSERT_NEAR(rows.negativeMass[static_cast<std::size_t>(k)], negative.mass, 1e-5 * (1 + negative.mass));
        // Counts the flips whose largest positive cluster joins at least two voxels. With single
        // voxels alone the three connectivities would agree and the comparison would show little.
        clustered += positive.largest > 1;
      }
      EXPECT_GT(clustered, 8) << "the fixture should make clusters of several voxels";
      // Flipping every sign negates the map: the tails swap.
      for (int k = 0; k < 64; k++)
        EXPECT_EQ(rows.positive[static_cast<std::size_t>(k)], rows.negative[static_cast<std::size_t>(63 - k)]);
    }
}

TEST(SignFlip, TValuesMatchADirectDoubleComputation) {
  // 7 and 100 subjects; the region's voxels fill a few tiles and part of the last.
  for (const int subjects : {2, 7, 100}) {
    const Grid grid{{23, 19, 11}};
    Region region(static_cast<std::size_t>(grid.voxels()), 0);
    // Leaves out every seventh voxel, so the region has gaps on every line and region order
    // differs from grid order. 4120 of the 4807 voxels remain.
    for (long v = 0; v < grid.voxels(); v++) region[static_cast<std::size_t>(v)] = v % 7 != 3;
    const std::vector<float> maps = subjectMaps(grid, region, subjects, 0.5f, 5 + subjects);
    const long voxels = static_cast<long>(maps.size()) / subjects;
    const SignFlipMaps null(grid, region, maps.data(), subjects, SignSampling::kRandom, 1234);
    // Permutation 0 is the unflipped one; the others are drawn from the seed.
    for (const std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{977}}) {
      std::vector<double> signs(static_cast<std::size_t>(subjects));
      null.signs(k, signs.data());
      std::vector<int> whole(static_cast<std::size_t>(subjects));
      for (int i = 0; i < subjects; i++) {
        // Turns the signs into whole numbers for directT, while the next check ties them to
        // signFlipped. All three ways of asking for permutation k, tValues included, have to agree
        // on its signs.
        whole[static_cast<std::size_t>(i)] = signs[static_cast<std::size_t>(i)] > 0 ? 1 : -1;
        EXPECT_EQ(signFlipped(SignSampling::kRandom, 1234, k, i), signs[static_cast<std::size_t>(i)] < 0);
      }
      const std::vector<double> expected = directT(maps, subjects, voxels, whole);
      const std::vector<float> t = null.tValues(k);
      // Stops before the loop if the length is wrong, since the loop indexes t up to voxels - 1.
      ASSERT_EQ(static_cast<long>(t.size()), voxels);
      // The relative 1e-7 sits just above 2^-24, about 6e-8. The added 1e-12 covers values of t so
      // near 0 that a relative bound would allow almost nothing.
      for (long j = 0; j < voxels; j++)
        // Double sums: what is left is t's rounding to float (2^-24 relative).
        ASSERT_NEAR(t[static_cast<std::size_t>(j)], expected[static_cast<std::size_t>(j)],
                    1e-7 * std::fabs(expected[static_cast<std::size_t>(j)]) + 1e-12)
            << subjects << " subjects, flip " << k << ", voxel " << j;
    }
  }
}

TEST(SignFlip, IdentityFirstAndRandomSignsBalanced) {
  const int subjects = 40;
  long flipped = 0;
  // Random sampling also starts with the unflipped maps, so row 0 is the observed one. The count
  // of flips below therefore begins at k = 1.
  for (int i = 0; i < subjects; i++) EXPECT_FALSE(signFlipped(SignSampling::kRandom, 99, 0, i));
  for (std::uint64_t k = 1; k <= 1000; k++)
    for (int i = 0; i < subjects; i++) flipped += signFlipped(SignSampling::kRandom, 99, k, i);
  // 40,000 fair coins: within 5 standard deviations (100) of half.
  EXPECT_NEAR(flipped, 20000, 500);
  // Another seed, other signs.
  long same = 0;
  // Unrelated seeds should agree on about half of the 4000 signs, with a standard deviation near
  // 32. A seed that was ignored would give 4000.
  for (std::uint64_t k = 1; k <= 100; k++)
    for (int i = 0; i < subjects; i++)
      same += signFlipped(SignSampling::kRandom, 99, k, i) == signFlipped(SignSampling::kRandom, 100, k, i);
  EXPECT_NEAR(same, 2000, 250);
  // 5 is binary 101, so subject 2 is flipped and subject 1 is not. The seed plays no part in the
  // enumeration.
  EXPECT_TRUE(signFlipped(SignSampling::kExhaustive, 0, 5, 2));
  EXPECT_FALSE(signFlipped(SignSampling::kExhaustive, 0, 5, 1));
}

struct Fixture {
  // 21 x 17 x 13 voxels, with an ellipsoid centred on (10, 8, 6) as the region. Its 12 subjects
  // share a weak common effect of 0.3, so both tails have something to cluster.
  Grid grid{{21, 17, 13}};
  Region region;
  int subjects = 12;
  std::vector<float> maps;
  Fixture() {
    region.assign(static_cast<std::size_t>(grid.voxels()), 0);
    for (int z = 0; z < 13; z++)
      for (int y = 0; y < 17; y++)
        for (int x = 0; x < 21; x++) {
          const double a = (x - 10) / 10.0, b = (y - 8) / 8.0, c = (z - 6) / 6.0;
          region[static_cast<std::size_t>(grid.index(x, y, z))] = a * a + b * b + c * c <= 1.0;
        }
    maps = subjectMaps(grid, region, subjects, 0.3f, 21);
  }
};

// Each question starts as a copy of an earlier one and changes a few fields, so editing plain or
// everything changes those built from them too. part copies everything, not oneTail, and so keeps
// the default connectivity and TFCE step.
std::vector<NullQuestion> questionsOf(const Grid &grid, const Region &region) {
  std::vector<NullQuestion> questions;
  NullQuestion plain;
  plain.threshold = 2.2f;
  questions.push_back(plain);
  NullQuestion everything = plain;
  everything.clusterMass = true;
  everything.tfce = true;
  questions.push_back(everything);
  NullQuestion oneTail = everything;
  oneTail.tails = Tails::kPositive;
  oneTail.connectivity = Connectivity::kFaces;
  oneTail.tfceOptions.step = 0.1;
  questions.push_back(oneTail);
  // A question about part of the maps' region only.
  NullQuestion part = everything;
  part.tails = Tails::kNegative;
  part.region = region;
  // Clears x = 0 to 6 of every line of 21.
  for (long v = 0; v < grid.voxels(); v++)
    if (v % grid.dims[0] < 7) part.region[static_cast<std::size_t>(v)] = 0;
  questions.push_back(part);
  return questions;
}

TEST(SignFlip, SameRowsForAnyThreadCountAndBlock) {
  const Fixture f;
  const SignFlipMaps null(f.grid, f.region, f.maps.data(), f.subjects, SignSampling::kRandom, 7);
  for (const NullQuestion &question : questionsOf(f.grid, f.region)) {
    const long count = question.tfce ? 23 : 150;
    // The single-threaded run from permutation 0 is the reference for both the other thread counts
    // and the blocks.
    const NullMaxima one = signFlipMaxima(null, 0, count, question, 1);
    for (const int threads : {2, 5, 0})
      expectSameRows(signFlipMaxima(null, 0, count, question, threads), one, "threads");
    // Blocks, as separate machines would take them: each permutation's row depends only on its index.
    const long splits[] = {0, 1, 9, count / 2, count - 4, count};
    // With count 150 the blocks hold 1, 8, 66, 71 and 4 permutations, with 23 they hold 1, 8, 2, 8
    // and 4. Every permutation falls in exactly one block, so all reference rows are checked.
    for (std::size_t b = 0; b + 1 < std::size(splits); b++) {
      const long first = splits[b], size = splits[b + 1] - splits[b];
      expectSameRows(signFlipMaxima(null, static_cast<std::uint64_t>(first), size, question, 3),
                     rowsOf(one, first, size), "block");
    }
  }
}

TEST(SignFlip, SameRowsAsTheSharedNullLoop) {
  const Fixture f;
  const SignFlipMaps null(f.grid, f.region, f.maps.data(), f.subjects, SignSampling::kRandom, 8);
  for (const NullQuestion &question : questionsOf(f.grid, f.region)) {
    const long count = 19;
    // nullMaxima takes a count and no first index, so the comparison starts at permutation 0.
    expectSameRows(signFlipMaxima(null, 0, count, question, 4), nullMaxima(null, count, question, 4), "shared loop");
  }
}

TEST(SignFlip, EveryInstructionSetGivesTheSameBits) {
  const std::vector<const SignFlipKernels *> here = signFlipKernelsHere();
  // The first entry serves as the reference for the others, so a single one leaves nothing to
  // check.
  if (here.size() < 2) GTEST_SKIP() << "this machine runs only the baseline kernels: nothing to compare";
  std::mt19937 generator(3);
  std::normal_distribution<float> normal;
  const int tileVoxels = 128;
  for (const int subjects : {2, 9, 33}) {
    // The counts run from a single permutation through odd numbers to 32, so a kernel that takes
    // several at a time also has to deal with a remainder.
    for (const int perms : {1, 5, 8, 13, 32}) {
      std::vector<float> tile(static_cast<std::size_t>(subjects * tileVoxels));
      std::vector<std::uint64_t> flips(static_cast<std::size_t>(perms * subjects));
      for (float &x : tile) x = normal(generator) * 3.0f;
      // Zeros of both signs, and values that cancel exactly: the sums' zeros must agree too.
      for (int v = 0; v < tileVoxels; v += 5) tile[static_cast<std::size_t>(v)] = v % 2 ? -0.0f : 0.0f;
      // In the first panel subject 1 becomes the negative of subject 0, so their sum is exactly 0
      // whenever both have the same sign. This has to follow the zeros above, which would
      // otherwise break some of the pairs.
      for (int v = 1; v < tileVoxels; v += 7)
        tile[static_cast<std::size_t>(kPanelVoxels) + static_cast<std::size_t>(v % kPanelVoxels)] =
            -tile[static_cast<std::size_t>(v % kPanelVoxels)];
      // A flip is a whole 64-bit word, all ones or all zeros, for each permutation and subject.
      for (std::uint64_t &f : flips) f = normal(generator) > 0 ? ~std::uint64_t{0} : 0;
      // Flipping signs leaves n times the sum of squares (nq) unchanged, and totals is the sum
      // with no flips, so both are worked out once a voxel. By algebra t = s * sqrt(n - 1) /
      // sqrt(nq - s * s) for a signed sum s: values 1 and 3 give 4 * 1 / sqrt(20 - 16) = 2.
      std::vector<double> nq(tileVoxels), totals(tileVoxels);
      for (int v = 0; v < tileVoxels; v++) {
        double q = 0, total = 0;
        for (int i = 0; i < subjects; i++) {
          // A tile is stored panel after panel and, within a panel, subject after subject with
          // kPanelVoxels values each. If a panel held 8 voxels, voxel 10 of subject 3 among 9
          // would be at (1 * 9 + 3) * 8 + 2 = 98.
          const long at = ((static_cast<long>(v / kPanelVoxels) * subjects + i) * kPanelVoxels) + v % kPanelVoxels;
          const double x = tile[static_cast<std::size_t>(at)];
          q += x * x;
          total += x;
        }
        nq[static_cast<std::size_t>(v)] = subjects * q;
        totals[static_cast<std::size_t>(v)] = total;
      }
      std::vector<std::vector<double>> sums;
      std::vector<std::vector<float>> t;
      for (const SignFlipKernels *kernels : here) {
        std::vector<double> s(static_cast<std::size_t>(perms * tileVoxels));
        std::vector<float> tv(s.size());
        // Sums are laid out as one row of tileVoxels for each permutation, which is how the loop
        // below steps through s and tv.
        kernels->signedSums(tile.data(), tileVoxels, subjects, flips.data(), totals.data(), perms, s.data());
        // Each kernel set gets its own sums as input, so the t values are checked as the end of
        // one chain and not from shared sums.
        for (int k = 0; k < perms; k++)
          kernels->tValues(s.data() + k * tileVoxels, nq.data(), tileVoxels, std::sqrt(subjects - 1.0),
                           tv.data() + k * tileVoxels);
        sums.push_back(s);
        t.push_back(tv);
      }
      for (std::size_t i = 1; i < here.size(); i++) {
        // Bytes are compared because == would let a zero of the wrong sign through.
        EXPECT_EQ(0, std::memcmp(sums[i].data(), sums[0].data(), sums[0].size() * sizeof(double))) << here[i]->name;
        EXPECT_EQ(0, std::memcmp(t[i].data(), t[0].data(), t[0].size() * sizeof(float))) << here[i]->name;
      }
    }
  }
}

TEST(SignFlip, ResidualsAboutTheMeanGiveAZeroIdentityAndNullMaps) {
  const Fixture f;
  const long voxels = static_cast<long>(f.maps.size()) / f.subjects;
  std::vector<float> residuals(f.maps.size());
  // Taking out each voxel's mean makes the unflipped sum 0 up to rounding, while any other mix of
  // signs breaks that cancellation.
  for (long j = 0; j < voxels; j++) {
    double mean = 0;
    for (int i = 0; i < f.subjects; i++) mean += f.maps[static_cast<std::size_t>(i * voxels + j)];
    mean /= f.subjects;
    for (int i = 0; i < f.subjects; i++)
      residuals[static_cast<std::size_t>(i * voxels + j)] =
          static_cast<float>(f.maps[static_cast<std::size_t>(i * voxels + j)] - mean);
  }
  const SignFlipMaps null(f.grid, f.region, residuals.data(), f.subjects, SignSampling::kRandom, 5);
  NullQuestion question;
  question.threshold = 3.1f;
  const NullMaxima rows = signFlipMaxima(null, 0, 50, question, 2);
  // Permutation 0 is the unflipped map, so even its largest |t| is close to 0.
  EXPECT_LT(rows.peak[0], 1e-3f);  // the float residuals' rounding: their sum is not quite 0
  // A flipped map is noise again, and the largest |t| over the whole region should then pass 2
  // easily.
  for (std::size_t k = 1; k < rows.peak.size(); k++) EXPECT_GT(rows.peak[k], 2.0f);
}

TEST(SignFlip, RefusesWhatItCannotAnswer) {
  const Grid grid{{3, 3, 3}};
  // Room for 63 subjects of 27 voxels, the most that any call below passes. The calls with fewer
  // subjects use only the front of it.
  std::vector<float> maps(27 * 63, 1.0f);
  EXPECT_THROW(SignFlipMaps(grid, {}, maps.data(), 1, SignSampling::kRandom, 0), std::invalid_argument);
  EXPECT_THROW(SignFlipMaps(grid, {}, maps.data(), 63, SignSampling::kExhaustive, 0), std::invalid_argument);
  // 26 entries for a grid of 27 voxels.
  EXPECT_THROW(SignFlipMaps(grid, Region(26, 1), maps.data(), 3, SignSampling::kRandom, 0), std::invalid_argument);
  // With three subjects, entry 40 is voxel 13 of subject 1, within the 81 values used. It has to
  // be put back before enumerated is built, because its 108 values include it too.
  maps[40] = NAN;
  EXPECT_THROW(SignFlipMaps(grid, {}, maps.data(), 3, SignSampling::kRandom, 0), std::invalid_argument);
  maps[40] = 1.0f;
  const SignFlipMaps enumerated(grid, {}, maps.data(), 4, SignSampling::kExhaustive, 0);
  NullQuestion question;
  question.threshold = 1.0f;
  // Four subjects have 16 sign vectors, so 10 + 6 just fits and 10 + 7 does not.
  EXPECT_NO_THROW(signFlipMaxima(enumerated, 10, 6, question, 1));
  EXPECT_THROW(signFlipMaxima(enumerated, 10, 7, question, 1), std::invalid_argument);
  EXPECT_THROW(signFlipMaxima(enumerated, 0, -1, question, 1), std::invalid_argument);
  question.threshold = -0.5f;
  EXPECT_THROW(signFlipMaxima(enumerated, 0, 4, question, 1), std::invalid_argument);
  // Restored so that the next refusal can come only from the region, whose 5 entries do not match
  // the grid's 27 voxels.
  question.threshold = 1.0f;
  question.region = Region(5, 1);
  EXPECT_THROW(signFlipMaxima(enumerated, 0, 4, question, 1), std::invalid_argument);
  // Every subject equal at a voxel: t is +-infinity unless the signs cancel, and 0 then.
  const std::vector<float> t = enumerated.tValues(0);
  // Four equal values have no spread, so the positive mean divided by 0 gives infinity. This is
  // the value the code must give and not a NaN.
  EXPECT_EQ(t[0], INFINITY);
  // 3 is binary 0011: two subjects are flipped and two are not, so the sum is 0. 15 flips all
  // four, which gives no spread again but a negative mean.
  EXPECT_EQ(enumerated.tValues(3)[0], 0.0f);
  EXPECT_EQ(enumerated.tValues(15)[0], -INFINITY);
}

}  // namespace
}  // namespace engine
