// The smoothness estimate on Gaussian fields of known FWHM: from the map (whole grid, inside a
// mask, the map 0 outside it) and from 4D residuals, corrected for their degrees of freedom; the
// voxels it leaves out, the regions it refuses, and the expected sample correlation it inverts.
#include "SmoothnessEstimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "NullFields.h"

using namespace engine;

namespace {

constexpr int kEdge = 64;
const int kDims[3] = {kEdge, kEdge, kEdge};
constexpr double kTolerance = 0.05;  // relative
constexpr double kPi = 3.141592653589793;

std::size_t flat(int x, int y, int z) { return static_cast<std::size_t>(x + kEdge * (y + kEdge * z)); }

// A ball of radius 26 voxels about the grid's centre: about 74,000 voxels, brain-like in shape.
std::vector<unsigned char> ballMask() {
  std::vector<unsigned char> mask(static_cast<std::size_t>(kEdge) * kEdge * kEdge, 0);
  for (int z = 0; z < kEdge; z++)
    for (int y = 0; y < kEdge; y++)
      for (int x = 0; x < kEdge; x++) {
        const double dx = x - 31.5, dy = y - 31.5, dz = z - 31.5;
        mask[flat(x, y, z)] = dx * dx + dy * dy + dz * dz <= 26.0 * 26.0 ? 1 : 0;
      }
  return mask;
}

// `volumes` independent fields of one FWHM, one after the other, each voxel given its own scale
// and offset (which the estimate must not see).
std::vector<float> residualSeries(double fwhm, int volumes, std::uint64_t seed) {
  std::vector<float> series;
  for (int t = 0; t < volumes; t++) {
    std::vector<float> volume = validation::gaussianNullField(kDims, fwhm, seed + static_cast<std::uint64_t>(t));
    for (std::size_t i = 0; i < volume.size(); i++)
      volume[i] = static_cast<float>(volume[i] * (1.0 + (i % 7)) + 100.0 * (i % 3));
    series.insert(series.end(), volume.begin(), volume.end());
  }
  return series;
}

enum class Source { Map, MapInMask, MapZeroOutside, Residuals };

const char *nameOf(Source s) {
  switch (s) {
    case Source::Map: return "map";
    case Source::MapInMask: return "map in a mask";
    case Source::MapZeroOutside: return "map 0 outside the mask, no mask given";
    case Source::Residuals: return "4D residuals";
  }
  return "?";
}

TEST(SmoothnessEstimate, WithinFivePercentOfTheTrueFwhm) {
  const std::vector<unsigned char> ball = ballMask();
  const double fwhms[] = {2, 3, 4, 6};
  const Source sources[] = {Source::Map, Source::MapInMask, Source::MapZeroOutside, Source::Residuals};
  constexpr int kResidualVolumes = 20;
  std::uint64_t seed = 11;
  for (double fwhm : fwhms)
    for (Source source : sources) {
      SCOPED_TRACE(std::string(nameOf(source)) + ", FWHM " + std::to_string(fwhm));
      FieldSmoothness estimate;
      std::string error;
      bool made = false;
      if (source == Source::Residuals) {
        made = estimateResidualSmoothness(residualSeries(fwhm, kResidualVolumes, seed), kResidualVolumes, kDims, ball,
                                          estimate, error);
        seed += kResidualVolumes;
      } else {
        std::vector<float> map = validation::gaussianNullField(kDims, fwhm, seed++);
        if (source != Source::Map)
          for (std::size_t i = 0; i < map.size(); i++)
            if (!ball[i]) map[i] = 0.0f;
        made = estimateMapSmoothness(map, kDims, source == Source::MapInMask ? ball : std::vector<unsigned char>{},
                                     estimate, error);
      }
      ASSERT_TRUE(made) << error;
      for (int a = 0; a < 3; a++) EXPECT_NEAR(estimate.axisVoxels[a], fwhm, 2 * kTolerance * fwhm) << "axis " << a;
      EXPECT_NEAR(estimate.combinedVoxels, fwhm, kTolerance * fwhm);
      EXPECT_NEAR(std::cbrt(estimate.axisVoxels[0] * estimate.axisVoxels[1] * estimate.axisVoxels[2]),
                  estimate.combinedVoxels, 1e-12);
      long inBall = 0;
      for (unsigned char b : ball) inBall += b;
      EXPECT_EQ(estimate.regionVoxels, source == Source::Map ? kEdge * kEdge * kEdge : inBall);
      EXPECT_EQ(estimate.volumes, source == Source::Residuals ? kResidualVolumes : 1);
      EXPECT_EQ(estimate.nonFiniteVoxels, 0);
    }
}

// Few volumes are where the uncorrected estimate read low (3.76 for 4.00 at 10 volumes). Over
// 64^3 voxels of FWHM 4 the estimate's own spread is about 0.3% (its spread across seeds), so 1%
// holds the bias to the stated bound with room for that spread.
TEST(SmoothnessEstimate, ResidualsWithinOnePercentAtFewVolumes) {
  constexpr double kFwhm = 4.0, kOnePercent = 0.01;
  const int volumeCounts[] = {10, 40};
  for (int volumes : volumeCounts) {
    SCOPED_TRACE(std::to_string(volumes) + " volumes");
    FieldSmoothness estimate;
    std::string error;
    ASSERT_TRUE(estimateResidualSmoothness(residualSeries(kFwhm, volumes, 500), volumes, kDims, {}, estimate, error))
        << error;
    EXPECT_NEAR(estimate.combinedVoxels, kFwhm, kOnePercent * kFwhm);
    for (int a = 0; a < 3; a++) EXPECT_NEAR(estimate.axisVoxels[a], kFwhm, 2 * kOnePercent * kFwhm) << "axis " << a;
    EXPECT_EQ(estimate.degreesOfFreedom, volumes - 1);
    EXPECT_EQ(estimate.regionVoxels, kEdge * kEdge * kEdge);
  }
}

// Residuals of a model with an intercept and a linear trend: two degrees of freedom fewer than
// the volumes. Given as such they read true; taken for volumes - 1 they are corrected too little
// and read low.
TEST(SmoothnessEstimate, TheModelsDegreesOfFreedomWhenGiven) {
  constexpr int kVolumes = 10;
  constexpr double kFwhm = 4.0;
  std::vector<float> series = residualSeries(kFwhm, kVolumes, 900);
  const std::size_t n = static_cast<std::size_t>(kEdge) * kEdge * kEdge;
  for (std::size_t i = 0; i < n; i++) {
    double mean = 0, slope = 0, spread = 0;
    for (int t = 0; t < kVolumes; t++) mean += series[t * n + i] / static_cast<double>(kVolumes);
    for (int t = 0; t < kVolumes; t++) {
      const double centred = t - 0.5 * (kVolumes - 1);
      slope += centred * series[t * n + i];
      spread += centred * centred;
    }
    slope /= spread;
    for (int t = 0; t < kVolumes; t++)
      series[t * n + i] = static_cast<float>(series[t * n + i] - mean - slope * (t - 0.5 * (kVolumes - 1)));
  }
  FieldSmoothness given, assumed;
  std::string error;
  ASSERT_TRUE(estimateResidualSmoothness(series, kVolumes, kDims, {}, given, error, kVolumes - 2)) << error;
  ASSERT_TRUE(estimateResidualSmoothness(series, kVolumes, kDims, {}, assumed, error)) << error;
  EXPECT_NEAR(given.combinedVoxels, kFwhm, 0.01 * kFwhm);
  EXPECT_EQ(given.degreesOfFreedom, kVolumes - 2);
  EXPECT_LT(assumed.combinedVoxels, given.combinedVoxels);
}

// A voxel with a value that is not a finite number is outside the region: the estimate is the one
// made with that voxel masked out, and it is counted, except a voxel non-finite throughout with
// no mask given (the data's own outside).
TEST(SmoothnessEstimate, NonFiniteResidualsLeftOutAndCounted) {
  constexpr int kVolumes = 6;
  const std::size_t n = static_cast<std::size_t>(kEdge) * kEdge * kEdge;
  const std::vector<float> clean = residualSeries(3.0, kVolumes, 40);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<unsigned char> ball = ballMask();
  struct Case {
    const char *name;
    float bad;
    bool everyVolume;
    bool withMask;
    bool counted;
  };
  const Case cases[] = {
      {"NaN in one volume", nan, false, false, true},
      {"infinity in one volume", inf, false, false, true},
      {"NaN throughout, no mask", nan, true, false, false},
      {"NaN throughout, in the mask", nan, true, true, true},
  };
  // Eight voxels along a row through the ball's middle and one in a corner outside it.
  std::vector<std::size_t> spoiled;
  for (int x = 20; x < 44; x += 3) spoiled.push_back(flat(x, 32, 32));
  spoiled.push_back(flat(1, 1, 1));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> series = clean;
    std::vector<unsigned char> without = c.withMask ? ball : std::vector<unsigned char>(n, 1);
    long inRegion = 0;
    for (std::size_t v : spoiled) {
      for (int t = 0; t < kVolumes; t++)
        if (c.everyVolume || t == 2) series[t * n + v] = c.bad;
      inRegion += without[v] != 0;
      without[v] = 0;
    }
    FieldSmoothness spoilt, masked;
    std::string error;
    ASSERT_TRUE(estimateResidualSmoothness(series, kVolumes, kDims, c.withMask ? ball : std::vector<unsigned char>{},
                                           spoilt, error))
        << error;
    ASSERT_TRUE(estimateResidualSmoothness(clean, kVolumes, kDims, without, masked, error)) << error;
    EXPECT_EQ(spoilt.nonFiniteVoxels, c.counted ? inRegion : 0);
    EXPECT_EQ(spoilt.regionVoxels, masked.regionVoxels);
    for (int a = 0; a < 3; a++) {
      EXPECT_EQ(spoilt.pairs[a], masked.pairs[a]);
      EXPECT_EQ(spoilt.axisVoxels[a], masked.axisVoxels[a]);
    }
  }
}

