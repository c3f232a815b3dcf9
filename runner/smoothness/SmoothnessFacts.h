// The run's smoothness facts: where the FWHM that answered came from, the engine's estimate made
// for the run, and the warnings on how well the simulation's model fits it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "SmoothnessEstimate.h"

namespace runner {

using engine::estimateMapSmoothness;
using engine::estimateResidualSmoothness;
using engine::FieldSmoothness;
using engine::kFewestSmoothnessPairs;
using engine::ResidualSmoothness;

// Axes whose FWHM differ by more than this ratio are reported as anisotropic.
constexpr double kAnisotropyRatio = 1.25;

// Warnings for the simulation's model: an estimate below 1 voxel (an unsmoothed map, or a few
// extreme values); for a model isotropic in voxels (the desktop methods' one FWHM), axes
// differing by more than kAnisotropyRatio and voxels that are not cubes. A model with each axis's
// own FWHM in voxels fits both as estimated.
std::vector<std::string> smoothnessWarnings(const FieldSmoothness &estimate, const double voxelMm[3],
                                            bool isotropicModel = true);

// Where the FWHM that answered the plugin's smoothness question came from.
enum class FwhmSource { Option, Map, Residuals, Plugin, Terminal };

// "--fwhm", "map", "residuals", "plugin", "terminal"
const char *fwhmSourceName(FwhmSource source);

// The smoothness facts of one run, for the summary and the other records of the run.
struct SmoothnessFacts {
  FwhmSource source = FwhmSource::Map;    // where the answer came from
  std::optional<FieldSmoothness> runner;  // the runner's estimate, when made
  bool fromResiduals = false;             // the runner's estimate came from the residuals
  std::string estimatedFrom;              // the file the runner's estimate came from
  double axisMm[3] = {0, 0, 0};           // the runner's per-axis estimate in mm
  std::optional<double> pluginEstimate;   // the plugin's logged estimate (may be NaN)
  bool standsInForPlugin = false;         // the runner's estimate replaced a plugin estimate that is not a number
  std::optional<double> used;             // the FWHM answered, in voxels
};

}  // namespace runner
