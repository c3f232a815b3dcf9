// Sorting and selection on 1-based arrays: orders checked against std::sort, companions moved with
// their keys, the selection's partition property, and the fatal argument checks.
#include "sorting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Stored at index 0 and n + 1 of every buffer: neither may ever be touched.
constexpr float kGuard = -12345.0f;
// Larger than kEveryRankUpTo, so this one size takes the branch of the selection test that tries a
// few ranks instead of all of them.
constexpr unsigned long kLargeN = 100000;
// Each rank costs a fresh copy, a selection and a full sort of the result, so the work of trying
// all ranks grows faster than n squared.
constexpr unsigned long kEveryRankUpTo = 1000;

struct SortCase {
  const char *name;
  std::vector<float> values;
};

// Draws n multiples of 0.25 starting at -3, so distinct = 13 gives -3.0 to 0.0. Even with 2^20
// choices the largest value, 262140.75, is exact in a float, so distinct picks stay distinct keys.
// The seed is fixed, so a failure can be repeated.
std::vector<float> randomValues(unsigned long n, int distinct, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> pick(0, distinct - 1);
  std::vector<float> values(n);
  for (float &v : values) v = static_cast<float>(pick(generator)) * 0.25f - 3.0f;
  return values;
}

// 200 values out of 13 must repeat, which exercises equal keys in random order; allEqual is the
// extreme of that. The names become part of the test names, so they must be unique and hold only
// letters, digits or underscores.
std::vector<SortCase> sortCases() {
  return {
      {"one", {4.5f}},
      {"sevenDescending", {7, 6, 5, 4, 3, 2, 1}},
      {"eight", {3, 8, -1, 5, 5, 0, 2, 9}},
      {"allEqual", std::vector<float>(20, 2.5f)},
      {"randomWithDuplicates", randomValues(200, 13, 7)},
      {"largeRandom", randomValues(kLargeN, 1 << 20, 11)},
  };
}

// values laid out at indices 1..n of a buffer guarded on both sides.
std::vector<float> guarded(const std::vector<float> &values) {
  // Three values give five entries: the guard, the values at 1 to 3, the guard. Passing data()
  // then puts the first value at a[1], as the 1-based routines expect.
  std::vector<float> buffer(values.size() + 2, kGuard);
  std::copy(values.begin(), values.end(), buffer.begin() + 1);
  return buffer;
}

// Needs at least the two guard entries; with nothing between them the result is empty.
std::vector<float> inner(const std::vector<float> &buffer) {
  return std::vector<float>(buffer.begin() + 1, buffer.end() - 1);
}

// Shows stray writes only: a read beyond the range, or a write of the guard value itself, leaves
// no trace here.
void expectGuardsIntact(const std::vector<float> &buffer) {
  EXPECT_EQ(buffer.front(), kGuard);
  EXPECT_EQ(buffer.back(), kGuard);
}

// GoogleTest finds this by argument lookup and prints the name; otherwise a failure would dump the
// whole case.
void PrintTo(const SortCase &c, std::ostream *os) { *os << c.name; }

class SortTable : public ::testing::TestWithParam<SortCase> {};

// Both sorts start from their own copy of the unsorted values, so the second never sees input the
// first has already ordered. Exact comparison is right because sorting only moves values.
TEST_P(SortTable, SortAndHeapsortAgreeWithStdSort) {
  const std::vector<float> &values = GetParam().values;
  std::vector<float> expected = values;
  std::sort(expected.begin(), expected.end());

  std::vector<float> quick = guarded(values);
  sort(values.size(), quick.data());
  EXPECT_EQ(inner(quick), expected);
  expectGuardsIntact(quick);

  std::vector<float> heap = guarded(values);
  hpsort(values.size(), heap.data());
  EXPECT_EQ(inner(heap), expected);
  expectGuardsIntact(heap);
}

