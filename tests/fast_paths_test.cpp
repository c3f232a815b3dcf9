// The fast smoothing, labelling, threshold adjustment, standardising scale and field finishing
// against their literal references: every result must be bit for bit the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ClusterLabelling.h"
#include "FieldScaling.h"
#include "HostTable.h"
#include "SimulationLoop.h"
#include "Smoothing.h"
#include "SmoothingDispatch.h"
#include "ThresholdAdjustment.h"
#include "nrutil.h"
#include "random.h"
#include "support/InstructionSets.h"
#include "support/PreparedSimulation.h"
#include "support/RandomFields.h"
#include "support/TestArrays.h"

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kFwhmToSigma = 2.35482f;
constexpr float kRadiusInSigmas = 5.0f;

std::uint32_t bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// ---------------------------------------------------------------------------------------------
// Smoothing

using Kernel = SmoothingKernel;

int radiusOf(float fwhm) { return static_cast<int>(kRadiusInSigmas * (fwhm / kFwhmToSigma)); }

using testsupport::Volume;

enum class NoiseKind { kGaussian, kSpecialValues, kRangeEdges };
enum class Start { kZero, kNegativeZero, kValues };

struct SmoothingCase {
  const char *name;
  int dimX, dimY, dimZ;
  float fwhm;        // Gaussian kernel of the run; 0 means the custom kernel below
  int customRadius;  // radius of a custom kernel of equal weights 1 and sum 3 (not a power of two)
  NoiseKind noise;
  Start start;
};

void PrintTo(const SmoothingCase &c, std::ostream *os) { *os << c.name; }

void fillNoise(Volume &noise, NoiseKind kind, long seed) {
  float *flat = noise.flat();
  testsupport::fillGasdev(flat, noise.count(), seed);
  if (kind == NoiseKind::kSpecialValues) {
    // Values whose products leave the range of the corrected reciprocal: their rows divide.
    const float planted[] = {0.0f, -0.0f, 1e-30f, -3e-25f, 1e-41f, 2e35f, -kInf, kNan, 6e-8f, 3e-9f};
    std::mt19937 pick(static_cast<unsigned>(seed));
    for (float v : planted) flat[pick() % noise.count()] = v;
  } else if (kind == NoiseKind::kRangeEdges) {
    // Magnitudes across the whole proven range, both ends included, both signs.
    std::mt19937 pick(static_cast<unsigned>(seed));
    std::uniform_int_distribution<int> exponent(-79, 125);
    for (long k = 0; k < noise.count(); k++)
      flat[k] = std::ldexp(flat[k] == 0.0f ? 1.0f : std::fabs(flat[k]) / 4.0f + 1.0f, exponent(pick)) *
                (pick() % 2 ? 1.0f : -1.0f);
    flat[0] = kReciprocalMinMagnitude;
    flat[1] = -kReciprocalMinMagnitude;
    flat[2] = std::nextafter(kReciprocalMaxMagnitude, 0.0f);
    flat[3] = -std::nextafter(kReciprocalMaxMagnitude, 0.0f);
  }
}

void fillStart(Volume &v, Start start) {
  std::mt19937 pick(11);
  std::normal_distribution<float> normal;
  float *flat = v.flat();
  for (long k = 0; k < v.count(); k++)
    flat[k] = start == Start::kZero ? 0.0f : start == Start::kNegativeZero ? -0.0f : normal(pick);
}

// One field case on one instruction set; sets this processor lacks are skipped with the reason.
class SmoothingEquivalence : public ::testing::TestWithParam<std::tuple<SmoothingCase, SmoothingIsa>> {};

TEST_P(SmoothingEquivalence, EveryWorkerCountGivesTheReferenceBits) {
  const SmoothingCase &c = std::get<0>(GetParam());
  const SmoothingIsa isa = std::get<1>(GetParam());
  const std::string missing = testsupport::missingIsaReason(isa);
  if (!missing.empty()) GTEST_SKIP() << missing;
  const int r = c.fwhm > 0.0f ? radiusOf(c.fwhm) : c.customRadius;
  Kernel kernel(r);
  if (c.fwhm > 0.0f) {
    kernel = gaussianKernel(c.fwhm);
    ASSERT_EQ(kernel.radius, r);
  } else {
    for (int a = 0; a <= 2 * r; a++)
      for (int b = 0; b <= 2 * r; b++)
        for (int l = 0; l <= 2 * r; l++) kernel.weights[a][b][l] = 1.0f;
    kernel.sum = 3.0f;
  }
  Volume noise(c.dimX + 2 * r, c.dimY + 2 * r, c.dimZ + 2 * r);
  fillNoise(noise, c.noise, 17 + c.dimX * 31 + c.dimZ);

  Volume expected(c.dimX, c.dimY, c.dimZ);
  fillStart(expected, c.start);
  smoothFieldReference(FieldView{expected.data(), noise.data(), c.dimX, c.dimY, c.dimZ}, kernel);

  Volume got(c.dimX, c.dimY, c.dimZ);
  for (int workers : {1, 3, 16})
    for (bool reciprocal : {true, false}) {
      fillStart(got, c.start);
      const SmoothingOptions options{isa, workers, reciprocal, 1};
      smoothFieldWith(options, FieldView{got.data(), noise.data(), c.dimX, c.dimY, c.dimZ}, kernel);
      long mismatches = 0, first = -1;
      for (long k = 0; k < got.count(); k++)
        if (bitsOf(got.flat()[k]) != bitsOf(expected.flat()[k])) {
          if (first < 0) first = k;
          mismatches++;
        }
      EXPECT_EQ(mismatches, 0) << smoothingIsaName(isa) << ", " << workers << " workers, reciprocal " << reciprocal
                               << ", first at flat " << first;
    }
}

