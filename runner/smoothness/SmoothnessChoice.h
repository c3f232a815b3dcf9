// Which smoothness answers the plugin's FWHM question: --fwhm, the runner's own estimate (from
// the residuals or the map) or the plugin's; the estimate made and described for the run.
#pragma once

#include <string>
#include <vector>

#include "NiftiIntake.h"
#include "RunFailure.h"
#include "RunnerOptions.h"
#include "SmoothnessFacts.h"
#include "StatisticChoice.h"

namespace runner {

// Sets facts.source from the options (what a batch run answers with; the caller notes an answer
// typed at the terminal) and, unless --fwhm gives the smoothness, makes the runner's
// estimate: from --residuals unless --fwhm-from map, else from the map inside `mask` (the map's
// finite non-zero voxels without one). Adds what it assumed to `warnings`, among them how many
// voxels the residuals hold non-finite values in (left out of the estimate). An estimate that cannot
// be made ends the run when it was to answer the question in batch mode (false, with an input
// failure); otherwise it is left out with a warning, and the plugin's estimate stands.
// modelDegreesOfFreedom: the error degrees of freedom of the model whose residuals these are (0
// when unknown); the residual estimate is corrected for them when they are fewer than the volumes
// less one, since a model with more than a mean leaves its residuals fewer.
bool chooseSmoothness(const Options &options, const MapImage &map, const std::vector<unsigned char> &mask,
                      SmoothnessFacts &facts, std::vector<std::string> &warnings, RunFailure &failure,
                      double modelDegreesOfFreedom = 0);

// The error degrees of freedom of the model behind a statistic: t and r their df, F its
// denominator's; 0 for z, which carries none.
double errorDegreesOfFreedom(const StatisticChoice &choice);

// One line on the runner's estimate: per axis in voxels and mm, and the combined value.
std::string describeEstimate(const SmoothnessFacts &facts);

// The summary's words for the FWHM used and where it came from, with the plugin's estimate.
std::string describeSmoothnessUsed(const SmoothnessFacts &facts);

// The source in the run record: "--fwhm", "map estimate", "residuals estimate", "plugin estimate"
// or "terminal".
std::string fwhmSourceRecord(const SmoothnessFacts &facts);

}  // namespace runner
