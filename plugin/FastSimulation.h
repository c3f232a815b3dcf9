// The fast simulation mode: each iteration's noise from the counter-based generator
// (CounterNoise.h), smoothed by separable passes of the exact kernel's Gaussian (same sigma,
// radius and normalisation), then standardised, masked, thresholded to the expected count and
// labelled as in the exact mode. Iterations are spread over worker threads, whole fields per
// thread; an iteration's results depend only on the seed, the stream, the iteration and the
// map, never on the thread count or instruction set. The log lines are the exact mode's, in
// iteration order, on the calling thread.
//
// The mode is chosen per run (ORVALIS_SIMULATION); the exact mode stays the default and its
// bits are untouched by this one.
#pragma once

#include <cstdint>
#include <vector>

#include "HostTable.h"
#include "PluginEnvironment.h"
#include "RunState.h"
#include "SimulationLoop.h"
#include "SmoothingKernel.h"

enum class SimulationMode {
  kExact,  // the direct summation with gasdev's stream: the desktop default
  kFast,   // counter-based noise and separable smoothing
};

constexpr const char *const kSimulationModeVariable = plugin_environment::kSimulationMode;

// "fast" selects the fast mode; unset, "exact" or anything else the exact mode.
SimulationMode simulationModeFromEnvironment();
const char *simulationModeName(SimulationMode mode);  // "fast" or "exact"

// The counter-based generator's position for one run: its seed and which run of that seed in
// this process it is.
struct FastNoiseStream {
  std::uint64_t seed;
  std::uint32_t stream;
};

// The 2R + 1 one-dimensional weights of the exact kernel (weights[i][R][R], the expf values the
// direct sum uses along each axis), divided by their sum taken in double: their threefold
// product sums to one, as the direct sum's weights divided by the kernel's sum do.
std::vector<float> separableWeightsOf(const SmoothingKernel &kernel);

// Iterations first..last (1 <= first <= last <= iterations) in the fast mode on a state prepared
// as runSimulation prepares it for the exact mode (kernel, the arrays of allocateSimulationArrays,
// fwhm, voxelP, expectedFalsePositives, useMask and mask); noiseSeed and noiseStream are neither
// read nor changed, the stream is given. Fills sizeTally and maxClusterSize rows first..last and
// logs one line per iteration through host.hmLogText on the calling thread, in order. The fields
// are made on the library's pool by `workers` threads (below 1: as ORVALIS_THREADS gives), at
// most as many as keep the working memory within kFastSimulationMemoryBytes, and at least one.
// Every task has returned before the call returns. A thread's buffers hold the candidates of a
// field near the threshold; a field with more than `candidateRoom` of them is labelled whole (0:
// the loop's own room, a third of the field where few are expected, else all of it), with the
// same results.
constexpr long long kFastSimulationMemoryBytes = 1LL << 30;

void simulateIterationsFast(RunState &state, const HostTable &host, int first, int last, const FastNoiseStream &stream,
                            int workers, long candidateRoom = 0);

// The loop of the path table's kCounterSeparable row: simulateIterationsFast with the stream
// {noiseSeed, noiseStream} and ORVALIS_THREADS workers; the row's threshold adjustment (on the
// candidate entries) and labelling.
void simulateCounterSeparable(RunState &state, const HostTable &host, const SimulationPathRow &path, int first,
                              int last);
