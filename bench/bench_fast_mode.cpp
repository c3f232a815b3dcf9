// The fast simulation mode beside the exact mode and beside a plain separable simulation written
// the way the field's reference tool goes about it (OpenMP over iterations, one random stream per
// thread, FIR Gaussian passes over the whole padded box, rescale to unit variance, fixed
// threshold, 26-neighbour clusters by flood fill, largest size), which exists here only as a
// yardstick. Per iteration at 64^3 FWHM 2, 85^3 FWHM 3 and 128^3 FWHM 4, on one thread and on
// all; then whole runs of the command-line runner at 1000 and 10000 iterations.
//   build/bench/bench_fast_mode --benchmark_filter=Iteration   # the per-iteration table
//   build/bench/bench_fast_mode --benchmark_filter=Runner      # whole runs (exact 1000 only)
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FastSimulation.h"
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
#include "probability.h"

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

// --- The plain separable yardstick ----------------------------------------------------------------

std::uint64_t splitMix(std::uint64_t &x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// xorshift64* with Box-Muller through the C library: a stream per thread.
struct PeerStream {
  std::uint64_t state;
  bool spare = false;
  float kept = 0.0f;
  float uniform() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return (static_cast<float>((state * 0x2545F4914F6CDD1DULL) >> 40) + 1.0f) * 0x1p-24f;
  }
  float normal() {
    if (spare) {
      spare = false;
      return kept;
    }
    const float r = std::sqrt(-2.0f * std::log(uniform())), theta = 6.2831853f * uniform();
    kept = r * std::sin(theta);
    spare = true;
    return r * std::cos(theta);
  }
};

struct PeerBuffers {
  std::vector<float> box, alongX, alongY, field;
  std::vector<int> stack;
  std::vector<unsigned char> visited;
};

// One tap of a pass over a row: out = w in for the first tap, out += w in after it, as one vector
// loop over the contiguous axis; compiled for AVX2, as the fast mode's vector work is on this
// machine.
__attribute__((target("avx2"))) inline void peerTap(float *out, const float *in, float w, int n, bool first) {
  if (first) {
#pragma omp simd
    for (int x = 0; x < n; x++) out[x] = w * in[x];
    return;
  }
#pragma omp simd
  for (int x = 0; x < n; x++) out[x] += w * in[x];
}

// Each pass runs tap by tap over whole rows.
__attribute__((target("avx2"))) int peerIteration(const Grid &g, const std::vector<float> &w, int R, float threshold,
                                                  PeerStream &rng, PeerBuffers &b) {
  const int n = g.extent, p = n + 2 * R, taps = 2 * R + 1;
  b.box.resize(static_cast<std::size_t>(p) * p * p);
  b.alongX.resize(static_cast<std::size_t>(n) * p * p);
  b.alongY.resize(static_cast<std::size_t>(n) * n * p);
  b.field.resize(static_cast<std::size_t>(n) * n * n);
  b.visited.assign(b.field.size(), 0);
  for (float &v : b.box) v = rng.normal();
  const float *wt = w.data();
  for (int z = 0; z < p; z++)
    for (int y = 0; y < p; y++) {
      const float *in = &b.box[(static_cast<std::size_t>(z) * p + y) * p];
      for (int a = 0; a < taps; a++)
        peerTap(&b.alongX[(static_cast<std::size_t>(z) * p + y) * n], in + a, wt[a], n, a == 0);
    }
  for (int z = 0; z < p; z++)
    for (int y = 0; y < n; y++)
      for (int a = 0; a < taps; a++)
        peerTap(&b.alongY[(static_cast<std::size_t>(z) * n + y) * n],
                &b.alongX[(static_cast<std::size_t>(z) * p + y + a) * n], wt[a], n, a == 0);
  for (int z = 0; z < n; z++)
    for (int y = 0; y < n; y++)
      for (int a = 0; a < taps; a++)
        peerTap(&b.field[(static_cast<std::size_t>(z) * n + y) * n],
                &b.alongY[(static_cast<std::size_t>(z + a) * n + y) * n], wt[a], n, a == 0);
  double sum = 0.0, squares = 0.0;
  for (float v : b.field) sum += v;
  const double mean = sum / b.field.size();
  for (float v : b.field) squares += (v - mean) * (v - mean);
  const float scale = static_cast<float>(1.0 / std::sqrt(squares / (b.field.size() - 1)));
  for (float &v : b.field) v = std::fabs((v - static_cast<float>(mean)) * scale);
  int largest = 0;
  for (int start = 0; start < n * n * n; start++) {
    if (b.visited[start] || b.field[start] <= threshold) continue;
    b.visited[start] = 1;
    b.stack.assign(1, start);
    int size = 0;
    while (!b.stack.empty()) {
      const int v = b.stack.back();
      b.stack.pop_back();
      size++;
      const int x = v % n, y = (v / n) % n, z = v / (n * n);
      for (int dz = -1; dz <= 1; dz++)
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            const int xx = x + dx, yy = y + dy, zz = z + dz;
            if (xx < 0 || yy < 0 || zz < 0 || xx >= n || yy >= n || zz >= n) continue;
            const int u = (zz * n + yy) * n + xx;
            if (b.visited[u] || b.field[u] <= threshold) continue;
            b.visited[u] = 1;
            b.stack.push_back(u);
          }
    }
    largest = size > largest ? size : largest;
  }
  return largest;
}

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

void BM_IterationSeparableBaseline(benchmark::State &state) {
  const Grid &g = kGrids[state.range(0)];
  const int threads = state.range(1) == 0 ? allThreads() : 1;
  const int batch = 4 * threads < 8 ? 8 : 4 * threads;  // its buffers are kept from batch to batch
  RunState k;
  k.fwhm = g.fwhm;
  k.kernel = gaussianKernel(k.fwhm);
  const int R = k.kernel.radius;
  const std::vector<float> w = separableWeightsOf(k.kernel);
  releaseSimulationWork(k);
  const float threshold = p_to_t(kVoxelP, 1000);
  std::vector<PeerBuffers> buffers(static_cast<std::size_t>(threads));
  std::vector<PeerStream> streams;
  std::uint64_t seed = 1;
  for (int t = 0; t < threads; t++) streams.push_back(PeerStream{splitMix(seed) | 1});
  long largestSum = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads) schedule(dynamic) reduction(+ : largestSum)
    for (int i = 0; i < batch; i++) {
      const int t = omp_get_thread_num();
      largestSum +=
          peerIteration(g, w, R, threshold, streams[static_cast<std::size_t>(t)], buffers[static_cast<std::size_t>(t)]);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / batch);
  }
  state.counters["threads"] = threads;
  benchmark::DoNotOptimize(largestSum);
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
BENCHMARK(BM_IterationSeparableBaseline)->Apply(gridsAndThreads)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterationExact)->Apply(gridsAndThreads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RunnerRun)
    ->ArgNames({"fast0_exact1", "iterations"})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({1, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
