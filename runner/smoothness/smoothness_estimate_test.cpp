// The runner's smoothness estimate on Gaussian fields of known FWHM: from the map (whole grid,
// inside a mask, the map 0 outside it) and from 4D residuals; and the regions it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "NullFields.h"
#include "SmoothnessEstimate.h"

using namespace runner;

namespace {

constexpr int kEdge = 64;
const int kDims[3] = {kEdge, kEdge, kEdge};
// The combined value must lie within this share of the true FWHM and each axis within twice it:
// for FWHM 2, 1.9 to 2.1 combined and 1.8 to 2.2 per axis.
constexpr double kTolerance = 0.05;  // relative

// Must keep the estimator's order, x fastest, or the masks would mark other voxels than intended.
std::size_t flat(int x, int y, int z) { return static_cast<std::size_t>(x + kEdge * (y + kEdge * z)); }

// A ball of radius 26 voxels about the grid's centre: about 74,000 voxels, brain-like in shape.
std::vector<unsigned char> ballMask() {
  std::vector<unsigned char> mask(static_cast<std::size_t>(kEdge) * kEdge * kEdge, 0);
  for (int z = 0; z < kEdge; z++)
    for (int y = 0; y < kEdge; y++)
      for (int x = 0; x < kEdge; x++) {
        // The indices run from 0 to 63, so the centre is 31.5. The ball covers 6 to 57 on each
        // axis and stays clear of the grid's edge.
        const double dx = x - 31.5, dy = y - 31.5, dz = z - 31.5;
        mask[flat(x, y, z)] = dx * dx + dy * dy + dz * dz <= 26.0 * 26.0 ? 1 : 0;
      }
  return mask;
}

// The ways a field reaches the estimator. The last two map cases should find the same region, one
// through the mask and the other through the non-zero voxels.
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
  constexpr int kResidualVolumes = 20;  // few volumes make the unit-variance scaling itself rough
  // Raised for each field drawn, so no two fields in the test share a seed.
  std::uint64_t seed = 11;
  for (double fwhm : fwhms)
    for (Source source : sources) {
      SCOPED_TRACE(std::string(nameOf(source)) + ", FWHM " + std::to_string(fwhm));
      FieldSmoothness estimate;
      std::string error;
      bool made = false;
      if (source == Source::Residuals) {
        // Residuals with an arbitrary scale and offset per voxel: the unit-variance scaling removes both.
        std::vector<float> series;
        for (int t = 0; t < kResidualVolumes; t++) {
          std::vector<float> volume = validation::gaussianNullField(kDims, fwhm, seed++);
          // Factors run from 1 to 7 and offsets are 0, 100 or 200, fixed for a voxel across the
          // volumes: voxel 5 is multiplied by 6 and shifted by 200. Left in place, the offsets
          // would swamp the differences between neighbours.
          for (std::size_t i = 0; i < volume.size(); i++)
            volume[i] = static_cast<float>(volume[i] * (1.0 + (i % 7)) + 100.0 * (i % 3));
          series.insert(series.end(), volume.begin(), volume.end());
        }
        made = estimateResidualSmoothness(series, kResidualVolumes, kDims, ball, estimate, error);
      } else {
        std::vector<float> map = validation::gaussianNullField(kDims, fwhm, seed++);
        if (source != Source::Map)
          for (std::size_t i = 0; i < map.size(); i++)
            if (!ball[i]) map[i] = 0.0f;
        // An empty mask makes the estimator pick the finite non-zero voxels itself.
        made = estimateMapSmoothness(map, kDims, source == Source::MapInMask ? ball : std::vector<unsigned char>{},
                                     estimate, error);
      }
      ASSERT_TRUE(made) << error;
      for (int a = 0; a < 3; a++) EXPECT_NEAR(estimate.axisVoxels[a], fwhm, 2 * kTolerance * fwhm) << "axis " << a;
      EXPECT_NEAR(estimate.combinedVoxels, fwhm, kTolerance * fwhm);
      // Ties the combined value to the geometric mean of the axes, apart from rounding.
      EXPECT_NEAR(std::cbrt(estimate.axisVoxels[0] * estimate.axisVoxels[1] * estimate.axisVoxels[2]),
                  estimate.combinedVoxels, 1e-12);
      // The mask holds only 0 and 1, so its sum is the number of voxels inside.
      long inBall = 0;
      for (unsigned char b : ball) inBall += b;
      // The count is for one volume even for residuals, so 20 pooled volumes still report the ball
      // once.
      EXPECT_EQ(estimate.regionVoxels, source == Source::Map ? kEdge * kEdge * kEdge : inBall);
      EXPECT_EQ(estimate.volumes, source == Source::Residuals ? kResidualVolumes : 1);
    }
}