// The same fields stored flat with x fastest, as the simulation keeps them: the same terms in the
// same order per voxel give the reference's bits, whatever the layout.
TEST_P(SmoothingEquivalence, FlatLayoutGivesTheReferenceBits) {
  const SmoothingCase &c = std::get<0>(GetParam());
  const SmoothingIsa isa = std::get<1>(GetParam());
  const std::string missing = testsupport::missingIsaReason(isa);
  if (!missing.empty()) GTEST_SKIP() << missing;
  const int r = c.fwhm > 0.0f ? radiusOf(c.fwhm) : c.customRadius;
  Kernel kernel(r);
  if (c.fwhm > 0.0f) {
    kernel = gaussianKernel(c.fwhm);
  } else {
    for (long k = 0; k < static_cast<long>(kernel.width()) * kernel.width() * kernel.width(); k++)
      kernel.weights[0][0][k] = 1.0f;
    kernel.sum = 3.0f;
  }
  const int px = c.dimX + 2 * r, py = c.dimY + 2 * r, pz = c.dimZ + 2 * r;
  Volume noise(px, py, pz);
  fillNoise(noise, c.noise, 17 + c.dimX * 31 + c.dimZ);
  Volume expected(c.dimX, c.dimY, c.dimZ);
  fillStart(expected, Start::kZero);
  smoothFieldReference(FieldView{expected.data(), noise.data(), c.dimX, c.dimY, c.dimZ}, kernel);

  std::vector<float> flatNoise(static_cast<std::size_t>(noise.count()));
  for (int z = 0; z < pz; z++)
    for (int y = 0; y < py; y++)
      for (int x = 0; x < px; x++)
        flatNoise[x + static_cast<std::size_t>(px) * (y + static_cast<std::size_t>(py) * z)] = noise.data()[x][y][z];
  std::vector<float> got(static_cast<std::size_t>(expected.count()));
  for (int workers : {1, 3, 16})
    for (bool reciprocal : {true, false}) {
      std::fill(got.begin(), got.end(), 7.0f);  // written, not added to
      const SmoothingOptions options{isa, workers, reciprocal, 1};
      smoothFlatFieldWith(options, FlatFieldView{got.data(), flatNoise.data(), c.dimX, c.dimY, c.dimZ}, kernel);
      long mismatches = 0, first = -1;
      for (int z = 0; z < c.dimZ; z++)
        for (int y = 0; y < c.dimY; y++)
          for (int x = 0; x < c.dimX; x++) {
            const long k = x + static_cast<long>(c.dimX) * (y + static_cast<long>(c.dimY) * z);
            if (bitsOf(got[static_cast<std::size_t>(k)]) != bitsOf(expected.data()[x][y][z])) {
              if (first < 0) first = k;
              mismatches++;
            }
          }
      EXPECT_EQ(mismatches, 0) << smoothingIsaName(isa) << ", " << workers << " workers, reciprocal " << reciprocal
                               << ", first at flat " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, SmoothingEquivalence,
    ::testing::Combine(
        ::testing::Values(
            SmoothingCase{"RadiusZero", 16, 16, 16, 0.47f, 0, NoiseKind::kGaussian, Start::kZero},
            SmoothingCase{"RadiusOneOddExtents", 7, 5, 3, 0.48f, 0, NoiseKind::kGaussian, Start::kZero},
            SmoothingCase{"RadiusTwoLongRows", 5, 4, 133, 1.0f, 0, NoiseKind::kGaussian, Start::kZero},
            SmoothingCase{"RadiusFour", 24, 20, 64, 2.0f, 0, NoiseKind::kGaussian, Start::kZero},
            SmoothingCase{"RadiusFourOddExtents", 9, 7, 37, 2.0f, 0, NoiseKind::kGaussian, Start::kZero},
            SmoothingCase{"RadiusFourOneDeep", 3, 4, 1, 2.0f, 0, NoiseKind::kGaussian, Start::kZero},
            SmoothingCase{"RadiusSix", 6, 5, 21, 3.0f, 0, NoiseKind::kGaussian, Start::kZero},
            // Rows along x long enough for whole blocks of four vectors in the flat layout.
            SmoothingCase{"RadiusThreeWideRows", 75, 4, 5, 1.5f, 0, NoiseKind::kGaussian, Start::kZero},
            SmoothingCase{"SpecialNoiseValues", 10, 9, 29, 2.0f, 0, NoiseKind::kSpecialValues, Start::kZero},
            SmoothingCase{"NegativeZeroStart", 6, 6, 19, 2.0f, 0, NoiseKind::kGaussian, Start::kNegativeZero},
            SmoothingCase{"NonZeroStart", 5, 6, 23, 1.0f, 0, NoiseKind::kGaussian, Start::kValues},
            SmoothingCase{"ProvenRangeEdges", 6, 5, 45, 0.0f, 1, NoiseKind::kRangeEdges, Start::kZero}),
        ::testing::ValuesIn(testsupport::kAllSmoothingIsas)),
    [](const ::testing::TestParamInfo<std::tuple<SmoothingCase, SmoothingIsa>> &info) {
      return std::string(std::get<0>(info.param).name) + "_" + smoothingIsaName(std::get<1>(info.param));
    });

// The runs above must really take the fast division where this machine allows it.
TEST(SmoothingPlan, DivisionChosenPerKernelAndOptions) {
  Kernel one = gaussianKernel(0.47f);
  Kernel four = gaussianKernel(2.0f);
  ASSERT_EQ(one.radius, 0);
  ASSERT_EQ(four.radius, 4);
  const SmoothingIsa best = bestSmoothingIsa();
  EXPECT_EQ(one.sum, 1.0f);
  EXPECT_EQ(plannedTermDivision({best, 1, true}, one), TermDivision::kPowerOfTwo);
  EXPECT_EQ(plannedTermDivision({best, 1, false}, one), TermDivision::kDivide);
  EXPECT_EQ(plannedTermDivision({SmoothingIsa::kBaseline, 1, true}, four), TermDivision::kDivide);
  if (best >= SmoothingIsa::kAvx2) {
    EXPECT_EQ(plannedTermDivision({best, 1, true}, four), TermDivision::kCorrectedReciprocal);
  }
  const float weight = four.weights[0][0][0];
  four.weights[0][0][0] = 0.0f;  // a zero weight gives products no range test can bound
  EXPECT_EQ(plannedTermDivision({best, 1, true}, four), TermDivision::kDivide);
  four.weights[0][0][0] = weight;
}

// Each set with fused multiply-add proves the verdicts on its own; sets the processor lacks are
// skipped with the reason.
class CorrectedReciprocal : public ::testing::TestWithParam<SmoothingIsa> {};

TEST_P(CorrectedReciprocal, VerdictsPerDivisor) {
  const SmoothingIsa isa = GetParam();
  const std::string missing = testsupport::missingIsaReason(isa);
  if (!missing.empty()) GTEST_SKIP() << missing;
  // Kernel sums of FWHM 1, 2, 3 and 8 and a few other divisors: the fused correction is exact
  // for each (as Markstein's theorem predicts for a correctly rounded reciprocal).
  for (float fwhm : {1.0f, 2.0f, 3.0f, 8.0f}) {
    const Kernel k = gaussianKernel(fwhm);
    EXPECT_TRUE(correctedReciprocalIsExact(k.sum, isa)) << fwhm;
  }
  for (float divisor : {3.0f, 1.1f, 15.749609f, 0x1.fffffep0f, 0x1p39f * 1.7f})
    EXPECT_TRUE(correctedReciprocalIsExact(divisor, isa)) << divisor;
  for (float divisor : {0.5f, 0x1p40f, kInf, kNan, -3.0f})
    EXPECT_FALSE(correctedReciprocalIsExact(divisor, isa)) << divisor;
  EXPECT_FALSE(correctedReciprocalIsExact(3.0f, SmoothingIsa::kBaseline));
}

INSTANTIATE_TEST_SUITE_P(FusedSets, CorrectedReciprocal, ::testing::Values(SmoothingIsa::kAvx2, SmoothingIsa::kAvx512),
                         [](const ::testing::TestParamInfo<SmoothingIsa> &info) {
                           return std::string(smoothingIsaName(info.param));
                         });

// Independent of the binade argument: random floats of every exponent of the proven range, with
// the C library's fused multiply-add, against the division.
TEST(SmoothingPlan, CorrectedReciprocalMatchesDivisionAcrossTheRange) {
  std::mt19937 pick(5);
  std::uniform_int_distribution<std::uint32_t> significand(0, (1u << 23) - 1);
  std::uniform_int_distribution<int> exponent(-79, 125);
  for (float s : {3.0f, 15.749609f, 1.1f}) {
    const float r = 1.0f / s;
    long mismatches = 0;
    for (int i = 0; i < 200000; i++) {
      const float x =
          std::ldexp(1.0f + static_cast<float>(significand(pick)) * 0x1p-23f, exponent(pick)) * (i % 2 ? -1.0f : 1.0f);
      const float q0 = x * r;
      const float q = std::fma(std::fma(-q0, s, x), r, q0);
      mismatches += bitsOf(q) != bitsOf(x / s);
    }
    EXPECT_EQ(mismatches, 0) << s;
  }
}

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

TEST(SmoothingEnvironment, WorkersAndInstructionSetFromTheEnvironment) {
  const SmoothingIsa best = bestSmoothingIsa();
  {
    ScopedEnvironment threads(kSmoothingThreadsVariable, "5");
    ScopedEnvironment isa(kSmoothingIsaVariable, "baseline");
    const SmoothingOptions o = smoothingOptionsFromEnvironment();
    EXPECT_EQ(o.workers, 5);
    EXPECT_EQ(o.isa, SmoothingIsa::kBaseline);
  }
  const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  for (const char *bad : {"0", "-2", "four", "3x", ""}) {
    ScopedEnvironment threads(kSmoothingThreadsVariable, bad);
    EXPECT_EQ(smoothingOptionsFromEnvironment().workers, hardware) << '"' << bad << '"';
  }
  {
    // A set above the processor's is never chosen; an unknown name leaves the best.
    ScopedEnvironment isa(kSmoothingIsaVariable, "avx512");
    EXPECT_EQ(smoothingOptionsFromEnvironment().isa, best);
  }
  {
    ScopedEnvironment isa(kSmoothingIsaVariable, "avx2");
    EXPECT_EQ(smoothingOptionsFromEnvironment().isa, std::min(best, SmoothingIsa::kAvx2));
  }
  {
    ScopedEnvironment isa(kSmoothingIsaVariable, "sse9");
    EXPECT_EQ(smoothingOptionsFromEnvironment().isa, best);
  }
}

TEST(SmoothingEnvironment, SmoothFieldFollowsTheEnvironmentWithTheSameBits) {
  const Kernel kernel = gaussianKernel(2.0f);
  const int r = kernel.radius;
  const int nx = 20, ny = 16, nz = 40;  // enough terms for several workers
  Volume noise(nx + 2 * r, ny + 2 * r, nz + 2 * r);
  fillNoise(noise, NoiseKind::kGaussian, 3);
  Volume expected(nx, ny, nz), got(nx, ny, nz);
  fillStart(expected, Start::kZero);
  smoothFieldReference(FieldView{expected.data(), noise.data(), nx, ny, nz}, kernel);
  for (const char *isa : {"baseline", "avx2", "avx512"})
    for (const char *threads : {"1", "6"}) {
      ScopedEnvironment isaVariable(kSmoothingIsaVariable, isa);
      ScopedEnvironment threadsVariable(kSmoothingThreadsVariable, threads);
      fillStart(got, Start::kZero);
      smoothField(FieldView{got.data(), noise.data(), nx, ny, nz}, kernel);
      EXPECT_EQ(std::memcmp(got.flat(), expected.flat(), sizeof(float) * got.count()), 0) << isa << " " << threads;
    }
}

// Work handed to the smoothing's run of the pool: every slab once, the field as without it, and on
// the calling thread when there is nothing to smooth.
void countSlab(void *argument, int slab) { static_cast<std::atomic<int> *>(argument)[slab].fetch_add(1); }

TEST(SmoothingSideWork, EverySlabRunsOnceAndTheFieldStaysTheSame) {
  const SmoothingKernel kernel = gaussianKernel(2.0f);
  const int dim = 20, padded = dim + 2 * kernel.radius;
  const std::vector<float> noise = testsupport::noiseValues(padded * padded * padded, -3.0f, 3.0f, 41);
  std::vector<float> plain(static_cast<std::size_t>(dim) * dim * dim), shared(plain.size());
  const SmoothingOptions options{bestSmoothingIsa(), 4, true, 1};
  smoothFlatFieldWith(options, FlatFieldView{plain.data(), noise.data(), dim, dim, dim}, kernel);
  for (int extent : {dim, 0}) {
    constexpr int kSlabs = 37;
    std::array<std::atomic<int>, kSlabs> runs{};
    smoothFlatFieldWith(options, FlatFieldView{shared.data(), noise.data(), extent, dim, dim}, kernel,
                        SmoothingSideWork{countSlab, runs.data(), kSlabs});
    for (int k = 0; k < kSlabs; k++) EXPECT_EQ(runs[static_cast<std::size_t>(k)].load(), 1) << "slab " << k;
  }
  for (std::size_t k = 0; k < plain.size(); k++) ASSERT_EQ(bitsOf(shared[k]), bitsOf(plain[k])) << "voxel " << k;
}

TEST(SmoothingEdges, NegativeRadiusOrEmptyExtentLeavesTheVolume) {
  Kernel kernel(0), negative(-1);
  kernel.weights[0][0][0] = 1.0f;
  kernel.sum = 1.0f;
  Volume noise(3, 3, 3), got(3, 3, 3);
  fillNoise(noise, NoiseKind::kGaussian, 9);
  fillStart(got, Start::kValues);
  std::vector<float> before(got.flat(), got.flat() + got.count());
  const SmoothingOptions options{bestSmoothingIsa(), 4, true};
  smoothFieldWith(options, FieldView{got.data(), noise.data(), 3, 3, 3}, negative);
  smoothFieldWith(options, FieldView{got.data(), noise.data(), 0, 3, 3}, kernel);
  smoothFieldWith(options, FieldView{got.data(), noise.data(), 3, 3, 0}, kernel);
  EXPECT_EQ(std::memcmp(got.flat(), before.data(), sizeof(float) * before.size()), 0);
}

// ---------------------------------------------------------------------------------------------
// Labelling

struct Voxels {
  std::vector<float> values;
  std::vector<std::array<int, 3>> points;
  int size() const { return static_cast<int>(values.size()); }
};

struct Labels {
  int clusters;
  std::vector<int> sizes;
};

Labels label(int (*labeller)(float[], int **, int, float, int, int[]), const Voxels &v, float threshold, int minSize) {
  const int n = v.size();
  RangedMatrix<int> coords = testsupport::coordinateRows(v.points);
  std::vector<float> values = v.values;
  Labels out{0, std::vector<int>(n, -1)};
  out.clusters = labeller(values.data(), coords.get(), n, threshold, minSize, out.sizes.data());
  return out;
}

// Full connected components of the 26-neighbourhood, for telling apart the fields where the
// seed-and-merge procedure gives something else.
std::vector<int> componentSizes(const Voxels &v, float threshold) {
  const int n = v.size();
  std::vector<int> out(n, 0), component(n, -1);
  std::vector<int> members;
  for (int s = 0; s < n; s++) {
    if (!(v.values[s] > threshold) || component[s] >= 0) continue;
    members.clear();
    std::queue<int> open;
    open.push(s);
    component[s] = s;
    while (!open.empty()) {
      const int a = open.front();
      open.pop();
      members.push_back(a);
      for (int b = 0; b < n; b++) {
        if (component[b] >= 0 || !(v.values[b] > threshold)) continue;
        bool touch = true;
        for (int c = 0; c < 3; c++) touch &= std::abs(static_cast<long>(v.points[a][c]) - v.points[b][c]) <= 1;
        if (!touch) continue;
        component[b] = s;
        open.push(b);
      }
    }
    for (int m : members) out[m] = static_cast<int>(members.size());
  }
  return out;
}

enum class Order { kRaster, kRasterTwice, kShuffled, kReversed };  // twice: every voxel listed again next to itself

struct LabelCase {
  const char *name;
  int dimX, dimY, dimZ;
  float density;  // fraction of voxels above the threshold
  bool smooth;    // neighbouring values correlated, as in a real map
  float nanFraction;
  Order order;
  int duplicates;  // extra rows repeating the coordinates of random rows
  int offset;      // added to every coordinate (large values leave the exact float range)
};

void PrintTo(const LabelCase &c, std::ostream *os) { *os << c.name; }

Voxels makeField(const LabelCase &c, unsigned seed) {
  std::mt19937 pick(seed);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const int n = c.dimX * c.dimY * c.dimZ;
  std::vector<float> raw(n);
  for (float &v : raw) v = uniform(pick);
  if (c.smooth) {
    std::vector<float> box(n, 0.0f);
    for (int z = 0; z < c.dimZ; z++)
      for (int y = 0; y < c.dimY; y++)
        for (int x = 0; x < c.dimX; x++) {
          float sum = 0.0f;
          for (int dz = -1; dz <= 1; dz++)
            for (int dy = -1; dy <= 1; dy++)
              for (int dx = -1; dx <= 1; dx++) {
                const int xx = x + dx, yy = y + dy, zz = z + dz;
                if (xx < 0 || yy < 0 || zz < 0 || xx >= c.dimX || yy >= c.dimY || zz >= c.dimZ) continue;
                sum += raw[xx + c.dimX * (yy + c.dimY * zz)];
              }
          box[x + c.dimX * (y + c.dimY * z)] = sum;
        }
    raw = box;
  }
  // Threshold at the density's quantile, then 1 means "above".
  std::vector<float> sorted = raw;
  std::sort(sorted.begin(), sorted.end());
  const float cut = sorted[static_cast<size_t>((1.0f - c.density) * (n - 1))];
  Voxels v;
  for (int z = 0; z < c.dimZ; z++)
    for (int y = 0; y < c.dimY; y++)
      for (int x = 0; x < c.dimX; x++) {
        const float value = raw[x + c.dimX * (y + c.dimY * z)];
        v.values.push_back(uniform(pick) < c.nanFraction ? kNan : value - cut);
        v.points.push_back({x + c.offset, y + c.offset, z + c.offset});
      }
  for (int d = 0; d < c.duplicates; d++) {
    const int from = static_cast<int>(pick() % n);
    v.points.push_back(v.points[from]);
    v.values.push_back(uniform(pick) - 0.3f);
  }
  std::vector<int> order;
  for (int i = 0; i < v.size(); i++) order.push_back(i);
  if (c.order == Order::kRasterTwice) {
    order.clear();
    for (int i = 0; i < v.size(); i++) {
      order.push_back(i);
      order.push_back(i);
    }
  }
  if (c.order == Order::kShuffled) std::shuffle(order.begin(), order.end(), pick);
  if (c.order == Order::kReversed) std::reverse(order.begin(), order.end());
  Voxels out;
  for (size_t i = 0; i < order.size(); i++) {
    const bool repeat = i > 0 && order[i] == order[i - 1];
    out.values.push_back(repeat ? uniform(pick) - 0.5f : v.values[order[i]]);
    out.points.push_back(v.points[order[i]]);
  }
  return out;
}

class LabellingEquivalence : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabellingEquivalence, FastLabellingEqualsTheProcedure) {
  const LabelCase &c = GetParam();
  int differentFromComponents = 0;
  for (unsigned seed = 1; seed <= 6; seed++) {
    const Voxels v = makeField(c, seed * 7919u + c.dimX);
    for (int minSize : {1, 2, 5}) {
      const Labels reference = label(nclu3DReference, v, 0.0f, minSize);
      const Labels fast = label(nclu3D, v, 0.0f, minSize);
      EXPECT_EQ(fast.clusters, reference.clusters) << "seed " << seed << ", minimum " << minSize;
      EXPECT_EQ(fast.sizes, reference.sizes) << "seed " << seed << ", minimum " << minSize;
      if (minSize == 1 && fast.sizes != componentSizes(v, 0.0f)) differentFromComponents++;
    }
  }
  RecordProperty("fields_unlike_connected_components", differentFromComponents);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, LabellingEquivalence,
    ::testing::Values(
        LabelCase{"Sparse", 12, 11, 10, 0.05f, false, 0.0f, Order::kRaster, 0, 0},
        LabelCase{"NearPercolation", 12, 12, 12, 0.1f, false, 0.0f, Order::kRaster, 0, 0},
        LabelCase{"AbovePercolation", 12, 12, 12, 0.2f, false, 0.0f, Order::kRaster, 0, 0},
        LabelCase{"Dense", 10, 9, 11, 0.45f, false, 0.0f, Order::kRaster, 0, 0},
        LabelCase{"SmoothMap", 16, 15, 14, 0.1f, true, 0.0f, Order::kRaster, 0, 0},
        LabelCase{"SmoothMapWithNaN", 14, 14, 13, 0.15f, true, 0.05f, Order::kRaster, 0, 0},
        LabelCase{"RasterWithRepeatedCells", 10, 10, 9, 0.12f, true, 0.0f, Order::kRasterTwice, 0, 0},
        LabelCase{"Shuffled", 11, 12, 10, 0.15f, false, 0.0f, Order::kShuffled, 0, 0},
        LabelCase{"Reversed", 11, 10, 12, 0.12f, true, 0.0f, Order::kReversed, 0, 0},
        LabelCase{"DuplicateCoordinates", 9, 9, 9, 0.12f, false, 0.0f, Order::kShuffled, 200, 0},
        LabelCase{"NegativeCoordinates", 10, 10, 10, 0.12f, false, 0.0f, Order::kRaster, 20, -6},
        LabelCase{"AcrossExactFloatLimit", 9, 9, 9, 0.15f, false, 0.0f, Order::kRaster, 30, (1 << 24) - 4},
        LabelCase{"ImagesRoundTogether", 9, 9, 9, 0.12f, false, 0.0f, Order::kShuffled, 30, (1 << 25) - 4},
        LabelCase{"NegativeImagesRound", 8, 9, 9, 0.12f, false, 0.0f, Order::kRaster, 10, -(1 << 26)}),
    [](const ::testing::TestParamInfo<LabelCase> &info) { return std::string(info.param.name); });

