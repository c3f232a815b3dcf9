// Gaussian null fields: the literal definition, the same bits for any thread count and scratch,
// unit variance and the kernel's own correlation between neighbours.
#include "GaussianNullFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "NullFieldKernels.h"
#include "Parallel.h"

namespace {
#include "GaussianDeviates.h"
}  // namespace

namespace {

using engine::GaussianNullFields;
using engine::Grid;

Grid gridOf(int nx, int ny, int nz) {
  Grid g;
  g.dims[0] = nx;
  g.dims[1] = ny;
  g.dims[2] = nz;
  return g;
}

std::vector<float> fieldOf(const GaussianNullFields &fields, std::uint64_t index) {
  std::vector<float> work(static_cast<std::size_t>(fields.workFloats()));
  std::vector<float> field(static_cast<std::size_t>(fields.grid().voxels()));
  fields.make(index, work.data(), field.data());
  return field;
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

// SplitMix64's output function and xoshiro128+'s step, written out from their definitions.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

std::uint32_t xoshiro128Plus(std::uint32_t s[4]) {
  const std::uint32_t result = s[0] + s[3];
  const std::uint32_t t = s[1] << 9;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = (s[3] << 11) | (s[3] >> 21);
  return result;
}

// The first `count` deviates of padded plane `plane` of field f, straight from the definition.
std::vector<float> literalPlaneDeviates(std::uint64_t seed, std::uint64_t f, std::uint64_t plane, std::size_t count) {
  std::uint64_t x = mix(mix(mix(seed ^ engine::kNullFieldSeedTag) + f) + plane);
  std::uint32_t lanes[16][4];
  for (auto &lane : lanes) {
    x += kGamma;
    const std::uint64_t a = mix(x);
    x += kGamma;
    const std::uint64_t b = mix(x);
    lane[0] = static_cast<std::uint32_t>(a);
    lane[1] = static_cast<std::uint32_t>(a >> 32);
    lane[2] = static_cast<std::uint32_t>(b);
    lane[3] = static_cast<std::uint32_t>(b >> 32);
  }
  std::vector<float> out;
  while (out.size() < count) {
    float radius[16], cosine[16], sine[16];
    for (int j = 0; j < 16; j++) {
      const std::uint32_t radial = xoshiro128Plus(lanes[j]);
      const std::uint32_t angular = xoshiro128Plus(lanes[j]);
      radius[j] = radiusOf(radial);
      directionOf(angular, &cosine[j], &sine[j]);
    }
    for (int j = 0; j < 16; j++) out.push_back(radius[j] * cosine[j]);
    for (int j = 0; j < 16; j++) out.push_back(radius[j] * sine[j]);
  }
  out.resize(count);
  return out;
}

// The field by direct loops over the whole padded box of noise: x pass, y pass, z pass, scale.
std::vector<float> literalField(const GaussianNullFields &fields, std::uint64_t seed, std::uint64_t f) {
  const Grid &g = fields.grid();
  const int n[3] = {g.dims[0], g.dims[1], g.dims[2]};
  int r[3], p[3];
  const float *w[3];
  double variance = 1;
  for (int a = 0; a < 3; a++) {
    r[a] = fields.kernel(a).radius;
    p[a] = n[a] + 2 * r[a];
    w[a] = fields.kernel(a).weights.data();
    double squares = 0;
    for (float wk : fields.kernel(a).weights) squares += static_cast<double>(wk) * wk;
    variance *= squares;
  }
  const auto scale = static_cast<float>(1.0 / std::sqrt(variance));
  const std::size_t paddedPlane = static_cast<std::size_t>(p[0]) * p[1];
  std::vector<float> noise;
  for (int z = 0; z < p[2]; z++) {
    const std::vector<float> plane = literalPlaneDeviates(seed, f, static_cast<std::uint64_t>(z), paddedPlane);
    noise.insert(noise.end(), plane.begin(), plane.end());
  }
  // Index helpers: x fastest.
  auto at = [](int x, int y, int z, int sx, int sy) {
    return x + static_cast<std::size_t>(sx) * (y + static_cast<std::size_t>(sy) * z);
  };
  std::vector<float> xs(static_cast<std::size_t>(n[0]) * p[1] * p[2]);
  for (int z = 0; z < p[2]; z++)
    for (int y = 0; y < p[1]; y++)
      for (int x = 0; x < n[0]; x++) {
        float s = w[0][0] * noise[at(x, y, z, p[0], p[1])];
        for (int t = 1; t <= 2 * r[0]; t++) s = s + w[0][t] * noise[at(x + t, y, z, p[0], p[1])];
        xs[at(x, y, z, n[0], p[1])] = s;
      }
  std::vector<float> xys(static_cast<std::size_t>(n[0]) * n[1] * p[2]);
  for (int z = 0; z < p[2]; z++)
    for (int y = 0; y < n[1]; y++)
      for (int x = 0; x < n[0]; x++) {
        float s = w[1][0] * xs[at(x, y, z, n[0], p[1])];
        for (int t = 1; t <= 2 * r[1]; t++) s = s + w[1][t] * xs[at(x, y + t, z, n[0], p[1])];
        xys[at(x, y, z, n[0], n[1])] = s;
      }
  std::vector<float> out(static_cast<std::size_t>(g.voxels()));
  for (int z = 0; z < n[2]; z++)
    for (int y = 0; y < n[1]; y++)
      for (int x = 0; x < n[0]; x++) {
        float s = w[2][0] * xys[at(x, y, z, n[0], n[1])];
        for (int t = 1; t <= 2 * r[2]; t++) s = s + w[2][t] * xys[at(x, y, z + t, n[0], n[1])];
        out[at(x, y, z, n[0], n[1])] = s * scale;
      }
  return out;
}

TEST(AxisKernel, WeightsFollowTheGaussianOfTheFwhm) {
  const struct {
    double fwhm;
    int radius;
  } rows[] = {{0.0, 0}, {0.5, 1}, {1.0, 2}, {2.0, 4}, {3.0, 6}, {4.0, 7}, {10.0, 17}, {23.5, 40}};
  for (const auto &row : rows) {
    SCOPED_TRACE("FWHM " + std::to_string(row.fwhm));
    const engine::AxisKernel k = engine::axisKernelFor(row.fwhm);
    ASSERT_EQ(k.radius, row.radius);
    ASSERT_EQ(k.weights.size(), static_cast<std::size_t>(2 * row.radius + 1));
    if (row.fwhm == 0) {
      EXPECT_EQ(k.weights[0], 1.0f);
      continue;
    }
    // Against the formula with the C library's exp: the weights are floats of a double
    // computation, so at most one float step apart whatever exp's last bit.
    const double sigma = row.fwhm / std::sqrt(8.0 * std::log(2.0));
    std::vector<double> exact;
    double sum = 0;
    for (int k2 = -row.radius; k2 <= row.radius; k2++) {
      exact.push_back(std::exp(-static_cast<double>(k2) * k2 / (2 * sigma * sigma)));
      sum += exact.back();
    }
    double floatSum = 0;
    for (int t = 0; t < 2 * row.radius + 1; t++) {
      const auto expected = static_cast<float>(exact[t] / sum);
      EXPECT_LE(std::fabs(k.weights[t] - expected), std::nextafter(expected, 2.0f) - expected) << "tap " << t;
      EXPECT_EQ(k.weights[t], k.weights[2 * row.radius - t]) << "symmetric at tap " << t;
      floatSum += k.weights[t];
    }
    // Each weight rounds by at most half a float step of 1 (2^-25).
    EXPECT_NEAR(floatSum, 1.0, (2 * row.radius + 1) * 0x1p-25);
  }
}

TEST(AxisKernel, BadFwhmIsRefused) {
  for (double bad :
       {-1.0, -1e-300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e9})
    EXPECT_THROW(engine::axisKernelFor(bad), std::invalid_argument) << bad;
}

TEST(GaussianNullFields, BadGridsAndFwhmsAreRefused) {
  const double fine[3] = {2, 2, 2};
  const double negative[3] = {2, -2, 2};
  EXPECT_THROW(GaussianNullFields(gridOf(0, 4, 4), fine, 1), std::invalid_argument);
  EXPECT_THROW(GaussianNullFields(gridOf(4, 4, -1), fine, 1), std::invalid_argument);
  EXPECT_THROW(GaussianNullFields(gridOf(4, 4, 4), negative, 1), std::invalid_argument);
  // 4096 x 4096 x 1024 voxels padded by 4 on each side of every axis pass 2^34.
  EXPECT_THROW(GaussianNullFields(gridOf(4096, 4096, 1024), fine, 1), std::invalid_argument);
  const double none[3] = {0, 0, 0};
  EXPECT_NO_THROW(GaussianNullFields(gridOf(4096, 4096, 1024), none, 1));
}

// make() against the literal loops, bit for bit, on small grids where the kernels reach past the
// grid, with an axis unsmoothed, with a field index beyond 32 bits, with rows of noise that end
// inside a block of deviates, with rows that the widest vectors split into groups of 8, 4, 2 and 1
// and a partial last one, with numbers of planes the z pass does not split evenly, and with more
// padded rows than are drawn at a time.
TEST(GaussianNullFields, MakeGivesTheLiteralDefinitionsBits) {
  const struct {
    int dims[3];
    double fwhm[3];
    std::uint64_t seed, index;
  } rows[] = {
      {{5, 4, 3}, {2.0, 0.0, 1.5}, 7, 0},
      {{3, 6, 5}, {1.0, 3.0, 0.5}, 0x123456789abcdefULL, 3},
      {{7, 1, 2}, {0.0, 2.5, 4.0}, 1, (1ULL << 32) + 5},
      {{4, 4, 4}, {0.0, 0.0, 0.0}, 99, 12},
      {{9, 5, 4}, {10.0, 1.0, 2.0}, 42, 77},
      {{41, 3, 2}, {3.0, 2.0, 1.0}, 5, 9},
      {{233, 2, 5}, {2.0, 1.0, 2.0}, 8, 1},  // 15 vectors of 16: 8 + 4 + 2 + 1, the last partial
      {{6, 40, 3}, {1.0, 4.0, 1.0}, 3, 2},   // 54 padded rows: several draws through the row ring
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.dims[0]) + "x" + std::to_string(row.dims[1]) + "x" + std::to_string(row.dims[2]) +
                 " index " + std::to_string(row.index));
    const GaussianNullFields fields(gridOf(row.dims[0], row.dims[1], row.dims[2]), row.fwhm, row.seed);
    EXPECT_TRUE(sameBits(fieldOf(fields, row.index), literalField(fields, row.seed, row.index)));
  }
}

