// orvalis-run: the Orvalis cluster-level correction on a NIfTI statistical map, from the command line.
#include <cstdio>
#include <new>

#include "MapBatch.h"
#include "RunnerOptions.h"

int main(int argc, char **argv) {
  try {
    runner::Options options;
    runner::ParseOutcome parsed = runner::parseOptions(argc, argv, options);
    if (!parsed.proceed) return parsed.exitCode;
    return runner::runMaps(options);
  } catch (const std::bad_alloc &) {
    // A run's own failures are caught inside it; this is the batch's or the options' (exit 3, never an abort).
    std::fprintf(stderr,
                 "orvalis-run: error: not enough memory: the process may not allocate more (ulimit -v, or the "
                 "machine's memory)\n");
    return runner::kExitInput;
  }
}