TEST(SmoothnessEstimate, NonFiniteMapVoxelsInsideTheMaskCounted) {
  std::vector<float> map = validation::gaussianNullField(kDims, 3, 8);
  const std::vector<unsigned char> ball = ballMask();
  map[flat(32, 32, 32)] = std::numeric_limits<float>::quiet_NaN();  // inside the ball
  map[flat(0, 0, 0)] = std::numeric_limits<float>::quiet_NaN();     // outside it
  FieldSmoothness inMask, noMask;
  std::string error;
  ASSERT_TRUE(estimateMapSmoothness(map, kDims, ball, inMask, error)) << error;
  ASSERT_TRUE(estimateMapSmoothness(map, kDims, {}, noMask, error)) << error;
  EXPECT_EQ(inMask.nonFiniteVoxels, 1);
  EXPECT_EQ(noMask.nonFiniteVoxels, 0);  // without a mask, the map's own outside
  EXPECT_EQ(noMask.regionVoxels, kEdge * kEdge * kEdge - 2);
}

TEST(SmoothnessEstimate, WhiteNoiseReadsBelowOneVoxel) {
  FieldSmoothness estimate;
  std::string error;
  ASSERT_TRUE(estimateMapSmoothness(validation::gaussianNullField(kDims, 0.0, 5), kDims, {}, estimate, error)) << error;
  EXPECT_LT(estimate.combinedVoxels, 1.0);
  EXPECT_TRUE(std::isfinite(estimate.combinedVoxels));
}

