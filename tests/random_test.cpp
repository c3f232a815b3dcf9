// Uniform and normal deviates: the exact sequence, the seed rules, the range, the pairing of
// the normal deviates and their moments.
//
// The generators keep static state and the first call of a process is special (it always
// initialises), so every case that needs a fresh generator runs in its own process: a death-test
// child in the "threadsafe" style, which re-executes this program and runs only that case. The
// child exits with 0 when every check holds and reports the first mismatch on stderr otherwise.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "random.h"

namespace {

constexpr long kLargestState = 2147483646;  // 2^31 - 2
constexpr long kModulus = 2147483647;
constexpr std::uint32_t kLargestBits = 0x3f7ffffe;

std::uint32_t bitsOf(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The first eight results and states of a fresh generator started with seed -1, from an
// independent model written directly from the generator's definition: Python integers with the
// plain modular product (16807 s) mod (2^31 - 1) instead of Schrage's method, the 8 + 32 start-up
// steps, the 32-entry shuffle, and numpy.float32 for the scaled result (Python 3.11, numpy 1.24).
struct Draw {
  float value;
  long state;
};
constexpr Draw kSeedMinusOne[] = {
    {0x1.a9fbbcp-2f, 530511967},  {0x1.78b02ep-4f, 2110010672}, {0x1.83483cp-1f, 1551901393},
    {0x1.0f34dep-1f, 1617819336}, {0x1.dc622cp-1f, 1399125485}, {0x1.88b4c4p-2f, 156091745},
    {0x1.4ece78p-1f, 1356425228}, {0x1.11c92ap-4f, 1899894091},
};

// The first four normal deviates of a fresh generator with seed -1 and the seed after each, from
// the same model (float32 pair and sum, fac = float(sqrt(-2 ln r / r)) in double).
constexpr Draw kGaussSeedMinusOne[] = {
    {-0x1.ac782p-1f, 2110010672},
    {-0x1.60d452p-3f, 2110010672},
    {0x1.7f3784p-3f, 1617819336},
    {0x1.9d8d76p+0f, 1617819336},
};

[[noreturn]] void endChild(bool ok) {
  std::fflush(stderr);
  std::exit(ok ? 0 : 1);
}

// Draws the pinned uniform sequence with the given first seed; true when every value (bit for
// bit) and every state agrees.
bool matchesSeedMinusOneSequence(long seed) {
  for (const Draw &expected : kSeedMinusOne) {
    float value = ran1(&seed);
    if (bitsOf(value) != bitsOf(expected.value) || seed != expected.state) {
      std::fprintf(stderr, "got %a with state %ld, expected %a with state %ld\n", value, seed, expected.value,
                   expected.state);
      return false;
    }
  }
  return true;
}

class FreshGenerator : public testing::TestWithParam<long> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// -1, 0 and any positive seed start a fresh generator from state 1. The last two seeds have a
// magnitude of 2^31 - 1 or more and reduce to 0 and so start from 1 as well.
TEST_P(FreshGenerator, GivesTheSeedMinusOneSequence) {
  const long seed = GetParam();
  EXPECT_EXIT(endChild(matchesSeedMinusOneSequence(seed)), testing::ExitedWithCode(0), "") << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FreshGenerator,
                         testing::Values(-1L, 0L, 1L, 12345L, kLargestState, LONG_MAX, -kModulus, -(2 * kModulus + 1)));

TEST(Uniform, NegativeSeedRestartsTheSequence) {
  long seed = -99;
  for (int i = 0; i < 100; ++i) ran1(&seed);
  EXPECT_TRUE(matchesSeedMinusOneSequence(-1));
  EXPECT_TRUE(matchesSeedMinusOneSequence(-1));
}

TEST(Uniform, PositiveSeedLaterContinuesAsState) {
  long seed = -1;
  ran1(&seed);
  // The table is kept: the results still come from it, while the state steps on from 12345
  // (states from the model above).
  seed = 12345;
  const Draw expected[] = {{0x1.78b02ep-4f, 207482415},
                           {0x1.83483cp-1f, 1790989824},
                           {0x1.0f34dep-1f, 2035175616},
                           {0x1.dc622cp-1f, 77048696}};
  for (const Draw &e : expected) {
    float value = ran1(&seed);
    EXPECT_EQ(bitsOf(value), bitsOf(e.value));
    EXPECT_EQ(seed, e.state);
  }
}

// Draws n results after restarting with -1, taking `warmUp` results and then setting the seed.
std::vector<std::pair<float, long>> continuation(long laterSeed, int warmUp, int n) {
  long seed = -1;
  for (int i = 0; i < warmUp; ++i) ran1(&seed);
  seed = laterSeed;
  std::vector<std::pair<float, long>> out;
  for (int i = 0; i < n; ++i) {
    float value = ran1(&seed);
    out.emplace_back(value, seed);
  }
  return out;
}

std::vector<std::pair<float, long>> restart(long firstSeed, int n) {
  long seed = firstSeed;
  std::vector<std::pair<float, long>> out;
  for (int i = 0; i < n; ++i) {
    float value = ran1(&seed);
    out.emplace_back(value, seed);
  }
  return out;
}

TEST(Uniform, LargeSeedsAreReducedModuloTheModulus) {
  constexpr int kDraws = 200;
  // Negative seeds of magnitude 2^31 - 1 or more restart from magnitude mod (2^31 - 1).
  EXPECT_EQ(restart(-(kModulus + 5), kDraws), restart(-5, kDraws));
  EXPECT_EQ(restart(-(3 * kModulus + 77), kDraws), restart(-77, kDraws));
  EXPECT_EQ(restart(LONG_MIN, kDraws), restart(-2, kDraws));  // 2^63 mod (2^31 - 1) = 2
  // A large positive seed on a later call continues from the reduced state.
  EXPECT_EQ(continuation(kModulus + 12345, 3, kDraws), continuation(12345, 3, kDraws));
  EXPECT_EQ(continuation(kModulus, 3, kDraws), continuation(1, 3, kDraws));
  EXPECT_EQ(continuation(LONG_MAX, 3, kDraws), continuation(1, 3, kDraws));  // (2^63 - 1) mod ... = 1
  // In-range seeds are untouched.
  EXPECT_NE(continuation(kLargestState, 3, kDraws), continuation(1, 3, kDraws));
}

TEST(Uniform, StaysInsideTheOpenInterval) {
  const float largest = [] {
    float f;
    std::memcpy(&f, &kLargestBits, sizeof f);
    return f;
  }();
  for (long start : {-3L, LONG_MIN, -kModulus - 1}) {
    long seed = start;
    for (int i = 0; i < 1000000; ++i) {
      float value = ran1(&seed);
      ASSERT_GT(value, 0.0f);
      ASSERT_LE(value, largest);
      ASSERT_GE(seed, 1);
      ASSERT_LE(seed, kLargestState);
    }
  }
}

TEST(Uniform, LargestStateGivesTheClampedValue) {
  // 739806647 steps to 2^31 - 2 (16807 x 739806647 = -1 mod 2^31 - 1). That state enters the
  // table and comes out when its slot is drawn (the 46th draw, from the model): 2^31 - 2 over
  // 2^31 - 1 rounds to 1.0 in float and is clamped to the largest result.
  long seed = -1;
  ran1(&seed);
  seed = 739806647;
  ran1(&seed);
  EXPECT_EQ(seed, kLargestState);
  bool seen = false;
  for (int i = 2; i <= 46; ++i) {
    float value = ran1(&seed);
    ASSERT_LT(value, 1.0f);
    if (bitsOf(value) == kLargestBits) {
      seen = true;
      EXPECT_EQ(i, 46);
    }
  }
  EXPECT_TRUE(seen);
}

class FreshNormal : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

bool pairingHolds() {
  long seed = -1;
  for (const Draw &expected : kGaussSeedMinusOne) {
    float value = gasdev(&seed);
    if (bitsOf(value) != bitsOf(expected.value) || seed != expected.state) {
      std::fprintf(stderr, "normal: got %a with state %ld, expected %a with state %ld\n", value, seed, expected.value,
                   expected.state);
      return false;
    }
  }
  // The same pair from the uniform draws themselves: b's deviate first, then a's.
  seed = -1;
  float a = static_cast<float>(2.0 * ran1(&seed) - 1.0);
  float b = static_cast<float>(2.0 * ran1(&seed) - 1.0);
  float r = a * a + b * b;
  if (!(r > 0.0f && r < 1.0f)) {
    std::fprintf(stderr, "first pair rejected: r = %a\n", r);
    return false;
  }
  float fac = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(r)) / r));
  if (bitsOf(b * fac) != bitsOf(kGaussSeedMinusOne[0].value) ||
      bitsOf(a * fac) != bitsOf(kGaussSeedMinusOne[1].value)) {
    std::fprintf(stderr, "pair order: b*fac %a, a*fac %a\n", b * fac, a * fac);
    return false;
  }
  return true;
}

