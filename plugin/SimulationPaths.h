// Which implementation the null-field simulation runs, and hooks for the equivalence tests and
// the benchmarks. Nothing here is exported from the plugin library (its symbols are hidden unless
// marked); the host never sees it. The settings are process-wide: set them on the host's thread
// between runs, never while one is under way.
//
// The first two paths give the same bits in every field, threshold, count, tally and log line,
// and leave the normal-deviate generator in the same state after a run; the third is the fast
// simulation mode, with noise and smoothing of its own (FastSimulation.h).
#pragma once

#include "HostTable.h"
#include "RunState.h"

enum class SimulationPath {
  // The default. The fast smoothing (smoothFieldWith, a plane per task on a kept pool of
  // ORVALIS_THREADS workers, instruction set by ORVALIS_ISA), adjustThreshold and nclu3D; the
  // noise drawn ahead by one producer thread with gasdevFill, the coming iterations' fields built
  // and earlier ones finished on kept threads beside the calling one (SimulationLoops.cpp).
  kFast,
  // The literal forms: smoothFieldReference, adjustThresholdReference, nclu3DReference, and each
  // iteration's noise drawn on the calling thread right before it is smoothed.
  kReference,
  // The fast simulation mode: counter-based noise keyed by (noiseSeed, noiseStream, iteration,
  // voxel), separable smoothing, iterations spread over the library's pool; adjustThreshold (on
  // the candidate entries) and nclu3D. noiseSeed is not changed.
  kCounterSeparable,
};

void setSimulationPath(SimulationPath path);
SimulationPath simulationPath();

// What one iteration produced, as its log line reports it.
struct IterationView {
  int iteration;    // 1..iterations
  float variance;   // of the smoothed field, before standardisation
  float threshold;  // after the adjustment
  int passing;      // entries >= threshold
};

// Called on the host's thread after each iteration's tally and before its log line, with the
// iteration's results in the state: simField holds its standardised (and masked) field,
// clusterSizeOfVoxel its labelling, sizeTally[iteration] and maxClusterSize[iteration] its tally.
// The observer must not change the state and may read nothing else of it: on the fast path the
// noise, the volume and noiseSeed belong to the next iterations' threads meanwhile. Null removes
// it.
// The kCounterSeparable path makes its fields on other threads and does not call it.
using IterationObserver = void (*)(const RunState &state, const IterationView &view, void *context);
void setIterationObserver(IterationObserver observer, void *context);

// The loop's arrays as runSimulation allocates them once the questions are answered: paddedNoise
// (from the kernel's radius and the extent), sizeTally and maxClusterSize (zeroed, from iterations),
// clusterSizeOfVoxel, voxelCoords (filled) and simField. Needs dimX, dimY, dimZ, voxelCount,
// the kernel and iterations; releaseRunState frees them. Ends the process through nrerror when
// an array cannot be allocated.
void allocateSimulationArrays(RunState &state);

// Iterations first..last (1 <= first <= last <= iterations) on a state prepared as runSimulation
// prepares it (kernel, the arrays above, volume, fwhm, voxelP, expectedFalsePositives, useMask and
// mask, noiseSeed): each iteration's noise is the next deviates of gasdev through noiseSeed, in the
// loop's order, and nothing is drawn beyond the noise of iteration last. Logs one line per
// iteration through host.hmLogText, on the calling thread; every thread started is joined before
// the call returns.
void simulateIterations(RunState &state, const HostTable &host, int first, int last);