TEST(SmoothnessEstimate, RefusesRegionsItCannotEstimate) {
  const int small[3] = {4, 4, 4};
  std::vector<float> smallField = validation::gaussianNullField(small, 2, 3);
  std::vector<float> constant(static_cast<std::size_t>(kEdge) * kEdge * kEdge, 2.5f);
  std::vector<float> sparse(constant.size(), 0.0f);  // 30 non-zero voxels: too few pairs
  for (int x = 0; x < 30; x++) sparse[flat(x, 5, 5)] = 1.0f + x;
  std::vector<unsigned char> tinyMask(constant.size(), 0);
  for (int z = 0; z < 3; z++)
    for (int y = 0; y < 3; y++)
      for (int x = 0; x < 3; x++) tinyMask[flat(x + 10, y + 10, z + 10)] = 1;
  std::vector<float> field = validation::gaussianNullField(kDims, 3, 4);
  std::vector<float> constantSeries(constant);
  constantSeries.insert(constantSeries.end(), constant.begin(), constant.end());
  struct Case {
    const char *name;
    const std::vector<float> *values;
    const int *dims;
    const std::vector<unsigned char> *mask;
    int residualVolumes;  // 0: a map
    const char *messagePart;
  };
  const std::vector<unsigned char> none;
  const Case cases[] = {
      {"grid of 4 cubed", &smallField, small, &none, 0, "48 pairs of neighbouring voxels along i, at least 100"},
      {"constant map", &constant, kDims, &none, 0, "constant field"},
      {"30 non-zero voxels in a row", &sparse, kDims, &none, 0, "region (30 voxels) is too small"},
      {"mask of 27 voxels", &field, kDims, &tinyMask, 0, "region (27 voxels) is too small"},
      {"single residual volume", &field, kDims, &none, 1, "the residuals hold a single volume"},
      {"residuals constant in time", &constantSeries, kDims, &none, 2, "region (0 voxels) is too small"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FieldSmoothness estimate;
    std::string error;
    const bool made = c.residualVolumes > 0
                          ? estimateResidualSmoothness(*c.values, c.residualVolumes, c.dims, *c.mask, estimate, error)
                          : estimateMapSmoothness(*c.values, c.dims, *c.mask, estimate, error);
    EXPECT_FALSE(made);
    EXPECT_NE(error.find(c.messagePart), std::string::npos) << error;
    EXPECT_EQ(error.find("--"), std::string::npos) << "names a program's option: " << error;
  }
}

// The passes' order is the contract: each pass sees every volume once, in order, before the next.
TEST(SmoothnessEstimate, VolumesGivenOutOfTurnAreRefused) {
  Grid grid;
  grid.dims[0] = grid.dims[1] = grid.dims[2] = 8;
  const std::vector<float> volume(512, 1.0f);
  struct Case {
    const char *name;
    std::vector<int> passes;  // the pass of each volume given, in order
    bool finishes;            // finish() then returns rather than throws
  };
  const Case cases[] = {
      {"both passes in order", {0, 0, 0, 1, 1, 1}, true},
      {"second pass first", {1}, false},
      {"a fourth volume in the first pass", {0, 0, 0, 0}, false},
      {"the second pass begun before the first ends", {0, 0, 1}, false},
      {"a third pass", {0, 0, 0, 1, 1, 1, 2}, false},
      {"finished after the first pass", {0, 0, 0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResidualSmoothness residuals(grid, 3);
    bool threw = false;
    try {
      for (int pass : c.passes) residuals.addVolume(pass, volume.data());
      FieldSmoothness estimate;
      std::string error;
      residuals.finish(estimate, error);
    } catch (const std::logic_error &) {
      threw = true;
    }
    EXPECT_EQ(threw, !c.finishes);
  }
  EXPECT_THROW(ResidualSmoothness(grid, 3, std::vector<unsigned char>(10, 1)), std::invalid_argument);
  EXPECT_THROW(ResidualSmoothness(grid, 3, {}, 2.5), std::invalid_argument);  // more than volumes - 1
  EXPECT_THROW(ResidualSmoothness(grid, 3, {}, -1), std::invalid_argument);
}

// E[r] against independent references: the closed form (2 / pi) arcsin rho for one degree of
// freedom, Hotelling's expansion rho (1 - (1 - rho^2) / (2 nu)) to within its next order, and the
// mean of simulated sample correlations; and the inverse undoes it.
TEST(SmoothnessEstimate, ExpectedSampleCorrelation) {
  for (double rho : {-0.9, -0.3, 0.0, 0.2, 0.6, 0.95, 0.999})
    EXPECT_NEAR(expectedSampleCorrelation(rho, 1.0), 2.0 / kPi * std::asin(rho), 1e-6) << rho;
  for (double nu : {50.0, 200.0})
    for (double rho : {0.3, 0.9}) {
      const double firstOrder = rho * (1.0 - (1.0 - rho * rho) / (2.0 * nu));
      EXPECT_NEAR(expectedSampleCorrelation(rho, nu), firstOrder, 2.0 / (nu * nu)) << nu << " " << rho;
    }
  // 200,000 sample correlations of 5 observations (nu 4, mean removed) at rho 0.9: their mean has
  // a standard error below 2.5e-4, and the expected value lies 0.022 below rho.
  validation::NormalDeviates normal(77);
  constexpr int kSamples = 200000, kObservations = 5;
  constexpr double kRho = 0.9;
  double sum = 0;
  for (int s = 0; s < kSamples; s++) {
    double x[kObservations], y[kObservations], mx = 0, my = 0;
    for (int k = 0; k < kObservations; k++) {
      x[k] = normal.next();
      y[k] = kRho * x[k] + std::sqrt(1 - kRho * kRho) * normal.next();
      mx += x[k] / kObservations;
      my += y[k] / kObservations;
    }
    double sxy = 0, sxx = 0, syy = 0;
    for (int k = 0; k < kObservations; k++) {
      sxy += (x[k] - mx) * (y[k] - my);
      sxx += (x[k] - mx) * (x[k] - mx);
      syy += (y[k] - my) * (y[k] - my);
    }
    sum += sxy / std::sqrt(sxx * syy);
  }
  EXPECT_NEAR(expectedSampleCorrelation(kRho, kObservations - 1), sum / kSamples, 1e-3);
  EXPECT_LT(expectedSampleCorrelation(kRho, kObservations - 1), kRho - 0.015);
  for (double nu : {1.0, 4.0, 9.0, 39.0})
    for (double rho : {-0.5, 0.1, 0.8, 0.98}) {
      EXPECT_NEAR(correlationFromSampleMean(expectedSampleCorrelation(rho, nu), nu), rho, 1e-12) << nu << " " << rho;
    }
}

}  // namespace
