// The fast simulation mode: the counter-based deviates (bulk against the literal definition,
// their distribution, their dependence on the key), the separable passes (against a literal
// triple sum, and the smoothed field's variance against the exact kernel's), and whole loops of
// iterations (the same tallies and log for 1, 2 and all threads and for every instruction set;
// a seed repeats its fields and another seed changes them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CandidateThreshold.h"
#include "ClusterLabelling.h"
#include "CounterNoise.h"
#include "FastSimulation.h"
#include "HostTable.h"
#include "Orvalis.h"
#include "RunPhases.h"
#include "RunState.h"
#include "SeparableFieldKernels.h"
#include "SimulationPaths.h"
#include "SmoothingDispatch.h"
#include "SmoothingKernel.h"
#include "StandInHost.h"
#include "support/PreparedSimulation.h"
#include "ThresholdAdjustment.h"
#include "nrutil.h"
#include "probability.h"

namespace {

std::uint32_t bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

class EveryIsa : public ::testing::TestWithParam<SmoothingIsa> {
 protected:
  void SetUp() override {
    if (GetParam() > bestSmoothingIsa())
      GTEST_SKIP() << "this processor lacks " << smoothingIsaName(GetParam()) << "; its body is not exercised here";
  }
  const SeparableFieldKernels &kernels() const { return separableFieldKernelsFor(GetParam()); }
};

std::string isaName(const ::testing::TestParamInfo<SmoothingIsa> &info) { return smoothingIsaName(info.param); }

// --- Deviates -----------------------------------------------------------------------------------

TEST_P(EveryIsa, BulkDeviatesAreTheLiteralOnes) {
  struct Row {
    const char *what;
    std::uint64_t first;
    long count;
  };
  const Row rows[] = {
      {"one voxel", 0, 1},
      {"inside one block", 1, 2},
      {"across blocks from an odd voxel", 3, 5},
      {"one whole batch", 0, 1024},
      {"batches and a partial block at both ends", 1021, 3001},
      {"far into a large box", (1ULL << 33) + 2, 77},
      {"a million voxels from mid-block: every path of the vector forms", 6, 1 << 20},
  };
  const CounterNoiseKey key{0x123456789ULL, 17, 2};
  for (const Row &r : rows) {
    std::vector<float> bulk(static_cast<std::size_t>(r.count) + 1, -99.0f);
    kernels().fillNormals(key, r.first, r.count, bulk.data());
    for (long k = 0; k < r.count; k++)
      ASSERT_EQ(bitsOf(bulk[static_cast<std::size_t>(k)]), bitsOf(counterNormal(key, r.first + k)))
          << r.what << ", voxel " << r.first + k;
    EXPECT_EQ(bulk.back(), -99.0f) << r.what << ": written beyond the count";
  }
}

TEST(CounterNoise, DeviatesAreStandardNormal) {
  // 2^20 deviates: each bound is 5 standard errors of its estimate.
  const long n = 1L << 20;
  std::vector<float> d(static_cast<std::size_t>(n));
  counterNormalsFill(CounterNoiseKey{1, 1, 0}, 0, n, d.data());
  double sum = 0, squares = 0, lag = 0;
  long beyond196 = 0, beyond3 = 0;
  for (long k = 0; k < n; k++) {
    const double v = d[static_cast<std::size_t>(k)];
    sum += v;
    squares += v * v;
    if (k > 0) lag += v * d[static_cast<std::size_t>(k - 1)];
    beyond196 += std::fabs(v) > 1.959964;
    beyond3 += std::fabs(v) > 3.0;
  }
  const double mean = sum / n, variance = squares / n - mean * mean;
  EXPECT_LT(std::fabs(mean), 5.0 / std::sqrt(n));
  EXPECT_LT(std::fabs(variance - 1.0), 5.0 * std::sqrt(2.0 / n));
  EXPECT_LT(std::fabs(lag / n), 5.0 / std::sqrt(n)) << "neighbouring voxels correlate";
  const double p196 = 0.05, p3 = 0.0026998;
  EXPECT_LT(std::fabs(static_cast<double>(beyond196) / n - p196), 5.0 * std::sqrt(p196 * (1 - p196) / n));
  EXPECT_LT(std::fabs(static_cast<double>(beyond3) / n - p3), 5.0 * std::sqrt(p3 * (1 - p3) / n));
}

TEST(CounterNoise, EveryPartOfTheKeyChangesTheDeviates) {
  const CounterNoiseKey base{1, 1, 0};
  const struct {
    const char *what;
    CounterNoiseKey key;
    bool same;
  } rows[] = {
      {"the same key", base, true},
      {"another seed", {2, 1, 0}, false},
      {"a seed beyond 32 bits", {1ULL | (1ULL << 40), 1, 0}, false},
      {"the next iteration", {1, 2, 0}, false},
      {"the next run of the seed", {1, 1, 1}, false},
  };
  constexpr long kCount = 64;
  std::vector<float> reference(kCount), other(kCount);
  counterNormalsFill(base, 0, kCount, reference.data());
  for (const auto &r : rows) {
    counterNormalsFill(r.key, 0, kCount, other.data());
    int equal = 0;
    for (long k = 0; k < kCount; k++)
      equal += bitsOf(other[static_cast<std::size_t>(k)]) == bitsOf(reference[static_cast<std::size_t>(k)]);
    EXPECT_EQ(equal, r.same ? kCount : 0) << r.what;
  }
}

// --- Separable passes ---------------------------------------------------------------------------

std::vector<float> gaussianWeights(float fwhm, int *radius) {
  RunState s;
  s.fwhm = fwhm;
  s.kernel = gaussianKernel(s.fwhm);
  *radius = s.kernel.radius;
  std::vector<float> w = separableWeightsOf(s.kernel);
  releaseSimulationWork(s);
  return w;
}

TEST_P(EveryIsa, SeparablePassesAreTheLiteralTripleSum) {
  int R = 0;
  const std::vector<float> w = gaussianWeights(1.5f, &R);
  ASSERT_EQ(R, 3);
  const int dx = 13, dy = 11, dz = 9, px = dx + 2 * R, py = dy + 2 * R, pz = dz + 2 * R;
  SeparableFieldJob job{CounterNoiseKey{5, 3, 0}, w.data(), R, dx, dy, dz};
  std::vector<float> noise(static_cast<std::size_t>(px) * py * pz);
  for (std::size_t v = 0; v < noise.size(); v++) noise[v] = counterNormal(job.key, v);
  // Along x, then y, then z, each sum from tap 0 up, all in float.
  std::vector<float> alongX(static_cast<std::size_t>(dx) * py * pz), alongY(static_cast<std::size_t>(dx) * dy * pz);
  for (int z = 0; z < pz; z++)
    for (int y = 0; y < py; y++)
      for (int x = 0; x < dx; x++) {
        float v = w[0] * noise[x + px * (y + static_cast<std::size_t>(py) * z)];
        for (int a = 1; a <= 2 * R; a++) v = v + w[a] * noise[x + a + px * (y + static_cast<std::size_t>(py) * z)];
        alongX[x + dx * (y + static_cast<std::size_t>(py) * z)] = v;
      }
  for (int z = 0; z < pz; z++)
    for (int y = 0; y < dy; y++)
      for (int x = 0; x < dx; x++) {
        float v = w[0] * alongX[x + dx * (y + static_cast<std::size_t>(py) * z)];
        for (int b = 1; b <= 2 * R; b++) v = v + w[b] * alongX[x + dx * (y + b + static_cast<std::size_t>(py) * z)];
        alongY[x + dx * (y + static_cast<std::size_t>(dy) * z)] = v;
      }
  std::vector<float> expected(static_cast<std::size_t>(dx) * dy * dz);
  for (int z = 0; z < dz; z++)
    for (int y = 0; y < dy; y++)
      for (int x = 0; x < dx; x++) {
        float v = w[0] * alongY[x + dx * (y + static_cast<std::size_t>(dy) * z)];
        for (int c = 1; c <= 2 * R; c++) v = v + w[c] * alongY[x + dx * (y + static_cast<std::size_t>(dy) * (z + c))];
        expected[x + dx * (y + static_cast<std::size_t>(dy) * z)] = v;
      }

  std::vector<float> work(static_cast<std::size_t>(separableWorkFloats(job)));
  std::vector<float> whole(expected.size(), -1.0f), slabs(expected.size(), -1.0f);
  double sumLanes[kSumLanes] = {};
  kernels().smoothPlanes(job, work.data(), 0, dz, whole.data(), sumLanes);
  // The same planes made in three slabs of one field.
  for (int z0 : {0, 4, 7})
    kernels().smoothPlanes(job, work.data(), z0, z0 == 0 ? 4 : (z0 == 4 ? 7 : dz), slabs.data(), nullptr);
  for (std::size_t k = 0; k < expected.size(); k++) {
    ASSERT_EQ(bitsOf(whole[k]), bitsOf(expected[k])) << "voxel " << k;
    ASSERT_EQ(bitsOf(slabs[k]), bitsOf(expected[k])) << "voxel " << k << " made in slabs";
  }
  // The sum taken plane by plane (143 entries a plane: lanes start mid-way) is meanVariance's.
  double mean = 0.0, variance = 0.0;
  kernels().meanVariance(expected.data(), static_cast<long>(expected.size()), &mean, &variance);
  EXPECT_EQ(meanOfSumLanes(sumLanes, static_cast<long>(expected.size())), mean);
  EXPECT_EQ(kernels().varianceAbout(expected.data(), static_cast<long>(expected.size()), mean), variance);
}

// The rooms the gathering passes are given: the whole field's, exactly the qualifying entries',
// one short of them, and none. Sentinels past the room must stay as they are.
struct Room {
  const char *what;
  long size;
  bool fits;
};
std::vector<Room> roomsFor(long n, long qualifying) {
  return {{"room for the whole field", n, true},
          {"room for exactly the entries", qualifying, true},
          {"room one short", qualifying - 1, false},
          {"no room", 0, qualifying == 0}};
}
constexpr float kSentinel = -7.0f;
constexpr int kSentinelIndex = -7;
constexpr long kSentinels = 20;  // past the room, more than a gathering group of 16

// A gathering pass's arrays: the room, then sentinels.
struct GatheredArrays {
  explicit GatheredArrays(const Room &room)
      : values(static_cast<std::size_t>(room.size + kSentinels), kSentinel),
        indices(static_cast<std::size_t>(room.size + kSentinels), kSentinelIndex) {}
  std::vector<float> values;
  std::vector<int> indices;
};

// What a pass left in its arrays against the entries that qualify: nothing past the room; -1
// where they do not fit, else all of them, bit for bit, in ascending order.
void expectGathered(const Room &room, long found, const GatheredArrays &gathered,
                    const std::vector<float> &expectedValues, const std::vector<int> &expectedIndices,
                    const std::string &where) {
  for (std::size_t k = static_cast<std::size_t>(room.size); k < gathered.values.size(); k++) {
    ASSERT_EQ(gathered.values[k], kSentinel) << where << ": written past the room";
    ASSERT_EQ(gathered.indices[k], kSentinelIndex) << where << ": written past the room";
  }
  if (!room.fits) {
    EXPECT_EQ(found, -1) << where;
    return;
  }
  ASSERT_EQ(found, static_cast<long>(expectedValues.size())) << where;
  const std::vector<int> indices(gathered.indices.begin(), gathered.indices.begin() + found);
  EXPECT_EQ(indices, expectedIndices) << where;
  for (long k = 0; k < found; k++)
    ASSERT_EQ(bitsOf(gathered.values[static_cast<std::size_t>(k)]), bitsOf(expectedValues[static_cast<std::size_t>(k)]))
        << where;
}

// The gathered candidates are the entries of the standardised field at or above the floor, bit
// for bit, in ascending order: with and without a mask, NaN among the entries, vector tails; with
// too little room, -1 and nothing written past it.
TEST_P(EveryIsa, CandidatesAreTheStandardisedEntriesAtOrAboveTheFloor) {
  for (const long n : {5L, 8L, 1003L, 4096L}) {
    std::vector<float> field(static_cast<std::size_t>(n));
    counterNormalsFill(CounterNoiseKey{9, 2, 0}, 0, n, field.data());
    for (long k = 0; k < n; k += 97) field[static_cast<std::size_t>(k)] = NAN;
    std::vector<unsigned char> mask(static_cast<std::size_t>(n));
    for (long k = 0; k < n; k++) mask[static_cast<std::size_t>(k)] = (k / 3) % 2;
    const unsigned char *masks[] = {nullptr, mask.data()};
    for (const unsigned char *m : masks) {
      const float mean = 0.0625f, sd = 0.75f, floor = 1.5f;
      std::vector<float> standardised = field;
      kernels().standardise(standardised.data(), n, mean, sd, m);
      std::vector<float> expectedValues;
      std::vector<int> expectedIndices;
      for (long k = 0; k < n; k++)
        if (standardised[static_cast<std::size_t>(k)] >= floor) {
          expectedValues.push_back(standardised[static_cast<std::size_t>(k)]);
          expectedIndices.push_back(static_cast<int>(k));
        }
      ASSERT_FALSE(expectedValues.empty());
      const long qualifying = static_cast<long>(expectedValues.size());
      for (const Room &room : roomsFor(n, qualifying)) {
        const std::string where = std::to_string(n) + (m ? " masked, " : ", ") + room.what;
        GatheredArrays gathered(room);
        const std::vector<float> before = field;
        const long found = kernels().standardisedCandidates(field.data(), n, mean, sd, m, floor, gathered.values.data(),
                                                            gathered.indices.data(), room.size);
        EXPECT_EQ(std::memcmp(before.data(), field.data(), sizeof(float) * static_cast<std::size_t>(n)), 0)
            << "the field is left as it is";
        expectGathered(room, found, gathered, expectedValues, expectedIndices, where);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The variance's pass gives varianceAbout's variance bit for bit, whatever its room, and gathers
// the entries whose centred value reaches the floor, as they are, in ascending order; with too
// little room, -1 and nothing written past it. Fields with runs of qualifying entries, so that
// the room runs out inside a group the pass would write whole, and in the tail.
TEST_P(EveryIsa, VariancePassGathersTheEntriesBeyondTheFloor) {
  for (const long n : {5L, 16L, 1003L, 4096L}) {
    std::vector<float> field(static_cast<std::size_t>(n));
    counterNormalsFill(CounterNoiseKey{4, 8, 1}, 0, n, field.data());
    for (long k = 40; k < n && k < 90; k++) field[static_cast<std::size_t>(k)] = 3.0f + 0.01f * static_cast<float>(k);
    const double mean = 0.03125;
    const float centre = 0.03125f, rawFloor = 1.75f;
    std::vector<float> expectedValues;
    std::vector<int> expectedIndices;
    for (long k = 0; k < n; k++)
      if (std::fabs(field[static_cast<std::size_t>(k)] - centre) >= rawFloor) {
        expectedValues.push_back(field[static_cast<std::size_t>(k)]);
        expectedIndices.push_back(static_cast<int>(k));
      }
    const long qualifying = static_cast<long>(expectedValues.size());
    const double expectedVariance = kernels().varianceAbout(field.data(), n, mean);
    for (const Room &room : roomsFor(n, qualifying)) {
      if (room.size < 0) continue;
      const std::string where = std::to_string(n) + ", " + room.what;
      GatheredArrays gathered(room);
      double variance = -1.0;
      const long found = kernels().varianceGathering(field.data(), n, mean, centre, rawFloor, &variance,
                                                     gathered.values.data(), gathered.indices.data(), room.size);
      EXPECT_EQ(variance, expectedVariance) << where;
      expectGathered(room, found, gathered, expectedValues, expectedIndices, where);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, EveryIsa, ::testing::Values(SmoothingIsa::kBaseline, SmoothingIsa::kAvx2), isaName);

TEST(SeparablePasses, SmoothedVarianceIsTheExactKernels) {
  // White noise of unit variance smoothed by weights k gives variance sum k^2: for the direct
  // sum sum (kernel / kernelSum)^2, for the passes (sum w^2)^3.
  for (float fwhm : {2.0f, 3.0f}) {
    RunState s;
    s.fwhm = fwhm;
    s.kernel = gaussianKernel(s.fwhm);
    const int R = s.kernel.radius, taps = 2 * R + 1;
    double exact = 0.0;
    for (int a = 0; a < taps; a++)
      for (int b = 0; b < taps; b++)
        for (int c = 0; c < taps; c++) {
          const double k = static_cast<double>(s.kernel.weights[a][b][c]) / s.kernel.sum;
          exact += k * k;
        }
    const std::vector<float> w = separableWeightsOf(s.kernel);
    releaseSimulationWork(s);
    double line = 0.0;
    for (float v : w) line += static_cast<double>(v) * v;
    const double separable = line * line * line;
    EXPECT_NEAR(separable / exact, 1.0, 1e-5) << "FWHM " << fwhm;

    // Measured over fields of 40^3: the mean of 8 field variances within 3%.
    const int n = 40;
    SeparableFieldJob job{CounterNoiseKey{9, 0, 0}, w.data(), R, n, n, n};
    std::vector<float> work(static_cast<std::size_t>(separableWorkFloats(job))),
        field(static_cast<std::size_t>(n) * n * n);
    const SeparableFieldKernels &k = separableFieldKernelsFor(bestSmoothingIsa());
    double meanVariance = 0.0;
    const int fields = 8;
    for (int i = 1; i <= fields; i++) {
      job.key.iteration = static_cast<std::uint32_t>(i);
      k.smoothPlanes(job, work.data(), 0, n, field.data(), nullptr);
      double m = 0, v = 0;
      k.meanVariance(field.data(), static_cast<long>(field.size()), &m, &v);
      meanVariance += v / fields;
    }
    EXPECT_NEAR(meanVariance / exact, 1.0, 0.03) << "FWHM " << fwhm;
  }
}

// --- Threshold from candidates ---------------------------------------------------------------

TEST(CandidateThreshold, SameThresholdAndCountAsTheWholeField) {
  const int n = 20000;
  std::vector<float> normal(n);
  counterNormalsFill(CounterNoiseKey{3, 1, 0}, 0, n, normal.data());
  for (float &v : normal) v = std::fabs(v);
  const float t001 = p_to_t(0.001f, 1000), t01 = p_to_t(0.01f, 1000);
  struct Row {
    const char *what;
    int expected;
    float t0;
    int zeros;  // leading entries set to 0, as outside a mask
    int nans;   // entries after those set to NaN
  };
  const Row rows[] = {
      {"p 0.001", 20, t001, 0, 0},
      {"p 0.01", 200, t01, 0, 0},
      {"most of the field masked", 20, t001, 15000, 0},
      {"not a number among the entries", 200, t01, 0, 50},
      {"the count reached only far below t0", 5000, t001, 0, 0},
      {"more expected than entries", n + 1, t001, 0, 0},
      {"nothing expected", 0, t001, 0, 0},
      {"a floor not above 0", 20, 0.3f, 0, 0},
      {"t0 where a step changes nothing", 20, 40000.0f, 0, 0},
      {"t0 at infinity", 20, INFINITY, 0, 0},
  };
  std::vector<float> candidates(n);
  for (const Row &r : rows) {
    std::vector<float> field = normal;
    for (int k = 0; k < r.zeros; k++) field[static_cast<std::size_t>(k)] = 0.0f;
    for (int k = r.zeros; k < r.zeros + r.nans; k++) field[static_cast<std::size_t>(k)] = NAN;
    int wholeCount = -1, count = -2;
    const float whole = adjustThreshold(field.data(), n, r.t0, r.expected, &wholeCount);
    const float t =
        adjustThresholdFromCandidates(adjustThreshold, field.data(), n, r.t0, r.expected, candidates.data(), &count);
    EXPECT_EQ(bitsOf(t), bitsOf(whole)) << r.what;
    EXPECT_EQ(count, wholeCount) << r.what;
  }
}

// --- Whole loops --------------------------------------------------------------------------------

struct LoopCase {
  const char *name;
  int extent;
  float fwhm;
  bool mask;
};

void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

struct LoopResult {
  std::vector<std::vector<int>> tallies;  // per iteration: maxClusterSize, then sizes 1..kMaxClusterSize
  std::vector<std::string> log;
};

LoopResult runLoop(const LoopCase &c, std::uint64_t seed, std::uint32_t stream, int workers, const char *isa) {
  if (isa != nullptr) setenv(kSmoothingIsaVariable, isa, 1);
  const int iterations = 24;
  PreparedSimulation prepared(c.extent, c.fwhm, 0.01f, iterations);
  RunState &s = prepared.s;
  const std::size_t banner = standin::logLines().size();
  std::vector<unsigned char> mask(static_cast<std::size_t>(s.voxelCount), 0);
  for (int k = 0; k < s.voxelCount; k++) mask[static_cast<std::size_t>(k)] = (k % c.extent) < c.extent / 2;
  if (c.mask) {
    s.useMask = 1;
    s.mask = mask.data();
    s.expectedFalsePositives = static_cast<int>(static_cast<float>(s.voxelCount / 2) * s.voxelP);
  }
  simulateIterationsFast(s, hostTable(), 1, iterations, FastNoiseStream{seed, stream}, workers);
  LoopResult r;
  for (int i = 1; i <= iterations; i++) {
    std::vector<int> row{s.maxClusterSize[i]};
    row.insert(row.end(), s.sizeTally[i] + 1, s.sizeTally[i] + 1 + kMaxClusterSize);
    r.tallies.push_back(row);
  }
  r.log = standin::logLines();
  r.log.erase(r.log.begin(), r.log.begin() + static_cast<long>(banner));
  unsetenv(kSmoothingIsaVariable);
  return r;
}

class FastLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(FastLoop, ResultsDependOnTheSeedAloneNotOnThreadsOrInstructionSet) {
  const LoopCase &c = GetParam();
  const LoopResult one = runLoop(c, 7, 0, 1, nullptr);
  ASSERT_EQ(one.log.size(), 24u);
  EXPECT_EQ(one.log[0].rfind("Orvalis> Iteration: 1   Variance: ", 0), 0u) << one.log[0];
  EXPECT_EQ(one.log[23].rfind("Orvalis> Iteration: 24   Variance: ", 0), 0u) << one.log[23];
  int clustered = 0;
  for (const auto &row : one.tallies) clustered += row[0] > 0;
  EXPECT_EQ(clustered, 24) << "every field has clusters at p 0.01";

  const int all = static_cast<int>(std::thread::hardware_concurrency());
  const struct {
    const char *what;
    int workers;
    const char *isa;
  } sides[] = {{"2 threads", 2, nullptr}, {"all threads", all, nullptr}, {"baseline instructions", all, "baseline"}};
  for (const auto &side : sides) {
    const LoopResult other = runLoop(c, 7, 0, side.workers, side.isa);
    EXPECT_EQ(other.tallies, one.tallies) << side.what;
    EXPECT_EQ(other.log, one.log) << side.what;
  }
  EXPECT_EQ(runLoop(c, 7, 0, all, nullptr).tallies, one.tallies) << "the same seed repeats its fields";
  EXPECT_NE(runLoop(c, 8, 0, all, nullptr).log, one.log) << "another seed";
  EXPECT_NE(runLoop(c, 7, 1, all, nullptr).log, one.log) << "the next run of the seed";
}

INSTANTIATE_TEST_SUITE_P(Maps, FastLoop,
                         ::testing::Values(LoopCase{"Fwhm2", 24, 2.0f, false}, LoopCase{"Fwhm3Masked", 21, 3.0f, true},
                                           LoopCase{"Unsmoothed", 16, 0.0f, false}),
                         [](const ::testing::TestParamInfo<LoopCase> &info) { return std::string(info.param.name); });

// --- The loop against its steps taken the plain way ----------------------------------------------

// Each field of the loop (the same smoothing, proven above) standardised whole, masked,
// thresholded over the whole field and labelled by nclu3D: the loop's shortcuts (the first sum
// taken while smoothing, the candidates gathered in the variance's pass, the labelling of the
// voxels above the threshold alone) must give the very tallies and log lines.
TEST(FastLoopSteps, TalliesAndLogAreThoseOfTheWholeFieldSteps) {
  struct Case {
    const char *what;
    int extent;
    float fwhm;
    float p;
    int maskTop;          // 0: no mask; else mask bytes cycling through 0..maskTop
    float expectedShare;  // expected count over the voxels inside; 0: the voxel p
    long room = 0;        // candidates a thread's buffers hold; 0: the loop's own room
  };
  const Case cases[] = {
      {"p 0.001, no mask", 20, 2.0f, 0.001f, 0, 0.0f},
      {"p 0.01, mask of 0 and 1", 19, 2.0f, 0.01f, 1, 0.0f},
      {"mask bytes up to 3", 18, 1.5f, 0.01f, 3, 0.0f},
      // p 0.01: t0 2.576, the candidates' floor 2.076; 3.35% of a normal field lies beyond 2.126.
      {"thresholds just above the candidates' floor, or below it", 22, 2.0f, 0.01f, 0, 0.0335f},
      {"the same with mask bytes up to 2", 22, 2.0f, 0.01f, 2, 0.0335f},
      {"a tiny, strongly smoothed map, whose sd falls below the gathering's bound", 3, 5.0f, 0.1f, 0, 0.0f},
      {"a p whose candidates' floor is not above 0", 12, 2.0f, 0.7f, 0, 0.0f},
      {"unsmoothed", 10, 0.0f, 0.01f, 0, 0.0f},
      // p 0.01 at 20^3: 350 to 400 entries reach the variance pass's floor, 280 to 330 the
      // candidates' (with the mask, about half as many): the room runs out in the one pass, the
      // other, or both.
      {"room for fewer than the variance's pass gathers, for all the candidates", 20, 2.0f, 0.01f, 0, 0.0f, 360},
      {"the same with a mask", 20, 2.0f, 0.01f, 1, 0.0f, 200},
      {"candidates beyond the room: the whole field decides", 20, 2.0f, 0.01f, 0, 0.0f, 150},
  };
  const std::uint64_t seed = 11;
  const int iterations = 12;
  for (const Case &c : cases) {
    PreparedSimulation prepared(c.extent, c.fwhm, c.p, iterations);
    RunState &s = prepared.s;
    const std::size_t banner = standin::logLines().size();
    prepared.useCyclingMask(c.maskTop, c.expectedShare);
    simulateIterationsFast(s, hostTable(), 1, iterations, FastNoiseStream{seed, 0}, 2, c.room);
    std::vector<std::string> log = standin::logLines();
    log.erase(log.begin(), log.begin() + static_cast<long>(banner));
    ASSERT_EQ(log.size(), static_cast<std::size_t>(iterations)) << c.what;

    const std::vector<float> w = s.fwhm > 0.0f ? separableWeightsOf(s.kernel) : std::vector<float>{1.0f};
    const SeparableFieldKernels &k = separableFieldKernelsFor(bestSmoothingIsa());
    const float t0 = p_to_t(s.voxelP, 1000);
    const long n = s.voxelCount;
    std::vector<float> field(static_cast<std::size_t>(n));
    std::vector<int> sizes(static_cast<std::size_t>(n));
    for (int i = 1; i <= iterations; i++) {
      SeparableFieldJob job{CounterNoiseKey{seed, static_cast<std::uint32_t>(i), 0},
                            w.data(),
                            s.kernel.radius,
                            c.extent,
                            c.extent,
                            c.extent};
      std::vector<float> work(static_cast<std::size_t>(separableWorkFloats(job)));
      k.smoothPlanes(job, work.data(), 0, c.extent, field.data(), nullptr);
      double mean = 0.0, variance = 0.0;
      k.meanVariance(field.data(), n, &mean, &variance);
      k.standardise(field.data(), n, static_cast<float>(mean), static_cast<float>(std::sqrt(variance)), s.mask);
      int passing = 0;
      const float t = adjustThreshold(field.data(), s.voxelCount, t0, s.expectedFalsePositives, &passing);
      nclu3D(field.data(), s.voxelCoords.get(), s.voxelCount, t, 1, sizes.data());
      std::vector<int> tally(kMaxClusterSize + 1, 0);
      int largest = 0;
      for (int size : sizes) {
        if (size < 1 || size > kMaxClusterSize) continue;
        tally[static_cast<std::size_t>(size)]++;
        largest = size > largest ? size : largest;
      }
      for (int size = 1; size <= kMaxClusterSize; size++)
        ASSERT_EQ(s.sizeTally[i][size], tally[static_cast<std::size_t>(size)]) << c.what << ", iteration " << i;
      EXPECT_EQ(s.maxClusterSize[i], largest) << c.what << ", iteration " << i;
      char line[200];
      std::snprintf(line, sizeof line, "Orvalis> Iteration: %i   Variance: %f   Act. Voxels: %i   Max Cluster size: %i",
                    i, static_cast<float>(variance), passing, largest);
      EXPECT_EQ(log[static_cast<std::size_t>(i - 1)], line) << c.what;
    }
  }
}

TEST(SimulationMode, ReadFromTheEnvironment) {
  const struct {
    const char *value;  // null: unset
    SimulationMode mode;
  } rows[] = {{nullptr, SimulationMode::kExact},
              {"exact", SimulationMode::kExact},
              {"fast", SimulationMode::kFast},
              {"FAST", SimulationMode::kExact},
              {"", SimulationMode::kExact}};
  for (const auto &r : rows) {
    if (r.value)
      setenv(kSimulationModeVariable, r.value, 1);
    else
      unsetenv(kSimulationModeVariable);
    EXPECT_EQ(simulationModeFromEnvironment(), r.mode) << (r.value ? r.value : "unset");
  }
  unsetenv(kSimulationModeVariable);
}

}  // namespace
