// The fast simulation mode beside the exact mode and beside the null-field peer (NullFieldPeer.h: a
// simulation written the way the field's standard Monte Carlo tool works, lane generators and
// Box-Muller in AVX2, FIR Gaussian passes streamed through rings of planes, rescale to unit
// variance, two-sided threshold, 26-neighbour clusters by flood fill, largest size), which is the
// yardstick. Per iteration at 64^3 FWHM 2, 85^3 FWHM 3 and 128^3 FWHM 4, on one thread and on
// all; then whole runs of the command-line runner at 1000 and 10000 iterations.
//   build/bench/bench_fast_mode --benchmark_filter=Iteration   # the per-iteration table
//   build/bench/bench_fast_mode --benchmark_filter=Runner      # whole runs (exact 1000 only)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FastSimulation.h"
#include "NullFieldPeer.h"
#include "PreparedSimulation.h"
#include "HostTable.h"
#include "Orvalis.h"
#include "RunPhases.h"
#include "RunState.h"
#include "SeparableFieldKernels.h"
#include "SimulationPaths.h"
#include "SmoothingDispatch.h"
#include "SmoothingKernel.h"
#include "StandInHost.h"
#include "nrutil.h"

#ifdef ORVALIS_BENCH_RUNNER
#include <nifti1_io.h>
#endif

namespace {

constexpr float kVoxelP = 0.001f;

struct Grid {
  int extent;
  float fwhm;
};
// The three grids of the per-iteration tables, and a large map: 193^3 has the voxel count of a
// 1 mm whole-brain grid (182 x 218 x 182, 7.2 million), at FWHM 4.
const Grid kGrids[] = {{64, 2.0f}, {85, 3.0f}, {128, 4.0f}, {193, 4.0f}};
constexpr int kLargeMap = 3;

int allThreads() { return static_cast<int>(std::thread::hardware_concurrency()); }

// Fields per timed batch. A run makes its working memory once and then hundreds of fields, so a
// fast-mode batch is long enough that making it (first touch of every page) is spread thin: per
// thread 64 fields at 64^3, 32 at 85^3, 16 at 128^3 and 4 on the large map; three batches a
// measurement (two on the large map). The exact mode's batches are those of bench_exact, long
// enough that the first field, which nothing overlaps, counts little.
int fastBatch(int grid, int threads) { return threads * (grid == 0 ? 64 : grid == 1 ? 32 : grid == 2 ? 16 : 4); }

// A prepared null-field simulation of one grid, as runSimulation prepares it.
struct Simulation : PreparedSimulation {
  Simulation(const Grid &g, int iterations) : PreparedSimulation(g.extent, g.fwhm, kVoxelP, iterations) {}
};

void setThreads(int threads) { setenv(kSmoothingThreadsVariable, std::to_string(threads).c_str(), 1); }

// --- The fast mode's parts, one thread ----------------------------------------------------------

// The deviates of one padded box (72^3 at 64^3 FWHM 2, 97^3 at 85^3 FWHM 3, 144^3 at 128^3
// FWHM 4), and the whole smoothing of it (the deviates included), on the processor's best
// instruction set.
void BM_FastNoise(benchmark::State &state) {
  const Grid &g = kGrids[state.range(0)];
  const int padded = g.extent + 2 * gaussianKernel(g.fwhm).radius;
  const long count = static_cast<long>(padded) * padded * padded;
  std::vector<float> out(static_cast<std::size_t>(count));
  const SeparableFieldKernels &k = separableFieldKernelsFor(bestSmoothingIsa());
  std::uint32_t iteration = 0;
  for (auto _ : state) {
    k.fillNormals(CounterNoiseKey{1, iteration++, 0}, 0, count, out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(count * static_cast<std::int64_t>(state.iterations()));  // deviates
}

void BM_FastField(benchmark::State &state) {
  const Grid &g = kGrids[state.range(0)];
  RunState k;
  k.fwhm = g.fwhm;
  k.kernel = gaussianKernel(k.fwhm);
  const std::vector<float> w = separableWeightsOf(k.kernel);
  SeparableFieldJob job{CounterNoiseKey{1, 0, 0}, w.data(), k.kernel.radius, g.extent, g.extent, g.extent};
  releaseSimulationWork(k);
  std::vector<float> work(static_cast<std::size_t>(separableWorkFloats(job)));
  std::vector<float> field(static_cast<std::size_t>(g.extent) * g.extent * g.extent);
  const SeparableFieldKernels &kernels = separableFieldKernelsFor(bestSmoothingIsa());
  for (auto _ : state) {
    double lanes[kSumLanes] = {};
    job.key.iteration++;
    kernels.smoothPlanes(job, work.data(), 0, g.extent, field.data(), lanes);
    benchmark::DoNotOptimize(lanes[0]);
  }
}

// --- Per iteration --------------------------------------------------------------------------------

// Batches of fast-mode fields on `threads` threads, per field.
void timeFastBatches(benchmark::State &state, int grid, int threads) {
  const int batch = fastBatch(grid, threads);
  Simulation sim(kGrids[grid], batch);
  const HostTable &host = hostTable();
  std::uint32_t stream = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    simulateIterationsFast(sim.s, host, 1, batch, FastNoiseStream{1, stream++}, threads);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / batch);
  }
  state.counters["threads"] = threads;
}

void BM_IterationFast(benchmark::State &state) {
  timeFastBatches(state, static_cast<int>(state.range(0)), state.range(1) == 0 ? allThreads() : 1);
}

void BM_IterationExact(benchmark::State &state) {
  const Grid &g = kGrids[state.range(0)];
  const int threads = state.range(1) == 0 ? allThreads() : 1;
  const int batch = exactIterationBatch(g.extent, threads);
  setThreads(threads);
  Simulation sim(g, batch);
  setSimulationPath(SimulationPath::kFast);
  const HostTable &host = hostTable();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    simulateIterations(sim.s, host, 1, batch);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / batch);
  }
  unsetenv(kSmoothingThreadsVariable);
  state.counters["threads"] = threads;
}

