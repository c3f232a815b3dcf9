/*
 * Turns a finished smoothness estimate into warnings for the user and names the source of the FWHM
 * that was used. It makes no estimate itself: it reads the per-axis and combined values, the voxel
 * sizes and whether the simulation uses one FWHM for all axes.
 */
#include "SmoothnessFacts.h"

#include <algorithm>
#include <cstdio>

namespace runner {

std::vector<std::string> smoothnessWarnings(const FieldSmoothness &estimate, const double voxelMm[3],
                                            bool isotropicModel) {
  std::vector<std::string> warnings;
  const double *axes = estimate.axisVoxels;
  const double largest = std::max({axes[0], axes[1], axes[2]}), smallest = std::min({axes[0], axes[1], axes[2]});
  char text[320];
  // Skipped for a model with a FWHM per axis, which needs no mean across them. Three equal axes of
  // 0 do not warn, since 0 is not greater than 0.
  if (isotropicModel && largest > kAnisotropyRatio * smallest) {
    std::snprintf(text, sizeof text,
                  "the smoothness differs between the axes (FWHM %.2f, %.2f, %.2f voxels along i, j, k); the "
                  "simulation is isotropic and uses their geometric mean %.2f",
                  axes[0], axes[1], axes[2], estimate.combinedVoxels);
    // The vector stores its own string, so the buffer can be reused for the next message.
    warnings.push_back(text);
  }
  // Applies to both kinds of model.
  if (estimate.combinedVoxels < 1.0) {
    std::snprintf(
        text, sizeof text,
        "the smoothness estimate %.2f voxels is below 1 voxel, rougher than any smoothed noise the simulation "
        "makes: the map may be unsmoothed or hold a few extreme values; give the model's residuals with "
        "--residuals or the smoothness with --fwhm",
        estimate.combinedVoxels);
    warnings.push_back(text);
  }
  if (isotropicModel && (voxelMm[0] != voxelMm[1] || voxelMm[1] != voxelMm[2])) {
    std::snprintf(text, sizeof text,
                  "the voxels are not cubes (%g x %g x %g mm); the simulation is isotropic in voxels, so the same "
                  "FWHM in voxels stands for different widths in mm along the axes",
                  voxelMm[0], voxelMm[1], voxelMm[2]);
    warnings.push_back(text);
  }
  return warnings;
}

const char *fwhmSourceName(FwhmSource source) {
  switch (source) {
    case FwhmSource::Option: return "--fwhm";
    case FwhmSource::Map: return "map";
    case FwhmSource::Residuals: return "residuals";
    case FwhmSource::Plugin: return "plugin";
    case FwhmSource::Terminal: return "terminal";
  }
  return "?";
}

}  // namespace runner
