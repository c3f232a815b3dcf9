// gasdevFill against gasdev called in a row: the same floats, bit for bit, and the generator left
// in the same state (the deviates drawn next agree too), for every way a fill can start: a fresh
// table from a seed <= 0, a positive seed going on with the table, seeds out of the state range,
// a deviate waiting from an earlier call, counts odd and even, across block sizes, in pieces.
//
// Both sides share the generator's static state, so each comparison first brings it to the same
// point: a negative seed refills the shuffle table, and nothing is left waiting because this test
// always draws an even number of deviates in total before that (a waiting deviate is exactly an
// odd count of deviates drawn). The very first call after loading is checked in forked children.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "random.h"
#include "random_fill.h"

namespace {

constexpr long kPrimingSeed = -3;
constexpr long kDrawsAfter = 7;  // deviates compared after the fill
constexpr long kModulus = 2147483647;

long deviatesDrawn = 0;  // by this process so far, for the parity of a waiting deviate

float draw(long *seed) {
  deviatesDrawn++;
  return gasdev(seed);
}

void fill(float out[], long count, long *seed) {
  if (count > 0) deviatesDrawn += count;
  gasdevFill(out, count, seed);
}

// The same generator state each time: nothing waiting, table refilled from kPrimingSeed.
void prime() {
  long seed = kPrimingSeed;
  if (deviatesDrawn % 2 != 0) draw(&seed);
  seed = kPrimingSeed;
  draw(&seed);
  draw(&seed);
}

std::vector<std::uint32_t> bits(const std::vector<float> &values) {
  std::vector<std::uint32_t> out(values.size());
  std::memcpy(out.data(), values.data(), values.size() * sizeof(float));
  return out;
}

struct FillCase {
  long seed;
  long count;
  bool waiting;  // one deviate drawn before, so that the fill starts with the waiting one
};

void PrintTo(const FillCase &c, std::ostream *os) {
  *os << "seed " << c.seed << ", count " << c.count << (c.waiting ? ", waiting" : "");
}

// count deviates and kDrawsAfter more through gasdev, with the seed as it ends.
std::vector<float> sequential(const FillCase &c, long *seedAfter) {
  prime();
  long seed = c.seed;
  if (c.waiting) draw(&seed);
  std::vector<float> out;
  for (long k = 0; k < c.count + kDrawsAfter; k++) out.push_back(draw(&seed));
  *seedAfter = seed;
  return out;
}

std::vector<float> filled(const FillCase &c, long *seedAfter) {
  prime();
  long seed = c.seed;
  if (c.waiting) draw(&seed);
  std::vector<float> out(static_cast<std::size_t>(c.count + kDrawsAfter));
  fill(out.data(), c.count, &seed);
  for (long k = c.count; k < c.count + kDrawsAfter; k++) out[static_cast<std::size_t>(k)] = draw(&seed);
  *seedAfter = seed;
  return out;
}

class NoiseFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(NoiseFill, GivesGasdevsDeviatesAndState) {
  long seedSequential = 0, seedFilled = 0;
  const std::vector<float> expected = sequential(GetParam(), &seedSequential);
  const std::vector<float> got = filled(GetParam(), &seedFilled);
  EXPECT_EQ(bits(got), bits(expected));
  EXPECT_EQ(seedFilled, seedSequential);
}

// Blocks hold 1024 pairs; a padded 64^3 field at R = 4 is 72^3 = 373248 deviates.
const FillCase kFillCases[] = {
    {-7, 0, false},
    {-7, 1, false},
    {-7, 2, false},
    {-7, 3, true},
    {-7, 2047, false},
    {-7, 2048, false},
    {-7, 2049, true},
    {-7, 5184, false},
    {0, 100, false},
    {12345, 999, true},
    {kModulus - 1, 64, false},
    {kModulus + 5, 65, false},
    {LONG_MIN, 33, true},
    {-7, 373248, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, NoiseFill, ::testing::ValuesIn(kFillCases));

TEST(NoiseFillPieces, FillsInPiecesGoOnLikeOneStream) {
  long seed = 0;
  prime();
  seed = -11;
  std::vector<float> expected;
  for (int k = 0; k < 6001; k++) expected.push_back(draw(&seed));
  const long expectedSeed = seed;

  prime();
  seed = -11;
  std::vector<float> got(6001);
  const long pieces[] = {1, 2, 0, 3, 1500, 1, 2997, 1497};  // sums to 6001, odd lengths on purpose
  long at = 0;
  for (long piece : pieces) {
    fill(got.data() + at, piece, &seed);
    at += piece;
  }
  ASSERT_EQ(at, 6001);
  EXPECT_EQ(bits(got), bits(expected));
  EXPECT_EQ(seed, expectedSeed);
}

// The draw and the transform apart, as the simulation's producer and its field builders do them:
// pairs drawn piece by piece, then finished in uneven ranges on other threads.
TEST(NoiseFillPieces, PairsFinishedElsewhereGiveTheStream) {
  long seed = 0;
  prime();
  seed = -13;
  std::vector<float> expected;
  for (int k = 0; k < 6001; k++) expected.push_back(draw(&seed));
  const long expectedSeed = seed;

  prime();
  seed = -13;
  std::vector<float> got(6001);
  const long pieces[] = {1, 2, 0, 3, 1500, 1, 2997, 1497};
  long at = 0;
  for (long piece : pieces) {
    std::vector<float> radius(static_cast<std::size_t>(gasdevPairCapacity(piece)));
    deviatesDrawn += piece;
    const DrawnPairs drawn = gasdevDrawPairs(got.data() + at, radius.data(), piece, &seed);
    ASSERT_LE(drawn.first + 2 * drawn.pairs, piece);
    ASSERT_LE(drawn.pairs, gasdevPairCapacity(piece));
    const long split = drawn.pairs / 3;
    std::thread first([&] { gasdevFinishPairs(got.data() + at, radius.data(), drawn, 0, split); });
    std::thread second([&] { gasdevFinishPairs(got.data() + at, radius.data(), drawn, split, drawn.pairs + 5); });
    first.join();
    second.join();
    at += piece;
  }
  EXPECT_EQ(bits(got), bits(expected));
  EXPECT_EQ(seed, expectedSeed);
}

TEST(NoiseFillPieces, NegativeCountDrawsNothing) {
  prime();
  long seed = -5;
  float untouched = 42.0f;
  gasdevFill(&untouched, -3, &seed);
  EXPECT_EQ(untouched, 42.0f);
  EXPECT_EQ(seed, -5);
}

// The first call after loading initialises the generator whatever the seed. Each side runs in a
// child forked from a process that has not drawn yet (ctest runs every test in a process of its
// own) and sends its bits back through a pipe.
std::vector<std::uint32_t> firstCallsInChild(bool useFill) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    long seed = 5;
    std::vector<float> out(1001);
    if (useFill)
      gasdevFill(out.data(), 1001, &seed);
    else
      for (float &v : out) v = gasdev(&seed);
    const ssize_t written = write(channel[1], out.data(), out.size() * sizeof(float));
    std::_Exit(written == static_cast<ssize_t>(out.size() * sizeof(float)) ? 0 : 1);
  }
  close(channel[1]);
  std::vector<std::uint32_t> got(1001);
  const std::size_t wanted = got.size() * sizeof(float);
  char *target = reinterpret_cast<char *>(got.data());
  std::size_t received = 0;
  while (received < wanted) {
    const ssize_t n = read(channel[0], target + received, wanted - received);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(received, wanted);
  return got;
}

TEST(NoiseFillFirstCall, InitialisesLikeGasdev) {
  if (deviatesDrawn != 0) GTEST_SKIP() << "the generator was used before; run this test on its own";
  EXPECT_EQ(firstCallsInChild(true), firstCallsInChild(false));
}

}  // namespace