// Neighbours in white noise are nearly uncorrelated, so the ratio is close to 1: 0.99 would read
// about 0.55 voxels, and 1 or more reads 0. Either is a finite result, not a refusal.
TEST(SmoothnessEstimate, WhiteNoiseReadsBelowOneVoxel) {
  FieldSmoothness estimate;
  std::string error;
  ASSERT_TRUE(estimateMapSmoothness(validation::gaussianNullField(kDims, 0, 5), kDims, {}, estimate, error)) << error;
  EXPECT_LT(estimate.combinedVoxels, 1.0);
  EXPECT_TRUE(std::isfinite(estimate.combinedVoxels));
}

TEST(SmoothnessEstimate, RefusesRegionsItCannotEstimate) {
  const int small[3] = {4, 4, 4};
  std::vector<float> smallField = validation::gaussianNullField(small, 2, 3);
  // Has ample pairs, so it gets past the size check and fails on the variance. 2.5 sums without
  // rounding here, which makes that variance exactly 0.
  std::vector<float> constant(static_cast<std::size_t>(kEdge) * kEdge * kEdge, 2.5f);
  std::vector<float> sparse(constant.size(), 0.0f);  // 30 non-zero voxels: too few pairs
  // Gives 29 pairs along i and none along j or k. Starting at 1 keeps the voxel at x = 0 non-zero
  // and so in the region.
  for (int x = 0; x < 30; x++) sparse[flat(x, 5, 5)] = 1.0f + x;
  std::vector<unsigned char> tinyMask(constant.size(), 0);
  // A cube of 3 voxels a side has 2 * 3 * 3 = 18 pairs on each axis, under the 100 needed.
  for (int z = 0; z < 3; z++)
    for (int y = 0; y < 3; y++)
      for (int x = 0; x < 3; x++) tinyMask[flat(x + 10, y + 10, z + 10)] = 1;
  std::vector<float> field = validation::gaussianNullField(kDims, 3, 4);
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
      {"single residual volume", &field, kDims, &none, 1, "--residuals: the residuals hold a single volume"},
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
    // The single-volume message asks for a series of volumes instead of naming --fwhm.
    if (c.residualVolumes == 0) {
      EXPECT_NE(error.find("--fwhm"), std::string::npos) << error;
    }
  }
}

TEST(SmoothnessEstimate, WarnsWhereTheSimulationsModelFitsBadly) {
  struct Case {
    double axes[3];
    double voxelMm[3];
    std::vector<const char *> warningParts;
  };
  // The parts are listed in the order the warnings are added: axes, below one voxel, voxel shape.
  // In the fourth case 3 exceeds 1.25 * 1.5 = 1.875; in the last the axes stay within the ratio
  // and only their mean of 0.85 warns.
  const Case cases[] = {
      {{3, 3.2, 3.5}, {2, 2, 2}, {}},
      {{2, 2, 2.6}, {2, 2, 2}, {"differs between the axes (FWHM 2.00, 2.00, 2.60 voxels"}},
      {{3, 3, 3}, {2, 2, 3}, {"not cubes (2 x 2 x 3 mm)"}},
      {{3, 3, 1.5}, {3, 3, 6}, {"differs between the axes", "not cubes"}},
      {{0.8, 0.9, 0.85}, {2, 2, 2}, {"the smoothness estimate 0.85 voxels is below 1 voxel"}},
  };
  for (const Case &c : cases) {
    FieldSmoothness estimate;
    for (int a = 0; a < 3; a++) estimate.axisVoxels[a] = c.axes[a];
    estimate.combinedVoxels = std::cbrt(c.axes[0] * c.axes[1] * c.axes[2]);
    std::vector<std::string> warnings = smoothnessWarnings(estimate, c.voxelMm);
    // Stops the test on a different count, since the loop below indexes both lists together.
    ASSERT_EQ(warnings.size(), c.warningParts.size());
    for (std::size_t k = 0; k < warnings.size(); k++)
      EXPECT_NE(warnings[k].find(c.warningParts[k]), std::string::npos) << warnings[k];
  }
}

}  // namespace
