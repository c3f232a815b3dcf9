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
  const long width = 2L * s.kernel.radius;
  if (s.simField) free_vector(s.simField, 0, s.voxelCount - 1L);
  if (s.paddedNoise) free_f3tensor(s.paddedNoise, 0, s.dimX + width - 1, 0, s.dimY + width - 1, 0, s.dimZ + width - 1);
  s.kernel = SmoothingKernel();
  s.simField = nullptr;
  s.paddedNoise = nullptr;
}

void releaseSizeTally(RunState &s) {
  if (s.sizeTally) free_imatrix(s.sizeTally, 1, s.iterations, 1, kMaxClusterSize);
  s.sizeTally = nullptr;
}

void releaseClusterArrays(RunState &s) {
  if (s.clusterSizeOfVoxel) free_ivector(s.clusterSizeOfVoxel, 0, s.voxelCount - 1L);
  if (s.voxelCoords) free_imatrix(s.voxelCoords, 0, s.voxelCount - 1L, 0, 2);
  s.clusterSizeOfVoxel = nullptr;
  s.voxelCoords = nullptr;
}

void releaseRunState(RunState &s) {
  releaseSimulationWork(s);
  releaseSizeTally(s);
  releaseClusterArrays(s);
  if (s.maxClusterSize) free_ivector(s.maxClusterSize, 1, s.iterations);
  if (s.mapValues) free_vector(s.mapValues, 0, s.voxelCount - 1L);
  if (s.volume) free_f3tensor(s.volume, 0, s.dimX, 0, s.dimY, 0, s.dimZ);
  s.maxClusterSize = nullptr;
  s.mapValues = nullptr;
  s.volume = nullptr;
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
