// orvalis-run: the Orvalis cluster-level correction on a NIfTI statistical map, from the command line.
#include "MapBatch.h"
#include "RunnerOptions.h"

int main(int argc, char **argv) {
  runner::Options options;
  runner::ParseOutcome parsed = runner::parseOptions(argc, argv, options);
  if (!parsed.proceed) return parsed.exitCode;
  return runner::runMaps(options);
}
