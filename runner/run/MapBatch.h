// Several maps in one call: each is analysed in a process of its own, one after the other, so
// every map's run starts from the same plugin state (its results do not depend on the order)
// and a fault in one leaves the others' results.
#pragma once

#include "RunnerOptions.h"

namespace runner {

// Runs the analysis for every map of options.mapPaths (or the one map, or the demo) and returns
// the exit status: 0 when every map is done, else the first failing map's status. Maps whose
// results would share names in the output folder are refused before any runs.
int runMaps(const Options &options);

}  // namespace runner
