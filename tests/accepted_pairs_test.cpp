// The pair stage's vector test and storing against storeAcceptedPairs: the same count, the same
// place to go on from, and the same centred uniforms and squared radii bit for bit, for blocks
// with pairs rejected at the unit circle and at the origin, uniforms at ran1's cap, pieces that
// start and end off a vector's width, and rooms that stop the storing inside a group of eight;
// and nothing written past the room.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "AcceptedPairs.h"
#include "SmoothingDispatch.h"
#include "random_fill.h"

namespace {

// Table values of note: one that centres to exactly 0 (u = 1/2), ran1's largest (capped), the
// smallest, and two whose pair lands just inside and just outside the unit circle.
constexpr std::uint32_t kCentre = 1073741824u;
constexpr std::uint32_t kTop = 2147483646u;
constexpr std::uint32_t kBottom = 1u;

std::vector<std::uint32_t> drawsWithEdges(long pairs) {
  std::vector<std::uint32_t> outputs(static_cast<std::size_t>(2 * pairs));
  long seed = 17;
  float begun[4];
  UniformShuffle shuffle{};
  gasdevStreamBegin(begun, 4, &seed, &shuffle);
  shuffleUniforms(&shuffle, outputs.data(), 2 * pairs);
  const std::uint32_t edges[][2] = {{kCentre, kCentre}, {kTop, kCentre},    {kCentre, kTop},   {kBottom, kCentre},
                                    {kTop, kTop},       {kBottom, kBottom}, {kCentre, kBottom}};
  // Every 11th pair an edge, so that they fall on every lane of a group.
  for (long p = 0, e = 0; p < pairs; p += 11, e++) {
    outputs[static_cast<std::size_t>(2 * p)] = edges[e % 7][0];
    outputs[static_cast<std::size_t>(2 * p + 1)] = edges[e % 7][1];
  }
  return outputs;
}

std::vector<std::uint32_t> bitsOf(const float *values, long n) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(out.data(), values, sizeof(float) * static_cast<std::size_t>(n));
  return out;
}

struct PieceCase {
  long from, to, room;
};

void PrintTo(const PieceCase &c, std::ostream *os) { *os << "pairs " << c.from << ".." << c.to << ", room " << c.room; }

class AcceptedPairsAvx2 : public ::testing::TestWithParam<PieceCase> {};

TEST_P(AcceptedPairsAvx2, StoresWhatTheScalarFormStores) {
  if (bestSmoothingIsa() < SmoothingIsa::kAvx2)
    GTEST_SKIP() << "this processor lacks AVX2; the vector pair stage is not exercised here";
  const PieceCase &c = GetParam();
  const std::vector<std::uint32_t> outputs = drawsWithEdges(c.to + 8);
  constexpr float kUntouched = -7.0f;
  const long slack = 16;
  std::vector<float> valuesA(static_cast<std::size_t>(2 * (c.room + slack)), kUntouched), valuesB = valuesA;
  std::vector<float> radiusA(static_cast<std::size_t>(c.room + slack), kUntouched), radiusB = radiusA;
  long nextA = -1, nextB = -1;
  const long storedA = storeAcceptedPairs(outputs.data(), c.from, c.to, valuesA.data(), radiusA.data(), c.room, &nextA);
  const long storedB =
      storeAcceptedPairsAvx2(outputs.data(), c.from, c.to, valuesB.data(), radiusB.data(), c.room, &nextB);
  ASSERT_EQ(storedB, storedA);
  EXPECT_EQ(nextB, nextA);
  EXPECT_EQ(bitsOf(valuesB.data(), 2 * storedB), bitsOf(valuesA.data(), 2 * storedA));
  EXPECT_EQ(bitsOf(radiusB.data(), storedB), bitsOf(radiusA.data(), storedA));
  for (long k = 2 * c.room; k < static_cast<long>(valuesB.size()); k++) ASSERT_EQ(valuesB[k], kUntouched) << k;
  for (long k = c.room; k < static_cast<long>(radiusB.size()); k++) ASSERT_EQ(radiusB[k], kUntouched) << k;
}

INSTANTIATE_TEST_SUITE_P(Pieces, AcceptedPairsAvx2,
                         ::testing::Values(PieceCase{0, 8192, 8192},  // a whole block, room to spare
                                           PieceCase{3, 1001, 2000},  // off the width at both ends
                                           PieceCase{0, 5, 100},      // shorter than a group
                                           PieceCase{0, 8192, 1},     // the split pair's single draw
                                           PieceCase{0, 8192, 13},    // stops inside a group
                                           PieceCase{5, 8192, 3000},  // stops in the middle
                                           PieceCase{0, 4096, 3217},  // about what the pairs give
                                           PieceCase{100, 100, 50}));

TEST(AcceptedPairsChoice, BaselineIsTheScalarForm) {
  EXPECT_EQ(acceptedPairsStoreFor(SmoothingIsa::kBaseline), &storeAcceptedPairs);
  if (bestSmoothingIsa() >= SmoothingIsa::kAvx2) {
    EXPECT_EQ(acceptedPairsStoreFor(SmoothingIsa::kAvx2), &storeAcceptedPairsAvx2);
    EXPECT_EQ(acceptedPairsStoreFor(SmoothingIsa::kAvx512), &storeAcceptedPairsAvx2);
  }
}

}  // namespace