// The peer's iterations at the same grid and FWHM (its own radius, 5 sigma, and its own threshold
// from the field's mean and variance at the voxel p), as many as a fast-mode batch.
void BM_IterationPeer(benchmark::State &state) {
  const Grid &g = kGrids[state.range(0)];
  const int threads = state.range(1) == 0 ? allThreads() : 1;
  if (!bench::kPeerBuilt) {
    state.SkipWithError(bench::peerAbsence());
    return;
  }
  unsigned long seed = 1;
  for (auto _ : state) {
    const bench::PeerResult peer =
        bench::runPeer(g.extent, g.extent, g.extent, g.fwhm, fastBatch(state.range(0), threads), threads, seed++);
    if (!peer.ok) {
      state.SkipWithError(peer.error.c_str());
      break;
    }
    state.SetIterationTime(1e-3 * peer.perIterationMs);
  }
  state.counters["threads"] = threads;
}

// The fast mode's thread scaling at 64^3 and 85^3: 1, 2, 4 and 8 threads (all and one are above).
void BM_FastScaling(benchmark::State &state) {
  timeFastBatches(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

// The large map on all threads: its fields are large enough that the working memory bound
// decides how many threads take part.
void BM_FastLargeMap(benchmark::State &state) { timeFastBatches(state, kLargeMap, allThreads()); }

void gridsAndThreads(benchmark::internal::Benchmark *b) {
  b->ArgNames({"grid", "all_threads0_one1"});
  for (int grid = 0; grid < 3; grid++)
    for (int one = 0; one < 2; one++) b->Args({grid, one});
}

// --- Whole runner runs ----------------------------------------------------------------------------

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-bench-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) folder_ = name.data();
  }
  ~BenchFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  const std::filesystem::path &path() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

#ifdef ORVALIS_BENCH_RUNNER
// A 64^3 t map of 2 mm voxels, white noise in [-1, 1] with three 4^3 blocks of t = 5.
bool writeBenchMap(const std::string &path) {
  const int n = 64;
  int dims[8] = {3, n, n, n, 1, 1, 1, 1};
  nifti_image *image = nifti_make_new_nim(dims, DT_FLOAT32, 1);
  if (image == nullptr) return false;
  image->pixdim[1] = image->pixdim[2] = image->pixdim[3] = image->dx = image->dy = image->dz = 2.0f;
  image->intent_code = NIFTI_INTENT_TTEST;
  image->intent_p1 = 100;
  float *v = static_cast<float *>(image->data);
  std::uint32_t state = 20240611u;
  for (int k = 0; k < n * n * n; k++) {
    state = state * 1664525u + 1013904223u;
    v[k] = -1.0f + 2.0f * static_cast<float>(state >> 8) / 16777216.0f;
  }
  for (int corner : {8, 28, 48})
    for (int z = corner; z < corner + 4; z++)
      for (int y = corner; y < corner + 4; y++)
        for (int x = corner; x < corner + 4; x++) v[x + n * (y + n * z)] = 5.0f;
  const bool ok = nifti_set_filenames(image, path.c_str(), 0, 1) == 0;
  if (ok) nifti_image_write(image);
  nifti_image_free(image);
  return ok && std::filesystem::exists(path);
}

void BM_RunnerRun(benchmark::State &state) {
  const bool fast = state.range(0) == 0;
  const long iterations = state.range(1);
  BenchFolder folder;
  const std::string map = (folder.path() / "tmap.nii").string();
  if (folder.path().empty() || !writeBenchMap(map)) {
    state.SkipWithError("no bench map");
    return;
  }
  const std::string command = std::string(ORVALIS_RUNNER_PATH) + " '" + map +
                              "' --threshold 3.1 --fwhm 2 --iterations " + std::to_string(iterations) +
                              " --simulation " + (fast ? "fast" : "exact") + " --quiet --out '" +
                              (folder.path() / "out").string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("the runner failed");
}
#else
void BM_RunnerRun(benchmark::State &state) {
  state.SkipWithError("the runner is not built here (it needs nifticlib and CLI11)");
}
#endif

}  // namespace

BENCHMARK(BM_FastNoise)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastField)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterationFast)->Apply(gridsAndThreads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FastScaling)
    ->ArgNames({"grid", "threads"})
    ->ArgsProduct({{0, 1}, {2, 4, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_FastLargeMap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_IterationPeer)->Apply(gridsAndThreads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IterationExact)->Apply(gridsAndThreads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RunnerRun)
    ->ArgNames({"fast0_exact1", "iterations"})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({1, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
