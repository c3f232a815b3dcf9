/*
 * Settles where the smoothness (FWHM) of a run comes from, estimates it from the map or from a
 * residual series, and puts the outcome into words. chooseSmoothness starts by resetting the
 * SmoothnessFacts and then fills in the source and the runner's own estimate. The describing
 * functions only read those facts, along with used, pluginEstimate and standsInForPlugin, which
 * therefore have to be set after chooseSmoothness has run.
 */
#include "SmoothnessChoice.h"

#include <cmath>
#include <cstdio>

#include "ResidualSeries.h"

namespace runner {
namespace {

// What the user can do when the data do not allow an estimate.
constexpr const char *kFwhmAdvice = "; give the smoothness with --fwhm F";
// The residual estimate's own memory for each voxel of the grid: a mean, a scale and a state.
constexpr std::size_t kResidualEstimateBytesPerVoxel = 2 * sizeof(double) + 1;

}  // namespace

// Returns false only with failure set. True does not promise an estimate: facts.runner stays empty
// when --fwhm gives the value, or when the estimate failed but something else can supply it.
bool chooseSmoothness(const Options &options, const MapImage &map, const std::vector<unsigned char> &mask,
                      SmoothnessFacts &facts, std::vector<std::string> &warnings, RunFailure &failure,
                      double modelDegreesOfFreedom) {
  facts = SmoothnessFacts{};
  if (options.fwhm) {
    facts.source = FwhmSource::Option;
    return true;
  }
  // An explicit --fwhm-from wins; without it a residuals file is preferred to the map.
  facts.source = options.fwhmFrom                ? *options.fwhmFrom
                 : options.residualsPath.empty() ? FwhmSource::Map
                                                 : FwhmSource::Residuals;
  // True when the runner's estimate is itself the value to use, so that failing to make it can end
  // the run.
  const bool answers = facts.source == FwhmSource::Map || facts.source == FwhmSource::Residuals;

  FieldSmoothness estimate;
  std::string why;
  bool made = false;
  // Asks which data are read, not which source answers: with residuals given and the plugin as
  // source, the runner still estimates from the residuals for comparison.
  facts.fromResiduals = !options.residualsPath.empty() && options.fwhmFrom != FwhmSource::Map;
  if (!options.residualsPath.empty() && !facts.fromResiduals)
    warnings.push_back("--residuals '" + options.residualsPath +
                       "' is not used: --fwhm-from map estimates from the map");
  if (facts.fromResiduals) {
    facts.estimatedFrom = options.residualsPath;
    // Judged from the header against the map, then read a volume at a time in each of the
    // estimate's passes: the memory needed does not grow with the number of volumes.
    ResidualSeries series;
    // A series that cannot be used or read ends the run even where the plugin would answer, unlike
    // an estimate that merely fails.
    if (!judgeResidualSeries(options.residualsPath, map, kResidualEstimateBytesPerVoxel, series, why)) {
      failure = RunFailure::input("--residuals: " + why);
      return false;
    }
    if (series.volumes < engine::kFewestResidualVolumes) {
      why = "--residuals: the residuals hold a single volume; their smoothness needs a series of volumes (a 4D file)";
    } else {
      engine::Grid grid;
      for (int a = 0; a < 3; a++) grid.dims[a] = map.dims[a];
      // The model's degrees of freedom count only when positive and below volumes - 1. For 200
      // volumes, 180 is passed on, while 199 or 250 becomes 0.
      const double df =
          modelDegreesOfFreedom > 0 && modelDegreesOfFreedom < series.volumes - 1 ? modelDegreesOfFreedom : 0;
      ResidualSmoothness residuals(grid, series.volumes, mask, df);
      // Each pass reads the whole series again from its first volume, and finish is called only
      // after the last pass.
      for (int pass = 0; pass < residuals.passesNeeded(); pass++)
        if (!readResidualVolumes(
                series, [&](int, const float *volume) { residuals.addVolume(pass, volume); }, why)) {
          failure = RunFailure::input("--residuals: " + why);
          return false;
        }
      made = residuals.finish(estimate, why);
      if (!made) why = "--residuals '" + options.residualsPath + "': " + why + kFwhmAdvice;
    }
  } else {
    facts.estimatedFrom = map.path;
    made = estimateMapSmoothness(map.values, map.dims, mask, estimate, why);
    if (!made) why = "'" + map.path + "': " + why + kFwhmAdvice;
  }
  if (!made) {
    // Without an estimate the run stops only if the estimate was to be the answer and nobody can
    // be asked. Otherwise the reason becomes a warning and facts.runner stays empty.
    if (answers && !options.interactive) {
      failure = RunFailure::input(why);
      return false;
    }
    warnings.push_back(why + " (the plugin's estimate is " + (options.interactive ? "offered instead)" : "used)"));
    return true;
  }
  facts.runner = estimate;
  // Voxels become millimetres axis by axis, since voxels need not be cubes: 2.5 voxels of 3 mm
  // give 7.5 mm.
  for (int a = 0; a < 3; a++) facts.axisMm[a] = estimate.axisVoxels[a] * map.voxelMm[a];
  if (estimate.nonFiniteVoxels > 0)
    warnings.push_back(std::to_string(estimate.nonFiniteVoxels) +
                       (estimate.nonFiniteVoxels == 1 ? " voxel" : " voxels") + " of '" + facts.estimatedFrom +
                       "' hold a value that is not a finite number and are left out of the smoothness "
                       "estimate");
  for (const std::string &w : smoothnessWarnings(estimate, map.voxelMm, runsPlugin(options.method)))
    warnings.push_back(w);
  return true;
}

// For F the second value is the error term's. Z has none, and its 0 is what chooseSmoothness
// treats as no model value.
double errorDegreesOfFreedom(const StatisticChoice &choice) {
  switch (choice.type) {
    case Statistic::T:
    case Statistic::R: return static_cast<double>(choice.df1);
    case Statistic::F: return static_cast<double>(choice.df2);
    case Statistic::Z: return 0;
  }
  return 0;
}

// Gives an empty string when the runner made no estimate. The model's degrees of freedom are named
// only when they differ from volumes - 1, so 200 volumes with 199 show just the volumes.
std::string describeEstimate(const SmoothnessFacts &facts) {
  if (!facts.runner) return "";
  const FieldSmoothness &e = *facts.runner;
  char from[512], text[1024];
  if (facts.fromResiduals && e.degreesOfFreedom != e.volumes - 1)
    std::snprintf(from, sizeof from, "the residuals '%s' (%ld voxels, %d volumes, the model's df %g)",
                  facts.estimatedFrom.c_str(), e.regionVoxels, e.volumes, e.degreesOfFreedom);
  else if (facts.fromResiduals)
    std::snprintf(from, sizeof from, "the residuals '%s' (%ld voxels, %d volumes)", facts.estimatedFrom.c_str(),
                  e.regionVoxels, e.volumes);
  else
    std::snprintf(from, sizeof from, "the map (%ld voxels)", e.regionVoxels);
  std::snprintf(text, sizeof text,
                "smoothness estimate from %s: FWHM %.2f, %.2f, %.2f voxels along i, j, k (%.2f, %.2f, %.2f mm); "
                "combined %.2f voxels",
                from, e.axisVoxels[0], e.axisVoxels[1], e.axisVoxels[2], facts.axisMm[0], facts.axisMm[1],
                facts.axisMm[2], e.combinedVoxels);
  return text;
}

std::string describeSmoothnessUsed(const SmoothnessFacts &facts) {
  char text[512];
  const double used = facts.used.value_or(0.0);
  std::string source;
  switch (facts.source) {
    case FwhmSource::Option: source = "given with --fwhm"; break;
    case FwhmSource::Terminal: source = "answered at the terminal"; break;
    case FwhmSource::Plugin: source = "the plugin's estimate"; break;
    case FwhmSource::Map:
    case FwhmSource::Residuals:
      source = std::string("the runner's estimate from the ") + (facts.fromResiduals ? "residuals" : "map");
      break;
  }
  // Replaces the wording chosen above, because the source still says Plugin although the value
  // came from the runner.
  if (facts.standsInForPlugin)
    source = std::string("the runner's estimate from the ") + (facts.fromResiduals ? "residuals" : "map") +
             ", since the plugin's was not a number";
  // Rounding to two decimals moves a value by at most 0.005, so only a larger gap is reported. An
  // estimate of 25.3 used as 20 gets the note; 3.004 used as 3 does not.
  if (facts.runner && (facts.source == FwhmSource::Map || facts.source == FwhmSource::Residuals) &&
      std::fabs(used - facts.runner->combinedVoxels) > 0.005)
    source += ", kept within the limits";
  std::snprintf(text, sizeof text, "FWHM %g voxels, %s", used, source.c_str());
  // Copied out before text is written again for the additions below.
  std::string words = text;
  if (facts.pluginEstimate) {
    std::snprintf(text, sizeof text, "; the plugin's estimate %g", *facts.pluginEstimate);
    words += text;
  }
  // Added only where the runner's estimate is not already the value named, for example "FWHM 3
  // voxels, answered at the terminal; the plugin's estimate 2.8; the runner's estimate 2.95".
  if (facts.runner && facts.source != FwhmSource::Map && facts.source != FwhmSource::Residuals &&
      !facts.standsInForPlugin) {
    std::snprintf(text, sizeof text, "; the runner's estimate %.2f", facts.runner->combinedVoxels);
    words += text;
  }
  return words;
}

// A plugin source whose value the runner replaced leaves the switch and is recorded as the
// residuals or map estimate that was really used.
std::string fwhmSourceRecord(const SmoothnessFacts &facts) {
  switch (facts.source) {
    case FwhmSource::Option: return "--fwhm";
    case FwhmSource::Terminal: return "terminal";
    case FwhmSource::Plugin:
      if (!facts.standsInForPlugin) return "plugin estimate";
      break;
    case FwhmSource::Map:
    case FwhmSource::Residuals: break;
  }
  return facts.fromResiduals ? "residuals estimate" : "map estimate";
}

}  // namespace runner