TEST(GaussianNullFields, ScratchAndFieldStayWithinTheirSizes) {
  // Sentinels after both buffers; a work buffer full of NaN from an earlier use changes nothing.
  const double fwhm[3] = {3.0, 2.0, 2.5};
  const GaussianNullFields fields(gridOf(11, 9, 7), fwhm, 5);
  const std::size_t workSize = static_cast<std::size_t>(fields.workFloats());
  const std::size_t voxels = static_cast<std::size_t>(fields.grid().voxels());
  std::vector<float> work(workSize + 64, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> field(voxels + 64, -12345.0f);
  for (std::size_t i = workSize; i < work.size(); i++) work[i] = 777.0f;
  fields.make(3, work.data(), field.data());
  for (std::size_t i = workSize; i < work.size(); i++) ASSERT_EQ(work[i], 777.0f) << "work sentinel " << i;
  for (std::size_t i = voxels; i < field.size(); i++) ASSERT_EQ(field[i], -12345.0f) << "field sentinel " << i;
  field.resize(voxels);
  EXPECT_TRUE(sameBits(field, fieldOf(fields, 3)));
}

// The literal noise's own pieces against SplitMix64's published first outputs (from state 0).
TEST(GaussianNullFields, TheLiteralMixIsSplitMix64) {
  EXPECT_EQ(mix(0 + kGamma), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(mix(0 + 2 * kGamma), 0x6E789E6AA1B965F4ULL);
}

engine::Region regionOf(const Grid &grid, std::uint64_t salt) {
  engine::Region region(static_cast<std::size_t>(grid.voxels()));
  for (std::size_t v = 0; v < region.size(); v++) region[v] = mix(v * 0x9E3779B97F4A7C15ULL + salt) % 10 < 7 ? 1 : 0;
  return region;
}

void expectSameBeyond(const engine::BeyondVoxels &got, const engine::BeyondVoxels &expected) {
  EXPECT_EQ(got.positive, expected.positive);
  EXPECT_EQ(got.negative, expected.negative);
  EXPECT_EQ(got.peak, expected.peak);
}

// makeBeyond() lists exactly what make() and a scan give: each sign alone and both, a region or
// none, and thresholds that leave few voxels, about half of them, all of them, and (negative)
// many in both signs at once.
TEST(GaussianNullFields, MakeBeyondListsWhatTheFieldHas) {
  const double fwhm[3] = {2.0, 2.5, 3.0};
  const GaussianNullFields fields(gridOf(29, 13, 10), fwhm, 77);
  const Grid &grid = fields.grid();
  const engine::Region region = regionOf(grid, 3);
  std::vector<float> work(static_cast<std::size_t>(fields.workFloats()));
  const std::vector<float> field = fieldOf(fields, 4);
  for (float threshold : {2.5f, 0.7f, 0.0f, -0.5f})
    for (const engine::Region *r : {static_cast<const engine::Region *>(nullptr), &region})
      for (int signs = 1; signs <= 3; signs++) {
        SCOPED_TRACE("threshold " + std::to_string(threshold) + (r ? " region" : " whole box") + " signs " +
                     std::to_string(signs));
        engine::BeyondQuestion q;
        q.region = r;
        q.threshold = threshold;
        q.positive = (signs & 1) != 0;
        q.negative = (signs & 2) != 0;
        engine::BeyondVoxels expected, got;
        engine::listBeyond(field.data(), grid, q, expected);
        got.positive.assign(3, 99);  // what an earlier field left
        fields.makeBeyond(4, work.data(), q, got);
        expectSameBeyond(got, expected);
        if (threshold == 2.5f && signs == 3) {
          EXPECT_FALSE(expected.positive.empty());
          EXPECT_FALSE(expected.negative.empty());
        }
        if (threshold < 0 && signs == 3 && r == nullptr) {
          EXPECT_GT(expected.positive.size() + expected.negative.size(), static_cast<std::size_t>(grid.voxels()));
        }
      }
  engine::BeyondQuestion bad;
  const engine::Region wrong(10, 1);
  bad.region = &wrong;
  engine::BeyondVoxels out;
  EXPECT_THROW(fields.makeBeyond(0, work.data(), bad, out), std::invalid_argument);
}

// Every instruction set this machine runs against the baseline, bit for bit: make() and
// makeBeyond(), on grids whose rows end inside a vector, with axes unsmoothed, and with numbers of
// planes the z pass splits unevenly.
class NullFieldInstructionSet : public ::testing::TestWithParam<std::string> {};

TEST_P(NullFieldInstructionSet, GivesTheBaselinesBits) {
  const engine::NullFieldKernels *kernels = nullptr;
  for (const engine::NullFieldKernels *k : engine::nullFieldKernelsHere())
    if (GetParam() == k->name) kernels = k;
  if (kernels == nullptr) GTEST_SKIP() << "this processor does not run the " << GetParam() << " kernels";
  const engine::NullFieldKernels &baseline = engine::baselineNullFieldKernels();
  const struct {
    int dims[3];
    double fwhm[3];
  } rows[] = {
      {{37, 11, 9}, {2.0, 3.0, 4.0}},
      {{233, 2, 3}, {2.0, 1.0, 2.0}},
      {{16, 5, 7}, {0.0, 2.0, 0.0}},
      {{64, 9, 5}, {3.0, 0.0, 1.0}},
  };
  for (const auto &row : rows) {
    const GaussianNullFields fields(gridOf(row.dims[0], row.dims[1], row.dims[2]), row.fwhm, 2718);
    const Grid &grid = fields.grid();
    SCOPED_TRACE(std::to_string(grid.dims[0]) + "x" + std::to_string(grid.dims[1]) + "x" +
                 std::to_string(grid.dims[2]));
    const engine::Region region = regionOf(grid, 11);
    std::vector<float> work(static_cast<std::size_t>(fields.workFloats()));
    std::vector<float> a(static_cast<std::size_t>(grid.voxels())), b(a.size());
    for (std::uint64_t index : {0ULL, 9ULL}) {
      fields.make(index, work.data(), a.data(), baseline);
      fields.make(index, work.data(), b.data(), *kernels);
      EXPECT_TRUE(sameBits(a, b)) << "field " << index;
      for (const engine::Region *r : {static_cast<const engine::Region *>(nullptr), &region}) {
        engine::BeyondQuestion q;
        q.region = r;
        q.threshold = 1.5f;
        engine::BeyondVoxels expected, got;
        fields.makeBeyond(index, work.data(), q, expected, baseline);
        fields.makeBeyond(index, work.data(), q, got, *kernels);
        expectSameBeyond(got, expected);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, NullFieldInstructionSet, ::testing::Values("baseline", "avx2", "avx512"),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// The noise itself (no smoothing, so a field is its deviates): mean 0, variance 1, the normal's
// tails, and no correlation where the streams could betray themselves: the two deviates of a
// Box-Muller pair (16 apart along x, sharing a radius, so their squares too), neighbouring
// planes (separate streams) and the same voxel of consecutive fields. Each estimate within 5
// standard errors of its exact value.
TEST(GaussianNullFields, UnsmoothedFieldsAreIndependentStandardNormals) {
  const double none[3] = {0, 0, 0};
  const int n = 64, nz = 16;
  const GaussianNullFields fields(gridOf(n, n, nz), none, 4242);
  constexpr int kFields = 64;
  const double z05 = 1.959963984540054, z001 = 3.290526731491926;
  double sum = 0, squares = 0, beyond05 = 0, beyond001 = 0;
  double pair = 0, pairSquares = 0, planes = 0, consecutive = 0;
  long pairs = 0, planePairs = 0, fieldPairs = 0;
  std::vector<float> previous;
  for (int f = 0; f < kFields; f++) {
    const std::vector<float> v = fieldOf(fields, static_cast<std::uint64_t>(f));
    for (std::size_t i = 0; i < v.size(); i++) {
      const double x = v[i];
      sum += x;
      squares += x * x;
      beyond05 += std::fabs(x) > z05;
      beyond001 += std::fabs(x) > z001;
      const std::size_t column = i % n;
      if (column % 32 < 16) {
        const double y = v[i + 16];
        pair += x * y;
        pairSquares += (x * x - 1) * (y * y - 1);
        pairs++;
      }
      if (i + static_cast<std::size_t>(n) * n < v.size()) {
        planes += x * v[i + static_cast<std::size_t>(n) * n];
        planePairs++;
      }
      if (!previous.empty()) {
        consecutive += x * previous[i];
        fieldPairs++;
      }
    }
    previous = v;
  }
  const double count = static_cast<double>(kFields) * n * n * nz;
  EXPECT_NEAR(sum / count, 0.0, 5 / std::sqrt(count));
  EXPECT_NEAR(squares / count, 1.0, 5 * std::sqrt(2 / count));
  EXPECT_NEAR(beyond05 / count, 0.05, 5 * std::sqrt(0.05 * 0.95 / count));
  EXPECT_NEAR(beyond001 / count, 0.001, 5 * std::sqrt(0.001 * 0.999 / count));
  EXPECT_NEAR(pair / pairs, 0.0, 5 / std::sqrt(static_cast<double>(pairs)));
  // (x^2 - 1)(y^2 - 1) has variance 4 for independent standard normals.
  EXPECT_NEAR(pairSquares / pairs, 0.0, 5 * 2 / std::sqrt(static_cast<double>(pairs)));
  EXPECT_NEAR(planes / planePairs, 0.0, 5 / std::sqrt(static_cast<double>(planePairs)));
  EXPECT_NEAR(consecutive / fieldPairs, 0.0, 5 / std::sqrt(static_cast<double>(fieldPairs)));
}

TEST(GaussianNullFields, SeedAndIndexNameTheField) {
  const double fwhm[3] = {2.0, 2.0, 2.0};
  const Grid grid = gridOf(8, 8, 8);
  const GaussianNullFields a(grid, fwhm, 11), again(grid, fwhm, 11), other(grid, fwhm, 12);
  const std::vector<float> f5 = fieldOf(a, 5);
  EXPECT_TRUE(sameBits(f5, fieldOf(again, 5)));
  EXPECT_TRUE(sameBits(f5, fieldOf(a, 5)));
  EXPECT_FALSE(sameBits(f5, fieldOf(a, 6)));
  EXPECT_FALSE(sameBits(f5, fieldOf(other, 5)));
  EXPECT_FALSE(sameBits(f5, fieldOf(a, 5 + (1ULL << 32))));  // the index's high word counts
  EXPECT_FALSE(sameBits(f5, fieldOf(GaussianNullFields(grid, fwhm, 11 + (1ULL << 32)), 5)));  // and the seed's
}

TEST(GaussianNullFields, SameFieldsOnAnyNumberOfThreads) {
  const double fwhm[3] = {3.0, 2.0, 4.0};
  const GaussianNullFields fields(gridOf(20, 17, 13), fwhm, 2024);
  constexpr long kFields = 24;
  const auto voxels = static_cast<std::size_t>(fields.grid().voxels());
  auto makeAll = [&](int threads) {
    std::vector<float> all(voxels * kFields);
    std::vector<std::vector<float>> work(static_cast<std::size_t>(threads < 1 ? engine::hardwareThreads() : threads));
    for (auto &w : work) w.resize(static_cast<std::size_t>(fields.workFloats()));
    engine::parallelFor(kFields, threads, [&](long i, int slot) {
      fields.make(static_cast<std::uint64_t>(i), work[static_cast<std::size_t>(slot)].data(), all.data() + i * voxels);
    });
    return all;
  };
  const std::vector<float> one = makeAll(1);
  for (int threads : {2, 5, 0}) EXPECT_TRUE(sameBits(one, makeAll(threads))) << threads << " threads";
}

// The autocorrelation of the smoothed noise along one axis at lag d: sum_k w_k w_{k+d} / sum w^2.
double kernelCorrelation(const engine::AxisKernel &k, int lag) {
  double product = 0, squares = 0;
  const int taps = static_cast<int>(k.weights.size());
  for (int t = 0; t < taps; t++) {
    squares += static_cast<double>(k.weights[t]) * k.weights[t];
    if (t + lag >= 0 && t + lag < taps) product += static_cast<double>(k.weights[t]) * k.weights[t + lag];
  }
  return product / squares;
}

// Unit variance and the lag-one correlation along each axis, measured over many voxels of many
// fields. Tolerance: the voxels are Gaussian with correlation rho(e) at lag e, the product of the
// axes' kernel correlations, and stationary (every voxel has its whole kernel of fresh noise).
// By Isserlis, cov(x_a x_b, x_c x_d) = rho_ac rho_bd + rho_ad rho_bc, so for the mean of N
// squares or of N products of neighbours in a field, Cauchy-Schwarz bounds the variance by
// 2 S / N, S = sum over all lags of rho^2 = prod over axes of sum_d rho_axis(d)^2; fields are
// independent. Each estimate must lie within 5 such standard errors (a chance of about 6e-7 of a
// false alarm) of its exact value; the errors themselves must be small enough that the check
// tells apart FWHMs one voxel apart.
TEST(GaussianNullFields, UnitVarianceAndTheKernelsCorrelation) {
  const struct {
    double fwhm[3];
    long fields;
  } rows[] = {{{2.0, 3.0, 4.0}, 400}, {{10.0, 0.0, 2.5}, 400}};
  const Grid grid = gridOf(32, 32, 32);
  const int n = 32;
  for (const auto &row : rows) {
    SCOPED_TRACE("FWHM " + std::to_string(row.fwhm[0]) + " " + std::to_string(row.fwhm[1]) + " " +
                 std::to_string(row.fwhm[2]));
    const GaussianNullFields fields(grid, row.fwhm, 31337);
    double s = 1;
    for (int a = 0; a < 3; a++) {
      const engine::AxisKernel &k = fields.kernel(a);
      double sum = 0;
      for (int d = -2 * k.radius; d <= 2 * k.radius; d++) sum += kernelCorrelation(k, d) * kernelCorrelation(k, d);
      s *= sum;
    }
    double squares = 0, lag[3] = {0, 0, 0};
    for (long f = 0; f < row.fields; f++) {
      const std::vector<float> v = fieldOf(fields, static_cast<std::uint64_t>(f));
      for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
          for (int x = 0; x < n; x++) {
            const double here = v[static_cast<std::size_t>(grid.index(x, y, z))];
            squares += here * here;
            if (x + 1 < n) lag[0] += here * v[static_cast<std::size_t>(grid.index(x + 1, y, z))];
            if (y + 1 < n) lag[1] += here * v[static_cast<std::size_t>(grid.index(x, y + 1, z))];
            if (z + 1 < n) lag[2] += here * v[static_cast<std::size_t>(grid.index(x, y, z + 1))];
          }
    }
    const double voxels = static_cast<double>(row.fields) * n * n * n;
    const double pairs = static_cast<double>(row.fields) * (n - 1) * n * n;
    const double varianceTolerance = 5 * std::sqrt(2 * s / voxels);
    const double lagTolerance = 5 * std::sqrt(2 * s / pairs);
    EXPECT_NEAR(squares / voxels, 1.0, varianceTolerance);
    for (int a = 0; a < 3; a++) {
      const double expected = kernelCorrelation(fields.kernel(a), 1);
      EXPECT_NEAR(lag[a] / pairs, expected, lagTolerance) << "axis " << a;
      if (row.fwhm[a] == 0) {
        EXPECT_EQ(expected, 0.0) << "axis " << a;
      }
    }
    // FWHM 2 and 3 give lag-one correlations of 0.71 and 0.86, 3 and 4 0.86 and 0.92.
    EXPECT_LT(lagTolerance, 0.015);
  }
}

}  // namespace