// The field set above must contain fields where the procedure is not the full component split.
TEST(LabellingEquivalenceSet, SomeFieldsDifferFromConnectedComponents) {
  const LabelCase c{"AbovePercolation", 12, 12, 12, 0.2f, false, 0.0f, Order::kRaster, 0, 0};
  int different = 0;
  for (unsigned seed = 1; seed <= 6; seed++) {
    const Voxels v = makeField(c, seed * 7919u + c.dimX);
    if (label(nclu3D, v, 0.0f, 1).sizes != componentSizes(v, 0.0f)) different++;
  }
  EXPECT_GT(different, 0);
}

// The four-voxel slice: (1,1) and (2,2) touch, but neither is a seed, so two clusters stay.
TEST(LabellingEquivalenceSet, FourVoxelSliceKeepsTwoClusters) {
  Voxels v;
  for (std::array<int, 3> p : {std::array<int, 3>{0, 0, 0}, {1, 1, 0}, {3, 1, 0}, {2, 2, 0}}) {
    v.points.push_back(p);
    v.values.push_back(1.0f);
  }
  const Labels fast = label(nclu3D, v, 0.0f, 1);
  EXPECT_EQ(fast.clusters, 2);
  EXPECT_EQ(fast.sizes, (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(componentSizes(v, 0.0f), (std::vector<int>{4, 4, 4, 4}));
}

// Around 2^25 the images of x - 1, x and x + 1 coincide: one candidate list may name a voxel
// twice, and the procedure's two-hit test then depends on which list is the shortest.
TEST(LabellingEquivalenceSet, CoincidingCandidateConstants) {
  const int big = 1 << 25;
  Voxels v;
  const std::array<int, 3> points[] = {{big, 0, 0},     {big + 1, 1, 0},        {big - 1, 5, 5}, {big + 2, 0, 1},
                                       {big, 3, 0},     {big + 3, 2, 2},        {7, big, 0},     {8, big + 2, 1},
                                       {big, big, big}, {big + 1, big - 1, big}};
  for (const std::array<int, 3> &p : points) {
    v.points.push_back(p);
    v.values.push_back(1.0f);
  }
  for (int minSize : {1, 2}) {
    const Labels reference = label(nclu3DReference, v, 0.0f, minSize);
    const Labels fast = label(nclu3D, v, 0.0f, minSize);
    EXPECT_EQ(fast.clusters, reference.clusters);
    EXPECT_EQ(fast.sizes, reference.sizes);
  }
}

// Coordinates at both ends of the exact float range, in raster order: a box too wide for one
// 64-bit raster key per cell.
TEST(LabellingEquivalenceSet, WidestExactCoordinatesInRasterOrder) {
  const int edge = (1 << 24) - 1;
  const int axis[] = {-edge, -edge + 1, -1, 0, 1, edge - 1, edge};
  std::mt19937 pick(23);
  std::uniform_real_distribution<float> uniform(-0.5f, 1.0f);
  Voxels v;
  for (int z : axis)
    for (int y : axis)
      for (int x : axis) {
        v.points.push_back({x, y, z});
        v.values.push_back(uniform(pick));
      }
  for (int minSize : {1, 3}) {
    const Labels reference = label(nclu3DReference, v, 0.0f, minSize);
    const Labels fast = label(nclu3D, v, 0.0f, minSize);
    EXPECT_EQ(fast.clusters, reference.clusters);
    EXPECT_EQ(fast.sizes, reference.sizes);
  }
}

// ---------------------------------------------------------------------------------------------
// Threshold adjustment

struct ThresholdField {
  const char *name;
  int n;
  float nanFraction;
  float maskFraction;  // entries set to 0, as outside a mask
  bool ties;           // values on a coarse grid, many equal
  bool negativeZeros;
};

std::vector<float> makeThresholdField(const ThresholdField &f, unsigned seed) {
  std::mt19937 pick(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<float> v(f.n);
  for (float &x : v) {
    x = std::fabs(normal(pick));
    if (f.ties) x = std::round(x * 16.0f) / 16.0f;
    if (uniform(pick) < f.maskFraction) x = f.negativeZeros && uniform(pick) < 0.5f ? -0.0f : 0.0f;
    if (uniform(pick) < f.nanFraction) x = kNan;
  }
  return v;
}

TEST(ThresholdEquivalence, SameThresholdAndCountAsTheStepwiseLoop) {
  const ThresholdField fields[] = {
      {"Empty", 0, 0.0f, 0.0f, false, false},
      {"One", 1, 0.0f, 0.0f, false, false},
      {"Small", 7, 0.0f, 0.0f, false, false},
      {"Plain", 3000, 0.0f, 0.0f, false, false},
      {"WithNaN", 3000, 0.1f, 0.0f, false, false},
      {"Masked", 3000, 0.0f, 0.6f, false, true},
      {"Ties", 3000, 0.0f, 0.0f, true, false},
      {"AllNaN", 50, 1.0f, 0.0f, false, false},
      {"MaskedTiesNaN", 2000, 0.05f, 0.5f, true, true},
      // A bucket of zeros larger than the kept keys, and the count over the whole field.
      {"LargeMasked", 20000, 0.0f, 0.6f, false, true},
      {"Large", 20000, 0.0f, 0.0f, false, false},
  };
  const float starts[] = {3.0902f, 1.0f, 0.0005f, 0.0f, -0.5f, kNan, 9.5f};
  int cases = 0;
  for (const ThresholdField &f : fields) {
    const std::vector<float> v = makeThresholdField(f, static_cast<unsigned>(f.n) + 3u);
    const int numbers = static_cast<int>(std::count_if(v.begin(), v.end(), [](float x) { return x == x; }));
    for (int expected : {-3, 0, 1, 2, f.n / 10, f.n / 2, numbers, numbers + 1, f.n + 10})
      for (float t0 : starts) {
        int referenceCount = -1, fastCount = -2;
        const float referenceT = adjustThresholdReference(v.data(), f.n, t0, expected, &referenceCount);
        const float fastT = adjustThreshold(v.data(), f.n, t0, expected, &fastCount);
        EXPECT_EQ(bitsOf(fastT), bitsOf(referenceT)) << f.name << " expected " << expected << " t0 " << t0;
        EXPECT_EQ(fastCount, referenceCount) << f.name << " expected " << expected << " t0 " << t0;
        cases++;
      }
  }
  EXPECT_GT(cases, 0);
}

// Where a step of 0.001 no longer moves t and the count stays short, the stepwise loop would run
// for ever; both adjustments stop at that t.
TEST(ThresholdEdges, StepThatNoLongerMovesTheThresholdEndsTheLowering) {
  const std::vector<float> v = {1.0f, 2.0f, kInf, 40000.0f};
  for (auto adjust : {adjustThreshold, adjustThresholdReference}) {
    int count = -1;
    EXPECT_EQ(adjust(v.data(), 4, 40000.0f, 3, &count), 40000.0f);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(adjust(v.data(), 4, kInf, 2, &count), kInf);
    EXPECT_EQ(count, 1);
    // Just below 2^15 the step still moves t by one unit in the last place.
    EXPECT_EQ(adjust(v.data(), 4, 32767.0f, 1, &count), std::nextafter(32767.0f, 0.0f));
    EXPECT_EQ(count, 2);
  }
}

// ---------------------------------------------------------------------------------------------
// Standardising scale

// The vector scaling against the literal loop: ordinary values, both zeros, values that round to
// subnormals or overflow after the division, infinities and NaN, and lengths that leave a tail.
TEST(FieldScalingEquivalence, VectorsGiveTheLiteralBits) {
  const std::string missing = testsupport::missingIsaReason(SmoothingIsa::kAvx2);
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::vector<float> values = {0.0f, -0.0f, 1.5f, -2.25f, 1e-38f, -1e-45f, 3e38f, -3e38f, kInf, -kInf, kNan};
  std::mt19937 pick(5);
  std::normal_distribution<float> normal(0.2f, 3.0f);
  for (int k = 0; k < 100; k++) values.push_back(normal(pick));
  const struct {
    float mean;
    double sd;
  } scales[] = {{0.0f, 1.0}, {0.2f, 2.9}, {-1.5f, 1e-300}, {3.0f, 1e300}, {0.0f, 0.0}};
  for (const auto &scale : scales)
    for (long count : {0L, 1L, 7L, 8L, 9L, static_cast<long>(values.size())}) {
      std::vector<float> literal(values.begin(), values.begin() + count), vector = literal;
      scaleFieldBaseline(literal.data(), count, scale.mean, scale.sd);
      scaleField(vector.data(), count, scale.mean, scale.sd, SmoothingIsa::kAvx2);
      for (long k = 0; k < count; k++)
        EXPECT_EQ(bitsOf(vector[static_cast<std::size_t>(k)]), bitsOf(literal[static_cast<std::size_t>(k)]))
            << "entry " << k << " of " << count << ", sd " << scale.sd;
    }
}

// ---------------------------------------------------------------------------------------------
// Field finishing

// The overlapped loop's finishing of a field (from the candidates near the threshold where they
// decide) against finishIteration's whole-field steps: the same standardised field, labelling of
// every voxel, tally row, threshold and count, also where the whole field must decide instead.
TEST(FieldFinishing, SameFieldLabellingAndTallyAsTheWholeFieldSteps) {
  struct Case {
    const char *what;
    int extent;
    float p;
    int maskTop;          // 0: no mask; else mask bytes cycling through 0..maskTop
    float expectedShare;  // expected count over the voxels inside; 0: the voxel p
  };
  const Case cases[] = {
      {"p 0.001, no mask", 20, 0.001f, 0, 0.0f},
      {"p 0.01, mask bytes up to 2", 19, 0.01f, 2, 0.0f},
      // p 0.01: t0 2.576, the candidates' floor 2.076; 3.35% of a normal field lies beyond 2.126.
      {"thresholds just above the candidates' floor, or below it", 22, 0.01f, 0, 0.0335f},
      // p 0.2: t0 1.28, the floor 0.78; about 43% of a normal field lies beyond it, more than the
      // third of the voxels there is room for.
      {"more candidates than there is room for", 30, 0.2f, 0, 0.0f},
      {"a p whose candidates' floor is not above 0", 12, 0.7f, 0, 0.0f},
  };
  const SmoothingIsa isas[] = {SmoothingIsa::kBaseline, bestSmoothingIsa()};
  const SimulationPathRow &path = simulationPathRow(SimulationPath::kFast);
  for (const Case &c : cases) {
    PreparedSimulation prepared(c.extent, 2.0f, c.p, 4);
    RunState &s = prepared.s;
    prepared.useCyclingMask(c.maskTop, c.expectedShare);
    // A field with clusters: at each voxel, the deviates at it and at its next two along x, plus
    // those at it and at its next two along y.
    const int n = s.voxelCount, e = c.extent;
    std::vector<float> noise(static_cast<std::size_t>(n));
    testsupport::fillGasdev(noise.data(), n, 7);
    std::vector<float> smoothed(static_cast<std::size_t>(n));
    for (int k = 0; k < n; k++) {
      float sum = 0.0f;
      for (int d = 0; d < 3; d++)
        sum += noise[static_cast<std::size_t>((k + d) % n)] + noise[static_cast<std::size_t>((k + d * e) % n)];
      smoothed[static_cast<std::size_t>(k)] = 0.5f * sum + 0.25f;
    }
    for (const SmoothingIsa isa : isas) {
      for (int i = 1; i <= 2; i++) {
        for (int size = 1; size <= kMaxClusterSize; size++) s.sizeTally[i][size] = 0;
        s.maxClusterSize[i] = 0;
      }
      IterationView whole{};
      setIterationObserver(
          [](const RunState &, const IterationView &v, void *out) { *static_cast<IterationView *>(out) = v; }, &whole);
      std::copy(smoothed.begin(), smoothed.end(), s.simField.get());
      finishIteration(s, hostTable(), path, 1);
      setIterationObserver(nullptr, nullptr);
      const std::vector<float> wholeField(s.simField.get(), s.simField.get() + n);
      const std::vector<int> wholeSizes(s.clusterSizeOfVoxel.get(), s.clusterSizeOfVoxel.get() + n);

      std::vector<float> field = smoothed;
      std::vector<int> sizes(static_cast<std::size_t>(n), -7);
      FieldFinisher finisher(s, path, isa);
      const IterationView view = finisher.finish(s, field.data(), sizes.data(), 2);
      const std::string what = std::string(c.what) + ", " + smoothingIsaName(isa);
      EXPECT_EQ(view.iteration, 2) << what;
      EXPECT_EQ(bitsOf(view.variance), bitsOf(whole.variance)) << what;
      EXPECT_EQ(bitsOf(view.threshold), bitsOf(whole.threshold)) << what;
      EXPECT_EQ(view.passing, whole.passing) << what;
      EXPECT_GT(whole.passing, 0) << what << ": a field with voxels above the threshold";
      for (int k = 0; k < n; k++) {
        ASSERT_EQ(bitsOf(field[static_cast<std::size_t>(k)]), bitsOf(wholeField[static_cast<std::size_t>(k)]))
            << what << ", voxel " << k;
        ASSERT_EQ(sizes[static_cast<std::size_t>(k)], wholeSizes[static_cast<std::size_t>(k)])
            << what << ", voxel " << k;
      }
      for (int size = 1; size <= kMaxClusterSize; size++)
        ASSERT_EQ(s.sizeTally[2][size], s.sizeTally[1][size]) << what << ", size " << size;
      EXPECT_EQ(s.maxClusterSize[2], s.maxClusterSize[1]) << what;
    }
  }
}

}  // namespace