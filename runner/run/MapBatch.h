// Several maps in one call: each is analysed in a process of its own, one after the other, so
// every map's run starts from the same plugin state (its results do not depend on the order)
// and a fault in one leaves the others' results.
#pragma once

#include "RunnerOptions.h"

namespace runner {

// Runs the analysis for every map of options.mapPaths (or the one map, or the demo) and returns
// the exit status: 0 when every map is done, else the first failing map's status (128 + the
// signal for a map's run that crashed; the maps after it still run). Maps whose results would
// share names in the output folder are refused before any runs. SIGINT, SIGTERM, SIGHUP and
// SIGQUIT to the batch go on to the current map's run; the batch waits for it to end, runs no
// further map and ends by that signal. A batch killed outright (SIGKILL) takes the current
// map's run with it.
int runMaps(const Options &options);

}  // namespace runner
