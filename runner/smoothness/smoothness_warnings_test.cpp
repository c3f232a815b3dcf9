// The warnings on how well the simulation's model fits the smoothness estimate: one FWHM in
// voxels for the desktop methods, each axis's own for the engine's.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SmoothnessFacts.h"

using namespace runner;

namespace {

TEST(SmoothnessWarnings, WarnsWhereTheSimulationsModelFitsBadly) {
  struct Case {
    double axes[3];
    double voxelMm[3];
    std::vector<const char *> warningParts;         // one FWHM in voxels
    std::vector<const char *> perAxisWarningParts;  // each axis's own FWHM
  };
  const Case cases[] = {
      {{3, 3.2, 3.5}, {2, 2, 2}, {}, {}},
      {{2, 2, 2.6}, {2, 2, 2}, {"differs between the axes (FWHM 2.00, 2.00, 2.60 voxels"}, {}},
      {{3, 3, 3}, {2, 2, 3}, {"not cubes (2 x 2 x 3 mm)"}, {}},
      {{3, 3, 1.5}, {3, 3, 6}, {"differs between the axes", "not cubes"}, {}},
      {{0.8, 0.9, 0.85},
       {2, 2, 2},
       {"the smoothness estimate 0.85 voxels is below 1 voxel"},
       {"the smoothness estimate 0.85 voxels is below 1 voxel"}},
  };
  for (const Case &c : cases) {
    FieldSmoothness estimate;
    for (int a = 0; a < 3; a++) estimate.axisVoxels[a] = c.axes[a];
    estimate.combinedVoxels = std::cbrt(c.axes[0] * c.axes[1] * c.axes[2]);
    for (bool isotropic : {true, false}) {
      SCOPED_TRACE(isotropic ? "one FWHM" : "each axis's own");
      const std::vector<const char *> &parts = isotropic ? c.warningParts : c.perAxisWarningParts;
      std::vector<std::string> warnings = smoothnessWarnings(estimate, c.voxelMm, isotropic);
      ASSERT_EQ(warnings.size(), parts.size());
      for (std::size_t k = 0; k < warnings.size(); k++)
        EXPECT_NE(warnings[k].find(parts[k]), std::string::npos) << warnings[k];
    }
  }
}

}  // namespace
