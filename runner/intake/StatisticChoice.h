// What the map holds and at which voxel-level threshold the plugin is to work: from the NIfTI
// intent and the command line, in the plugin's own terms (map type code, degrees of freedom).
#pragma once

#include <string>
#include <vector>

#include "NiftiIntake.h"
#include "RunFailure.h"
#include "RunnerOptions.h"
#include "StatisticConversions.h"

namespace runner {

// NIfTI-1 intent codes the runner reads (nifti1.h).
constexpr int kIntentNone = 0;
constexpr int kIntentCorrelation = 2;  // p1: degrees of freedom (n - 2)
constexpr int kIntentTTest = 3;        // p1: degrees of freedom
constexpr int kIntentFTest = 4;        // p1: numerator, p2: denominator degrees of freedom
constexpr int kIntentZScore = 5;

// The plugin's map type codes (its record's MapType).
constexpr int kMapTypeT = dialogue::kMapTypeT;
constexpr int kMapTypeR = dialogue::kMapTypeCorrelation;
constexpr int kMapTypeF = dialogue::kMapTypeF;

// Observations of a correlation beyond its degrees of freedom: n = df + 2.
constexpr int kCorrelationDfOffset = 2;

struct StatisticChoice {
  Statistic type = Statistic::T;
  long df1 = 0;  // degrees of freedom: t df, r df (n - 2), F numerator
  long df2 = 0;  // F denominator; 0 for t and r
  // The values the plugin's record carries: map type, DegreesOfFreedom1 (for r: n), DegreesOfFreedom2.
  int mapType() const;
  int recordDf1() const;
  int recordDf2() const;
  std::string describe() const;  // e.g. "t, df 20" or "r, df 30 (n = 32)"
  // Where the statistic and its degrees of freedom were read, e.g. "from the NIfTI intent" or
  // "from the description 'SPM{T_[19.0]}' (SPM's convention)".
  std::string source;
  std::string summary() const;  // describe() and source, e.g. "t, df 20, from the NIfTI intent"
};

// What a header says of its statistic where the intent code is 0 (none): SPM's description
// convention, SPM{T_[df]}, SPM{F_[df1,df2]} or SPM{Z} at the start of descrip; else the names the
// packages give their maps (FSL: zstatN and zfstatN z, tstatN t, fstatN F; SPM: spmT_N t, spmF_N
// F), which carry no degrees of freedom.
struct HeaderStatistic {
  bool known = false;
  Statistic type = Statistic::T;
  bool hasDf = false;  // df1 (and for F df2) are read from the header
  double df1 = 0, df2 = 0;
  std::string what;  // e.g. "the description 'SPM{T_[19.0]}' (SPM's convention)"
};
HeaderStatistic statisticOfDescription(const std::string &description);
HeaderStatistic statisticOfFileName(const std::string &mapPath);

// Decides the statistic from the map's intent (code and parameters) and the options --type,
// --df and --df2. A z map (intent 5, --type z) has no degrees of freedom; the plugin gets it as
// a t map of kZAsTDegreesOfFreedom (NormalDistribution.h). Intent degrees of freedom that are
// not whole numbers are rounded down (fewer degrees of freedom: a larger voxel p, a more
// conservative cluster threshold), with a warning.
// Returns false with a message naming the file or the option when the statistic is unknown, or
// its degrees of freedom are missing or out of range. A fault of --type, --df or --df2 is a usage
// failure; one of the header, an input failure.
bool chooseStatistic(const Options &options, const std::string &mapPath, int intentCode, float intentP1, float intentP2,
                     StatisticChoice &choice, std::vector<std::string> &warnings, RunFailure &failure);
bool chooseStatistic(const Options &options, const std::string &mapPath, int intentCode, float intentP1, float intentP2,
                     StatisticChoice &choice, std::vector<std::string> &warnings, std::string &error);
// The same from a map read from its file: without an intent code, the statistic (and its degrees
// of freedom) that its description or its file name gives, with a message in `warnings` saying
// what was assumed. --type and --df override them as they override the intent.
bool chooseStatistic(const Options &options, const MapImage &map, StatisticChoice &choice,
                     std::vector<std::string> &warnings, RunFailure &failure);

// The header's descrip up to its first NUL; empty without a header.
std::string descriptionOf(const MapImage &map);

// The threshold from --threshold, or from --p through the library's inverse conversions (p_to_t,
// p_to_r, p_to_F, single precision; the run takes those of the loaded plugin; for z the two-sided
// normal quantile, and a z threshold is refused unless the plugin's p for it lies within 0.5 % of
// the normal p). The threshold must be above 0 (r: below 1 too), since the plugin's clusters are
// the voxels strictly above it; a p whose inverse search does not come back to it within
// kInverseTolerance (relative) is refused. Returns false with a message naming the option.
bool chooseThreshold(const Options &options, const StatisticChoice &choice, float &threshold, std::string &error,
                     const StatisticConversions &conversions = toolkitConversions());

// The voxel-level p of a threshold as the plugin computes it (t_to_p, r_to_p, F_to_p; z as t).
float voxelP(const StatisticChoice &choice, float threshold,
             const StatisticConversions &conversions = toolkitConversions());

// Relative agreement asked of an inverse conversion: 25 halvings from the start step leave the
// threshold within about 1e-7 of the search's limit, so a miss of 1 % means it never got there.
constexpr double kInverseTolerance = 0.01;

}  // namespace runner
