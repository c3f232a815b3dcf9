#include <cstdarg>
#include <cstdio>

#include "HostTable.h"
#include "Orvalis.h"
#include "RunPhases.h"
#include "RunState.h"
#include "nrutil.h"

namespace {

using Phase = PhaseOutcome (*)(RunState &, const HostTable &);

// The run's fixed order: each phase builds on what the earlier ones left in the state.
constexpr Phase kPhases[] = {runMapIntake, runSmoothnessEstimate, runSimulation, runCorrectionTable, runMapCorrection};

}  // namespace

namespace {

void formatLine(char (&line)[kLineBytes], const char *format, va_list args) {
  std::vsnprintf(line, sizeof line, format, args);
}

}  // namespace

void logFormatted(const HostTable &host, const char *format, ...) {
  char line[kLineBytes];
  va_list args;
  va_start(args, format);
  formatLine(line, format, args);
  va_end(args);
  host.hmLogText(line);
}

void showFormatted(const HostTable &host, const char *format, ...) {
  char line[kLineBytes];
  va_list args;
  va_start(args, format);
  formatLine(line, format, args);
  va_end(args);
  host.hmMessageBox(line);
}

void releaseSimulationWork(RunState &s) {
  s.simField.reset();
  s.paddedNoise.reset();
  s.kernel = SmoothingKernel();
}

void releaseSizeTally(RunState &s) { s.sizeTally.reset(); }

void releaseClusterArrays(RunState &s) {
  s.clusterSizeOfVoxel.reset();
  s.voxelCoords.reset();
}

void releaseRunState(RunState &s) {
  releaseSimulationWork(s);
  releaseSizeTally(s);
  releaseClusterArrays(s);
  s.maxClusterSize.reset();
  s.mapValues.reset();
  s.volume.reset();
}

// The run: map intake, smoothness, simulation, correction table, map correction.
bool Orvalis::execute() {
  const HostTable &host = hostTable();
  // Without a bound host there is nobody to talk to; initPlugin has not succeeded.
  if (host.hmGetCurrentVMR == nullptr || host.hmLogText == nullptr) return false;

  RunState state;
  bool result = true;
  for (Phase phase : kPhases) {
    PhaseOutcome outcome = phase(state, host);
    if (outcome.endsRun) {
      result = outcome.result;
      break;
    }
  }
  releaseRunState(state);
  return result;
}
