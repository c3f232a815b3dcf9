// One whole iteration of the null-field simulation at 64^3, FWHM 2 (R = 4): noise, smoothing,
// standardising, threshold, labelling, tally and log line, on the fast path next to the literal
// reference path (SimulationPaths.h), as the run's loop does them.
//
// Each benchmark iteration runs a batch of simulation iterations and reports the time per
// simulation iteration (manual time, wall clock). On the fast path the noise of iteration i + 1
// is drawn while iteration i is processed, so a batch shows the loop's steady pace; the first
// draw of a batch is not overlapped, which a batch of 100 spreads thin. BM_NoiseDraw times the
// literal draw of one padded noise field (gasdev in the loop's order), BM_NoiseFill the same
// deviates through gasdevFill, as the fast path's noise producer draws them: the fast iteration
// cannot be quicker than that.
#include <benchmark/benchmark.h>

#include <chrono>

#include "Orvalis.h"
#include "PreparedSimulation.h"
#include "RunPhases.h"
#include "RunState.h"
#include "SimulationPaths.h"
#include "StandInHost.h"
#include "nrutil.h"
#include "probability.h"
#include "random.h"
#include "random_fill.h"

namespace {

constexpr int kExtent = 64;
constexpr float kFwhm = 2.0f;
// The map threshold of the whole-run benchmark: t = 3 at 100 degrees of freedom, two-sided.
constexpr float kMapThreshold = 3.0f;
constexpr unsigned long kMapDegreesOfFreedom = 100;
constexpr int kFastBatch = 100;
constexpr int kReferenceBatch = 2;

// The phase's state for the 64-cubed map at FWHM 2.
struct Simulation : PreparedSimulation {
  explicit Simulation(int batch)
      : PreparedSimulation(kExtent, kFwhm, t_to_p(kMapThreshold, kMapDegreesOfFreedom), batch) {}
};

void runIterations(benchmark::State &state, SimulationPath path, int batch) {
  Simulation sim(batch);
  setSimulationPath(path);
  const HostTable &host = hostTable();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    simulateIterations(sim.s, host, 1, batch);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count() / batch);
  }
  setSimulationPath(SimulationPath::kFast);
  state.counters["threshold fp"] = sim.s.expectedFalsePositives;
  state.counters["max cluster"] = sim.s.maxClusterSize[batch];
}

void BM_IterationFast(benchmark::State &state) { runIterations(state, SimulationPath::kFast, kFastBatch); }
void BM_IterationReference(benchmark::State &state) {
  runIterations(state, SimulationPath::kReference, kReferenceBatch);
}

// One padded field of (64 + 8)^3 normal deviates, in the loop's order, on one thread.
void BM_NoiseDraw(benchmark::State &state) {
  constexpr int padded = kExtent + 8;
  float ***noise = f3tensor(0, padded - 1, 0, padded - 1, 0, padded - 1);
  long seed = 1;
  for (auto _ : state) {
    for (int z = 0; z < padded; z++)
      for (int y = 0; y < padded; y++)
        for (int x = 0; x < padded; x++) noise[x][y][z] = gasdev(&seed);
    benchmark::ClobberMemory();
  }
  free_f3tensor(noise, 0, padded - 1, 0, padded - 1, 0, padded - 1);
}

// The same deviates in draw order through gasdevFill, on one thread.
void BM_NoiseFill(benchmark::State &state) {
  constexpr long count = static_cast<long>(kExtent + 8) * (kExtent + 8) * (kExtent + 8);
  float *drawn = vector(0, count - 1);
  long seed = 1;
  for (auto _ : state) {
    gasdevFill(drawn, count, &seed);
    benchmark::ClobberMemory();
  }
  free_vector(drawn, 0, count - 1);
}

}  // namespace

BENCHMARK(BM_NoiseDraw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoiseFill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IterationFast)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_IterationReference)->Iterations(2)->Unit(benchmark::kMillisecond)->UseManualTime();
