// The simulation's noise stages against gasdev called in a row: every field's deviates (once its
// pairs are finished) bit for bit, and the generator left where the last field's draws end (the
// shuffler having drawn ahead), for field sizes odd and even, small and larger than the shuffler's
// blocks and its ring, with and without a deviate waiting in gasdev at the start; and a consumer
// that stops early ends both stages cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "NoiseRing.h"
#include "ThreadPool.h"
#include "random.h"
#include "random_fill.h"

namespace {

constexpr long kSeed = -29;
constexpr int kDrawsAfter = 5;

std::vector<std::uint32_t> bits(const std::vector<float> &values) {
  std::vector<std::uint32_t> out(values.size());
  std::memcpy(out.data(), values.data(), values.size() * sizeof(float));
  return out;
}

long deviatesDrawn = 0;  // by this process so far, for the parity of a waiting deviate

float draw(long *seed) {
  deviatesDrawn++;
  return gasdev(seed);
}

// The generator from kSeed with nothing waiting (a negative seed refills the table once no
// deviate waits), or with one waiting.
long startState(bool waiting) {
  long seed = kSeed;
  if (deviatesDrawn % 2 != 0) draw(&seed);
  seed = kSeed;
  draw(&seed);
  draw(&seed);
  if (waiting) draw(&seed);
  return seed;
}

struct RingCase {
  long perField;
  int fields;
  bool waiting;
};

void PrintTo(const RingCase &c, std::ostream *os) {
  *os << c.fields << " fields of " << c.perField << (c.waiting ? ", waiting" : "");
}

class NoiseRingStream : public ::testing::TestWithParam<RingCase> {};

TEST_P(NoiseRingStream, FieldsAreGasdevsStreamAndTheGeneratorEndsWithThem) {
  const RingCase &c = GetParam();
  long seed = startState(c.waiting);
  std::vector<float> expected;
  for (long k = 0; k < c.perField * c.fields + kDrawsAfter; k++) expected.push_back(draw(&seed));
  const long expectedSeed = seed;

  seed = startState(c.waiting);
  std::vector<float> got;
  BackgroundStage shuffler, pairStage;
  {
    NoiseRing ring(c.perField);
    ring.start(c.fields, seed, shuffler, pairStage);
    for (int f = 0; f < c.fields; f++) {
      DrawnField field = ring.acquire();
      gasdevFinishPairs(field.values, field.radius, field.pairs, 0, field.pairs.pairs);
      got.insert(got.end(), field.values, field.values + c.perField);
      ring.release();
    }
    seed = ring.finish();
  }
  deviatesDrawn += c.perField * c.fields;
  for (int k = 0; k < kDrawsAfter; k++) got.push_back(draw(&seed));
  EXPECT_EQ(bits(got), bits(expected));
  EXPECT_EQ(seed, expectedSeed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NoiseRingStream,
                         ::testing::Values(RingCase{1, 7, false}, RingCase{1, 4, true}, RingCase{2, 5, false},
                                           RingCase{3, 5, true}, RingCase{7, 9, false}, RingCase{7, 9, true},
                                           RingCase{2049, 6, false}, RingCase{5001, 5, true},
                                           RingCase{24 * 22 * 21, 4, false},
                                           // Fields of many blocks, the shuffler held back by its ring.
                                           RingCase{150001, 4, true}, RingCase{2 * NoiseRing::kBlockPairs, 3, false},
                                           // A field large enough to have fewer slots.
                                           RingCase{kLargeFieldDeviates + 3, 3, true}));

void stopEarlyAndExit() {
  BackgroundStage shuffler, pairStage;
  const long seed = startState(false);
  {
    NoiseRing ring(3001);
    ring.start(50, seed, shuffler, pairStage);
    const DrawnField field = ring.acquire();
    if (field.values == nullptr) std::exit(2);
    ring.release();
  }  // the destructor lets the stages go
  shuffler.wait();
  pairStage.wait();
  std::exit(0);
}

// In a child process, so that the generator this process tests with is left alone.
TEST(NoiseRingEnd, ConsumerStoppingEarlyEndsTheProducer) {
  EXPECT_EXIT(stopEarlyAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