TEST_F(FreshNormal, ReturnsTheSecondDrawsDeviateFirst) {
  EXPECT_EXIT(endChild(pairingHolds()), testing::ExitedWithCode(0), "");
}

bool waitingDeviateSurvivesReseed() {
  long seed = -1;
  float first = gasdev(&seed);
  seed = -1;
  float second = gasdev(&seed);  // the waiting deviate: no uniform draw, the seed stays -1
  if (bitsOf(second) != bitsOf(kGaussSeedMinusOne[1].value) || seed != -1) {
    std::fprintf(stderr, "waiting deviate: got %a, seed %ld\n", second, seed);
    return false;
  }
  float restarted = gasdev(&seed);  // nothing waits now: the sequence restarts from -1
  if (bitsOf(restarted) != bitsOf(first)) {
    std::fprintf(stderr, "restart: got %a, expected %a\n", restarted, first);
    return false;
  }
  return true;
}

TEST_F(FreshNormal, WaitingDeviateSurvivesAReseed) {
  EXPECT_EXIT(endChild(waitingDeviateSurvivesReseed()), testing::ExitedWithCode(0), "");
}

TEST(Normal, MomentsOfManyDraws) {
  // N draws of a standard normal: the sample mean has standard error 1/sqrt(N), the sample
  // variance sqrt(2/N), and the fraction beyond 1.96 in magnitude (0.0500) sqrt(0.05 x 0.95 / N).
  // Six standard errors keep the check deterministic for the fixed seed yet catch a wrong scale
  // (a factor sqrt(2) would give a variance of 2) or a lost sign.
  constexpr int kDraws = 200000;
  constexpr double kSigmas = 6.0;
  long seed = -20240;
  double sum = 0.0, sumSq = 0.0;
  int beyond = 0, negative = 0;
  for (int i = 0; i < kDraws; ++i) {
    double g = gasdev(&seed);
    sum += g;
    sumSq += g * g;
    if (std::fabs(g) > 1.959964) ++beyond;
    if (g < 0.0) ++negative;
  }
  const double mean = sum / kDraws;
  const double variance = (sumSq - kDraws * mean * mean) / (kDraws - 1);
  EXPECT_NEAR(mean, 0.0, kSigmas / std::sqrt(kDraws));
  EXPECT_NEAR(variance, 1.0, kSigmas * std::sqrt(2.0 / kDraws));
  EXPECT_NEAR(static_cast<double>(beyond) / kDraws, 0.05, kSigmas * std::sqrt(0.05 * 0.95 / kDraws));
  EXPECT_NEAR(static_cast<double>(negative) / kDraws, 0.5, kSigmas * std::sqrt(0.25 / kDraws));
}

}  // namespace
