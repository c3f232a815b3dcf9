// Which implementation the null-field simulation runs, and hooks for the equivalence tests and
// the benchmarks. Nothing here is exported from the plugin library (its symbols are hidden unless
// marked); the host never sees it. The settings are process-wide: set them on the host's thread
// between runs, never while one is under way.
//
// Both paths give the same bits in every field, threshold, count, tally and log line, and leave
// the normal-deviate generator in the same state after a run.
#pragma once

#include "HostTable.h"
#include "RunState.h"

enum class SimulationPath {
  // smoothField (vectorised, worker threads), adjustThreshold, nclu3D, and the noise of the next
  // iteration drawn on one background thread while the current one is processed. The default.
  kFast,
  // The literal forms: smoothFieldReference, adjustThresholdReference, nclu3DReference, and each
  // iteration's noise drawn on the calling thread right before it is smoothed.
  kReference,
};

void setSimulationPath(SimulationPath path);
SimulationPath simulationPath();

// Smallest number of smoothing terms for which the fast path starts a smoothing worker (see
// SmoothingDispatch.h); 0 or less restores the default kMinTermsPerWorker. Small test maps set 1
// so that every worker count of ORVALIS_THREADS is really used.
void setSimulationMinTermsPerWorker(long long terms);

// What one iteration produced, as its log line reports it.
struct IterationView {
  int iteration;    // 1..iterations
  float variance;   // of the smoothed field, before standardisation
  float threshold;  // after the adjustment
  int passing;      // entries >= threshold
};

// Called on the host's thread after each iteration's tally and before its log line, with the
// state as the iteration left it: paddedNoise holds this iteration's noise, volume the smoothed
// field, simField the standardised (and masked) field, clusterSizeOfVoxel the labelling and
// sizeTally[iteration] / maxClusterSize[iteration] the tally. The observer must not change the
// state, and must not read noiseSeed (the next iteration's noise may be being drawn). Null
// removes it.
using IterationObserver = void (*)(const RunState &state, const IterationView &view, void *context);
void setIterationObserver(IterationObserver observer, void *context);

// The loop's arrays as runSimulation allocates them once the questions are answered: paddedNoise
// (from kernelRadius and the extent), sizeTally and maxClusterSize (zeroed, from iterations),
// clusterSizeOfVoxel, voxelCoords (filled) and simField. Needs dimX, dimY, dimZ, voxelCount,
// kernelRadius and iterations; releaseRunState frees them. Ends the process through nrerror when
// an array cannot be allocated.
void allocateSimulationArrays(RunState &state);

// Iterations first..last (1 <= first <= last <= iterations) on a state prepared as runSimulation
// prepares it (kernel, the arrays above, volume, fwhm, voxelP, expectedFalsePositives, useMask and
// mask, noiseSeed): each draws its noise from gasdev with the address of noiseSeed, in the order
// of the loop, and nothing beyond the noise of iteration last is drawn. Logs one line per
// iteration through host.hmLogText, on the calling thread.
void simulateIterations(RunState &state, const HostTable &host, int first, int last);
