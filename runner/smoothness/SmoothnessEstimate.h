// The runner's own smoothness estimate: the first-difference estimate of a Gaussian field's FWHM,
// per axis, from the statistical map inside the analysis region or from the model's residuals.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace runner {

// Fewest pairs of neighbouring voxels inside the region on each axis for an estimate.
constexpr long kFewestSmoothnessPairs = 100;
// Axes whose FWHM differ by more than this ratio are reported as anisotropic.
constexpr double kAnisotropyRatio = 1.25;

// Per axis, with d the differences of neighbouring voxels whose two voxels are both inside the
// region (mean removed) and var the region's variance (mean removed):
//   FWHM = sqrt(-2 ln 2 / ln(1 - var(d) / (2 var))) voxels,
// the lag-one correlation of a field made by a Gaussian kernel of that FWHM. A field rougher than
// white noise (var(d) >= 2 var) reads 0. The combined value is the geometric mean of the axes.
struct FieldSmoothness {
  double axisVoxels[3] = {0, 0, 0};
  double combinedVoxels = 0;
  long regionVoxels = 0;
  long pairs[3] = {0, 0, 0};
  int volumes = 1;  // volumes pooled (residuals), 1 for a map
};

// The estimate from one map. The region is `mask` (one byte per voxel, non-zero inside) when it is
// not empty, else the voxels that are finite and non-zero. False with a message naming --fwhm when
// the region is too small or constant.
bool estimateMapSmoothness(const std::vector<float> &values, const int dims[3], const std::vector<unsigned char> &mask,
                           FieldSmoothness &estimate, std::string &error);

// The estimate from residuals: `series` holds `volumes` volumes of dims[0] * dims[1] * dims[2]
// values one after the other. Each voxel's series is scaled to unit variance about its mean and
// the variances of the values and of the differences are pooled over the volumes. The region is
// the voxels whose series is finite and not constant, within `mask` when it is not empty.
bool estimateResidualSmoothness(const std::vector<float> &series, int volumes, const int dims[3],
                                const std::vector<unsigned char> &mask, FieldSmoothness &estimate, std::string &error);

// Warnings for the simulation's model: axes differing by more than kAnisotropyRatio, an estimate
// below 1 voxel (an unsmoothed map, or a few extreme values), voxels that are not cubes.
std::vector<std::string> smoothnessWarnings(const FieldSmoothness &estimate, const double voxelMm[3]);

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