TEST_P(SortTable, Sort2MovesEveryCompanionWithItsKey) {
  const std::vector<float> &values = GetParam().values;
  const unsigned long n = values.size();
  std::vector<float> keys = guarded(values);
  // Each companion names its key's original index, so the pairing can be checked afterwards.
  std::vector<float> origin(n + 2, kGuard);
  // Indices up to 100000 are far below 2^24, so each survives the trip through float exactly.
  for (unsigned long j = 1; j <= n; j++) origin[j] = static_cast<float>(j);

  sort2(n, keys.data(), origin.data());

  std::vector<float> expected = values;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(inner(keys), expected);
  // With n companions, all in 1..n and none seen twice, the companions must be a permutation of
  // the original indices.
  std::vector<bool> seen(n + 1, false);
  for (unsigned long j = 1; j <= n; j++) {
    unsigned long from = static_cast<unsigned long>(origin[j]);
    // Fatal on purpose: the index is used to read values just below, so it must be in range first.
    ASSERT_TRUE(from >= 1 && from <= n && !seen[from]) << "companion " << j;
    seen[from] = true;
    // Keys 3, 1, 2 should leave origins 2, 3, 1. Equal keys may swap companions and still pass, so
    // a stable order is not demanded.
    EXPECT_EQ(keys[j], values[from - 1]) << "key " << j << " lost its companion";
  }
  expectGuardsIntact(keys);
  expectGuardsIntact(origin);
}

TEST_P(SortTable, SelectGivesEveryOrderStatisticWithThePartitionProperty) {
  const std::vector<float> &values = GetParam().values;
  const unsigned long n = values.size();
  std::vector<float> expected = values;
  std::sort(expected.begin(), expected.end());
  // Every k of the small arrays; a spread of k through the large one.
  std::vector<unsigned long> ranks;
  if (n <= kEveryRankUpTo) {
    for (unsigned long k = 1; k <= n; k++) ranks.push_back(k);
  } else {
    // For n = 100000 these are 1, 2, 33333, 50000, 99999 and 100000: both ends, their neighbours
    // and two ranks inside.
    ranks = {1, 2, n / 3, n / 2, n - 1, n};
  }
  for (unsigned long k : ranks) {
    // select rearranges its array, so every rank needs the untouched input again.
    std::vector<float> work = guarded(values);
    float kth = select(k, n, work.data());
    // Ranks count from 1 and the sorted vector from 0, hence k - 1.
    ASSERT_EQ(kth, expected[k - 1]) << "k = " << k;
    EXPECT_EQ(work[k], kth);
    // Neither side has to be sorted, and values equal to the kth may stand on both sides.
    for (unsigned long j = 1; j < k; j++) EXPECT_LE(work[j], kth) << "k = " << k << ", j = " << j;
    for (unsigned long j = k + 1; j <= n; j++) EXPECT_GE(work[j], kth) << "k = " << k << ", j = " << j;
    // The partition checks would also pass if a value had been overwritten by a copy of another;
    // sorting what is left and comparing it with the input rules that out.
    std::vector<float> kept = inner(work);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, expected) << "k = " << k << ": elements lost or invented";
    expectGuardsIntact(work);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, SortTable, ::testing::ValuesIn(sortCases()),
                         [](const ::testing::TestParamInfo<SortCase> &info) { return info.param.name; });

