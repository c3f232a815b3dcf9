// The mixed autocorrelation model, its empirical estimate from maps and residuals, and its fit:
// known a, b, c recovered from the model's own values and from fields simulated with them.
#include "Autocorrelation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "GaussianNullFields.h"
#include "MixedNullFields.h"
#include "SmoothnessEstimate.h"

using namespace engine;

namespace {

constexpr double kLn2 = 0.6931471805599453;

// The three mixed models of real-noise-like data, and Gaussian noise of a kernel FWHM 8 mm.
const MixedAutocorrelation kModels[] = {
    {0.6, 3.6, 12}, {0.4, 4.8, 15}, {0.3, 3, 10}, MixedAutocorrelation::ofGaussianKernel(8)};

Grid cube(int edge) {
  Grid g;
  g.dims[0] = g.dims[1] = g.dims[2] = edge;
  return g;
}

std::vector<float> mixedSeries(const Grid &grid, const double voxelMm[3], const MixedAutocorrelation &model,
                               int volumes, std::uint64_t seed) {
  MixedNullFields fields(grid, voxelMm, model, seed);
  std::vector<float> work(static_cast<std::size_t>(fields.workFloats()));
  std::vector<float> series(static_cast<std::size_t>(grid.voxels()) * static_cast<std::size_t>(volumes));
  for (int t = 0; t < volumes; t++)
    fields.make(static_cast<std::uint64_t>(t), work.data(),
                series.data() + static_cast<std::size_t>(t) * grid.voxels());
  return series;
}

TEST(MixedAutocorrelation, ValuesAndWidth) {
  struct Case {
    MixedAutocorrelation model;
    double fwhmMm;  // independent: the closed forms of the pure Gaussian and exponential
  };
  const Case cases[] = {
      {{1, 3, 50}, 2 * 3 * std::sqrt(2 * kLn2)},
      {MixedAutocorrelation::ofGaussianKernel(8), 8 * std::sqrt(2.0)},
      {{0, 7, 10}, 2 * 10 * kLn2},
      {{1, 0.5, 0.5}, 2 * 0.5 * std::sqrt(2 * kLn2)},
  };
  for (const Case &c : cases) {
    EXPECT_NEAR(c.model.fwhmMm(), c.fwhmMm, 1e-9);
    EXPECT_DOUBLE_EQ(c.model.at(0), 1.0);
  }
  for (const MixedAutocorrelation &m : kModels) {
    EXPECT_NEAR(m.at(m.fwhmMm() / 2), 0.5, 1e-12);
    EXPECT_NEAR(m.at(5.0), m.a * std::exp(-25.0 / (2 * m.b * m.b)) + (1 - m.a) * std::exp(-5.0 / m.c), 1e-15);
  }
  const MixedAutocorrelation bad{0.5, -1, 2};
  EXPECT_THROW(bad.fwhmMm(), std::invalid_argument);
  EXPECT_THROW(kModels[0].radiusAt(0), std::invalid_argument);
}

TEST(EmpiricalAutocorrelation, OffsetsFollowTheVoxelsInMm) {
  const double iso[3] = {2, 2, 2}, aniso[3] = {2, 2, 3};
  const std::vector<std::array<int, 3>> offsets = autocorrelationOffsets(cube(64), iso, 20);
  // 10 steps along each axis, 7 along each face diagonal (2.83 mm), 5 along each body diagonal.
  EXPECT_EQ(offsets.size(), 3u * 10 + 6u * 7 + 4u * 5);
  EXPECT_EQ(offsets.front(), (std::array<int, 3>{1, 0, 0}));
  const std::vector<std::array<int, 3>> stretched = autocorrelationOffsets(cube(64), aniso, 20);
  int alongZ = 0;
  for (const auto &o : stretched) alongZ += o[0] == 0 && o[1] == 0;
  EXPECT_EQ(alongZ, 6);  // 3, 6, .., 18 mm
  // A grid of 4 voxels along x holds offsets of 3 voxels at most along x.
  Grid narrow = cube(64);
  narrow.dims[0] = 4;
  for (const auto &o : autocorrelationOffsets(narrow, iso, 20)) EXPECT_LT(std::abs(o[0]), 4);
}

// The model's own values at the offsets of a 2 mm grid (and of 2 x 2 x 3 mm voxels): the fit
// finds a, b and c to the simplex's tolerance.
TEST(MixedFit, RecoversTheModelFromItsOwnValues) {
  const double grids[2][3] = {{2, 2, 2}, {2, 2, 3}};
  for (const auto &voxelMm : grids)
    for (const MixedAutocorrelation &m : kModels) {
      SCOPED_TRACE("a " + std::to_string(m.a) + ", b " + std::to_string(m.b) + ", c " + std::to_string(m.c) +
                   ", z voxel " + std::to_string(voxelMm[2]));
      EmpiricalAutocorrelation exact;
      for (const auto &o : autocorrelationOffsets(cube(64), voxelMm, kAutocorrelationRadiusMm)) {
        AutocorrelationPoint p;
        p.offset = o;
        p.radiusMm =
            std::sqrt(std::pow(o[0] * voxelMm[0], 2) + std::pow(o[1] * voxelMm[1], 2) + std::pow(o[2] * voxelMm[2], 2));
        p.correlation = m.at(p.radiusMm);
        p.pairs = 1000;
        exact.points.push_back(p);
      }
      MixedFit fit;
      std::string error;
      ASSERT_TRUE(fitMixedAutocorrelation(exact, fit, error)) << error;
      EXPECT_NEAR(fit.model.a, m.a, 1e-4);
      EXPECT_NEAR(fit.model.b, m.b, 1e-4 * m.b);
      if (m.a < 1) {
        EXPECT_NEAR(fit.model.c, m.c, 1e-4 * m.c);  // with no tail, c is not defined
      }
      EXPECT_NEAR(fit.model.fwhmMm(), m.fwhmMm(), 1e-4 * m.fwhmMm());
      EXPECT_LT(fit.rms, 1e-6);
    }
}

// Residuals simulated with a known model, 10 volumes of 64^3 at 2 mm. The empirical correlations
// spread by about 0.005 at 20 mm (the square root of the sum of the squared correlation over the
// grid's voxels and volumes, over their number); a, b, c and the FWHM are held to 3 to 5 times
// their spread over 20 data sets measured by smoothness_validation (0.008 in a, 0.6% in b, 5% in c,
// 1% in the FWHM for this model at 10 volumes).
TEST(MixedFit, RecoversTheModelFromSimulatedResiduals) {
  const double voxelMm[3] = {2, 2, 2};
  const Grid grid = cube(64);
  const MixedAutocorrelation &m = kModels[0];
  constexpr int kVolumes = 10;
  const std::vector<float> series = mixedSeries(grid, voxelMm, m, kVolumes, 2024);
  EmpiricalAutocorrelation empirical;
  std::string error;
  ASSERT_TRUE(
      residualAutocorrelation(series, kVolumes, grid, voxelMm, {}, empirical, error, 0, kAutocorrelationRadiusMm, 0))
      << error;
  EXPECT_EQ(empirical.volumes, kVolumes);
  EXPECT_EQ(empirical.degreesOfFreedom, kVolumes - 1);
  EXPECT_EQ(empirical.regionVoxels, grid.voxels());
  for (const AutocorrelationPoint &p : empirical.points)
    EXPECT_NEAR(p.correlation, m.at(p.radiusMm), 0.02) << p.radiusMm << " mm";
  MixedFit fit;
  ASSERT_TRUE(fitMixedAutocorrelation(empirical, fit, error)) << error;
  EXPECT_NEAR(fit.model.a, m.a, 0.04);
  EXPECT_NEAR(fit.model.b, m.b, 0.03 * m.b);
  EXPECT_NEAR(fit.model.c, m.c, 0.15 * m.c);
  EXPECT_NEAR(fit.model.fwhmMm(), m.fwhmMm(), 0.04 * m.fwhmMm());
}

// With 4 volumes, the mean sample correlation of two series falls short of their correlation (by
// 0.06 at 2 mm here, as E[r] says); corrected, it does not.
TEST(EmpiricalAutocorrelation, FewVolumesCorrectedForTheirDegreesOfFreedom) {
  const double voxelMm[3] = {2, 2, 2};
  const Grid grid = cube(64);
  const MixedAutocorrelation &m = kModels[0];
  constexpr int kVolumes = 4;
  const std::vector<float> series = mixedSeries(grid, voxelMm, m, kVolumes, 99);
  EmpiricalAutocorrelation empirical;
  std::string error;
  ASSERT_TRUE(residualAutocorrelation(series, kVolumes, grid, voxelMm, {}, empirical, error, 0, 6.5, 0)) << error;
  for (const AutocorrelationPoint &p : empirical.points)
    EXPECT_NEAR(p.correlation, m.at(p.radiusMm), 0.02) << p.radiusMm << " mm";
  // The uncorrected mean at one voxel along x, from the series themselves: short by the bias.
  const long n = grid.voxels();
  double sum = 0;
  long pairs = 0;
  for (long i = 0; i + 1 < n; i++) {
    if (i % grid.dims[0] == grid.dims[0] - 1) continue;
    double mx = 0, my = 0, sxy = 0, sxx = 0, syy = 0;
    for (int t = 0; t < kVolumes; t++) mx += series[t * n + i] / kVolumes, my += series[t * n + i + 1] / kVolumes;
    for (int t = 0; t < kVolumes; t++) {
      const double dx = series[t * n + i] - mx, dy = series[t * n + i + 1] - my;
      sxy += dx * dy, sxx += dx * dx, syy += dy * dy;
    }
    sum += sxy / std::sqrt(sxx * syy);
    pairs++;
  }
  const double rho = m.at(2.0);
  EXPECT_NEAR(sum / pairs, expectedSampleCorrelation(rho, kVolumes - 1), 0.01);
  EXPECT_LT(sum / pairs, rho - 0.04);
}

// A map's autocorrelation: a Gaussian kernel of FWHM 3 voxels at 1 mm makes acf exp(-r^2 2 ln 2 / 9),
// whose own FWHM is 3 sqrt(2). One 64^3 field's correlation at an offset has a standard error of
// about 0.012 (some 6,500 independent samples); the mean over four fields is held to 0.03, five
// of its standard errors, at each of the offsets.
TEST(EmpiricalAutocorrelation, FromAMapOfKnownSmoothness) {
  const double voxelMm[3] = {1, 1, 1}, fwhm[3] = {3, 3, 3};
  const Grid grid = cube(64);
  GaussianNullFields fields(grid, fwhm, 5);
  std::vector<float> work(static_cast<std::size_t>(fields.workFloats())), map(static_cast<std::size_t>(grid.voxels()));
  constexpr int kFields = 4;
  std::vector<double> mean;
  EmpiricalAutocorrelation empirical;
  std::string error;
  for (int k = 0; k < kFields; k++) {
    fields.make(static_cast<std::uint64_t>(k), work.data(), map.data());
    ASSERT_TRUE(mapAutocorrelation(map, grid, voxelMm, {}, empirical, error, 8.0)) << error;
    mean.resize(empirical.points.size(), 0.0);
    for (std::size_t i = 0; i < empirical.points.size(); i++) mean[i] += empirical.points[i].correlation / kFields;
  }
  EXPECT_EQ(empirical.volumes, 1);
  for (std::size_t i = 0; i < empirical.points.size(); i++) {
    const AutocorrelationPoint &p = empirical.points[i];
    EXPECT_NEAR(mean[i], std::exp(-p.radiusMm * p.radiusMm * 2 * kLn2 / 9), 0.03) << p.radiusMm;
  }
  MixedFit fit;
  ASSERT_TRUE(fitMixedAutocorrelation(empirical, fit, error)) << error;
  EXPECT_NEAR(fit.model.fwhmMm(), 3.0 * std::sqrt(2.0), 0.15);
  EXPECT_NEAR(fit.model.kernelFwhmMm(), 3.0, 0.1);
}

// Offsets are shared among threads one at a time: the same sums for any thread count.
TEST(EmpiricalAutocorrelation, SameForAnyThreadCount) {
  const double voxelMm[3] = {2, 2, 2.5};
  const Grid grid = cube(24);
  const std::vector<float> series = mixedSeries(grid, voxelMm, kModels[1], 3, 1);
  std::vector<EmpiricalAutocorrelation> results;
  for (int threads : {1, 2, 5}) {
    EmpiricalAutocorrelation e;
    std::string error;
    ASSERT_TRUE(residualAutocorrelation(series, 3, grid, voxelMm, {}, e, error, 0, 12, threads)) << error;
    results.push_back(e);
  }
  for (std::size_t k = 1; k < results.size(); k++) {
    ASSERT_EQ(results[k].points.size(), results[0].points.size());
    for (std::size_t j = 0; j < results[0].points.size(); j++)
      EXPECT_EQ(results[k].points[j].correlation, results[0].points[j].correlation);
  }
}

TEST(EmpiricalAutocorrelation, RefusesWhatItCannotEstimate) {
  const double voxelMm[3] = {2, 2, 2};
  const Grid small = cube(4), grid = cube(16);
  std::vector<float> tiny(64, 1.0f);
  for (std::size_t i = 0; i < tiny.size(); i++) tiny[i] = static_cast<float>(i % 5);
  std::vector<float> constant(static_cast<std::size_t>(grid.voxels()), 3.0f);
  EmpiricalAutocorrelation e;
  std::string error;
  EXPECT_FALSE(mapAutocorrelation(tiny, small, voxelMm, {}, e, error));
  EXPECT_NE(error.find("too small"), std::string::npos) << error;
  EXPECT_FALSE(mapAutocorrelation(constant, grid, voxelMm, {}, e, error));
  EXPECT_NE(error.find("constant"), std::string::npos) << error;
  EXPECT_FALSE(residualAutocorrelation(constant, 1, grid, voxelMm, {}, e, error));
  EXPECT_NE(error.find("single volume"), std::string::npos) << error;
  EXPECT_EQ(error.find("--"), std::string::npos) << error;
  MixedFit fit;
  EmpiricalAutocorrelation two;
  two.points.resize(2);
  EXPECT_FALSE(fitMixedAutocorrelation(two, fit, error));
  two.points.resize(3);
  two.points[1].correlation = NAN;
  EXPECT_FALSE(fitMixedAutocorrelation(two, fit, error));
}

}  // namespace