TEST(Sort2, KeysAndCompanionsOfTheSmallExample) {
  float keys[] = {kGuard, 3, 1, 2};
  float companions[] = {kGuard, 30, 10, 20};
  sort2(3, keys, companions);
  EXPECT_EQ(std::vector<float>(keys + 1, keys + 4), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(std::vector<float>(companions + 1, companions + 4), (std::vector<float>{10, 20, 30}));
}

// With n = 0 there is no element at all, so index 1 is already the upper guard.
TEST(EmptyArray, SortsTouchNothing) {
  float a[] = {kGuard, kGuard};
  float b[] = {kGuard, kGuard};
  sort(0, a);
  sort2(0, a, b);
  hpsort(0, a);
  for (float v : a) EXPECT_EQ(v, kGuard);
  for (float v : b) EXPECT_EQ(v, kGuard);
}

// Read as signed 16-bit numbers, 40000 would be -25536 and 65535 would be -1, both before 0. The
// right order is 0, 1, 32767, 32768, 40000, 65534, 65535.
TEST(SelectUshort, ComparesUnsignedWith65535Largest) {
  const std::vector<unsigned short> values = {40000, 0, 65535, 1, 32768, 32767, 65534};
  std::vector<unsigned short> expected = values;
  std::sort(expected.begin(), expected.end());
  const unsigned long n = values.size();
  for (unsigned long k = 1; k <= n; k++) {
    // The 7 at index 0 serves as the only guard; there is none after the last value.
    std::vector<unsigned short> work(n + 1, 7);
    std::copy(values.begin(), values.end(), work.begin() + 1);
    unsigned short kth = select_ushort(k, n, work.data());
    EXPECT_EQ(kth, expected[k - 1]) << "k = " << k;
    EXPECT_EQ(work[k], kth);
    for (unsigned long j = 1; j < k; j++) EXPECT_LE(work[j], kth);
    for (unsigned long j = k + 1; j <= n; j++) EXPECT_GE(work[j], kth);
    EXPECT_EQ(work[0], 7);
  }
  EXPECT_EQ(expected.back(), 65535);
}

// message is used as a regular expression, which is why its dots are escaped.
struct BadRank {
  const char *name;
  unsigned long k;
  unsigned long n;
  const char *message;
};

void PrintTo(const BadRank &b, std::ostream *os) { *os << b.name; }

class SelectOutsideRange : public ::testing::TestWithParam<BadRank> {};

// EXPECT_EXIT runs each call in a child process, so the exit with code 1 ends only the child, and
// the pattern is matched against what the child wrote to stderr.
TEST_P(SelectOutsideRange, EndsTheProcessNamingKAndN) {
  const BadRank &bad = GetParam();
  float values[] = {kGuard, 1, 2, 3};
  unsigned short shorts[] = {0, 1, 2, 3};
  EXPECT_EXIT(select(bad.k, bad.n, values), ::testing::ExitedWithCode(1),
              std::string("Numerical Recipes run-time error...\nselect: ") + bad.message);
  EXPECT_EXIT(select_ushort(bad.k, bad.n, shorts), ::testing::ExitedWithCode(1),
              std::string("select_ushort: ") + bad.message + "\n...now exiting to system...");
}

// One rank below the range, one above it, and an empty array, for which no rank is valid.
INSTANTIATE_TEST_SUITE_P(Ranks, SelectOutsideRange,
                         ::testing::Values(BadRank{"kZero", 0, 3, "k = 0 lies outside 1\\.\\.3"},
                                           BadRank{"kAboveN", 4, 3, "k = 4 lies outside 1\\.\\.3"},
                                           BadRank{"emptyArray", 1, 0, "k = 1 lies outside 1\\.\\.0"}),
                         [](const ::testing::TestParamInfo<BadRank> &info) { return info.param.name; });

TEST(SortLimits, ArrayBeyondTheIntRangeOfTheStackEndsTheProcess) {
  // The count alone is checked; the array is never read.
  const unsigned long tooLarge = 1UL << 31;
  float a[] = {kGuard, kGuard};
  float b[] = {kGuard, kGuard};
  EXPECT_EXIT(sort(tooLarge, a), ::testing::ExitedWithCode(1),
              "sort: n = 2147483648 exceeds the largest index of the range stack");
  EXPECT_EXIT(sort2(tooLarge, a, b), ::testing::ExitedWithCode(1),
              "sort2: n = 2147483648 exceeds the largest index of the range stack");
}

}  // namespace
