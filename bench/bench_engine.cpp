// The engine's Gaussian null simulation per iteration beside the null-field peer (NullFieldPeer.h):
// per field nullMaxima's whole work (the field drawn and smoothed, both tails thresholded at the
// two-sided p 0.001 z of 3.29, 26-neighbour clusters, the largest of each and the peak), as the
// engine's path runs it, against the peer's iteration at the same grid and FWHM; on one thread and
// on all. Each comparison runs the two in turn, rounds times (the order alternating, so that a
// change of the machine's load falls on both), and reports each one's minimum and median time per
// iteration and the ratios peer / engine (above 1: the engine is faster). The floors: the noise
// alone in cache, and the smoothing's additions at the processor's peak rate of vector additions.
//   build/bench/bench_engine --benchmark_filter=VersusPeer --benchmark_counters_tabular=true
//   build/bench/bench_engine --benchmark_filter='Noise|Field|Floor' --benchmark_counters_tabular=true
// ORVALIS_BENCH_QUICK (set by the smoke run) cuts every batch to a few fields and two rounds.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GaussianNullFields.h"
#include "NullDistribution.h"
#include "NullFieldKernels.h"
#include "NullFieldPeer.h"

namespace {

struct GridCase {
  int dims[3];
  double fwhm;
  int batch;  // fields per thread in a timed batch: about a twentieth of a second on one core
};
const GridCase kGrids[] = {
    {{64, 64, 64}, 2.0, 80},
    {{85, 85, 85}, 3.0, 30},
    {{128, 128, 128}, 4.0, 8},
    {{91, 109, 91}, 4.0, 16},
};

// Many short batches rather than a few long ones: on a shared machine a short batch more often
// runs without other work taking its core, so the minimum comes nearer the machine's own figure
// (for both programs alike).
constexpr int kRounds = 20;

bool quick() { return std::getenv("ORVALIS_BENCH_QUICK") != nullptr; }
int allThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// z with P(|Z| > z) = 0.001, by bisection on erfc.
float twoSidedThreshold(double p) {
  double lo = 0, hi = 40;
  for (int k = 0; k < 200; k++) {
    const double mid = 0.5 * (lo + hi);
    (std::erfc(mid / std::sqrt(2.0)) > p ? lo : hi) = mid;
  }
  return static_cast<float>(0.5 * (lo + hi));
}

engine::Grid gridOf(const GridCase &g) {
  engine::Grid grid;
  for (int a = 0; a < 3; a++) grid.dims[a] = g.dims[a];
  return grid;
}

std::string nameOf(const GridCase &g) {
  return std::to_string(g.dims[0]) + "x" + std::to_string(g.dims[1]) + "x" + std::to_string(g.dims[2]) + " FWHM " +
         std::to_string(static_cast<int>(g.fwhm));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The engine's iterations: `fields` fields of nullMaxima, wall time per field in ms.
double engineBatch(const engine::NullFieldSource &source, long fields, int threads) {
  engine::NullQuestion question;
  question.threshold = twoSidedThreshold(0.001);
  question.tails = engine::Tails::kBoth;
  question.connectivity = engine::Connectivity::kCorners;
  const auto start = std::chrono::steady_clock::now();
  const engine::NullMaxima maxima = engine::nullMaxima(source, fields, question, threads);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(maxima.positive.data());
  return 1e3 * seconds / static_cast<double>(fields);
}

void BM_EngineVersusPeer(benchmark::State &state) {
  const GridCase &g = kGrids[state.range(0)];
  const int threads = state.range(1) == 0 ? allThreads() : 1;
  const int rounds = quick() ? 2 : kRounds;
  const long fields = static_cast<long>(quick() ? 2 : g.batch) * threads;
  const engine::GaussianNullFields simulation(gridOf(g), std::vector<double>(3, g.fwhm).data(), 1);
  const std::unique_ptr<engine::NullFieldSource> source = engine::gaussianSource(simulation);
  std::vector<double> engineMs, peerMs;
  std::string peerError = bench::kPeerBuilt ? "" : bench::peerAbsence();
  for (auto _ : state) {
    for (int round = 0; round < rounds; round++) {
      // The order alternates from round to round.
      for (int turn = 0; turn < 2; turn++) {
        if ((turn == 0) == (round % 2 == 0)) {
          engineMs.push_back(engineBatch(*source, fields, threads));
        } else if (peerError.empty()) {
          const bench::PeerResult peer =
              bench::runPeer(g.dims[0], g.dims[1], g.dims[2], g.fwhm, static_cast<int>(fields), threads, 1 + round);
          if (peer.ok)
            peerMs.push_back(peer.perIterationMs);
          else
            peerError = peer.error;
        }
      }
    }
    state.SetIterationTime(1e-3 * median(engineMs));
  }
  if (bench::kPeerBuilt && !peerError.empty()) {
    state.SkipWithError(peerError.c_str());
    return;
  }
  const double engineMin = *std::min_element(engineMs.begin(), engineMs.end()), engineMedian = median(engineMs);
  state.counters["engine_min_ms"] = engineMin;
  state.counters["engine_med_ms"] = engineMedian;
  state.counters["threads"] = threads;
  state.counters["rounds"] = rounds;
  std::string label = nameOf(g) + ", kernels " + engine::nullFieldKernels().name;
  if (!peerMs.empty()) {
    const double peerMin = *std::min_element(peerMs.begin(), peerMs.end()), peerMedian = median(peerMs);
    state.counters["peer_min_ms"] = peerMin;
    state.counters["peer_med_ms"] = peerMedian;
    state.counters["ratio_min"] = peerMin / engineMin;
    state.counters["ratio_med"] = peerMedian / engineMedian;
  } else {
    label += "; " + peerError;
  }
  state.SetLabel(label);
}

// --- The engine's parts, one thread ---------------------------------------------------------------

// The deviates of one padded box on one instruction set (registered below for each set this
// processor runs), into a buffer that stays in the first-level cache as a field's rows do.
void engineNoise(benchmark::State &state, const engine::NullFieldKernels *kernels) {
  const GridCase &g = kGrids[state.range(0)];
  const engine::GaussianNullFields simulation(gridOf(g), std::vector<double>(3, g.fwhm).data(), 1);
  long padded = 1;
  for (int a = 0; a < 3; a++) padded *= g.dims[a] + 2L * simulation.kernel(a).radius;
  constexpr long kChunk = 64;
  std::vector<float> out(static_cast<std::size_t>(kChunk * engine::kNoiseBlock));
  std::uint32_t lanes[4 * engine::kNoiseLanes];
  for (int i = 0; i < 4 * engine::kNoiseLanes; i++) lanes[i] = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
  const long blocks = (padded + engine::kNoiseBlock - 1) / engine::kNoiseBlock;
  for (auto _ : state) {
    for (long b = 0; b < blocks; b += kChunk) kernels->deviates(lanes, std::min(kChunk, blocks - b), out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(nameOf(g) + ", kernels " + kernels->name);
  // Deviates a second (Google Benchmark's rate); the time per deviate is its inverse.
  state.counters["deviates_per_s"] = benchmark::Counter(static_cast<double>(blocks * engine::kNoiseBlock),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}

const bool kNoiseRegistered = [] {
  for (const engine::NullFieldKernels *kernels : engine::nullFieldKernelsHere())
    benchmark::RegisterBenchmark((std::string("BM_EngineNoise/") + kernels->name).c_str(), engineNoise, kernels)
        ->ArgName("grid")
        ->Arg(0)
        ->Arg(2)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

// A whole field stored (make) and the voxels beyond the threshold found without storing it
// (makeBeyond), one thread.
void BM_EngineField(benchmark::State &state) {
  const GridCase &g = kGrids[state.range(0)];
  const bool beyond = state.range(1) != 0;
  const engine::GaussianNullFields simulation(gridOf(g), std::vector<double>(3, g.fwhm).data(), 1);
  std::vector<float> work(static_cast<std::size_t>(simulation.workFloats()));
  std::vector<float> field(beyond ? 0 : static_cast<std::size_t>(simulation.grid().voxels()));
  engine::BeyondQuestion question;
  question.threshold = twoSidedThreshold(0.001);
  engine::BeyondVoxels voxels;
  std::uint64_t index = 0;
  for (auto _ : state) {
    if (beyond)
      simulation.makeBeyond(index++, work.data(), question, voxels);
    else
      simulation.make(index++, work.data(), field.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(nameOf(g) + (beyond ? ", beyond only" : ", stored"));
}

// --- Floors -----------------------------------------------------------------------------------------

// Lane additions a second on one core, in registers: twelve independent chains (more than the
// adders' latency times their number), of 512-bit vectors where the processor has them, else 256.
__attribute__((target("avx512f"))) double laneAdditionsAvx512(long rounds) {
  __m512 a0 = _mm512_set1_ps(0.0f);
  __m512 a1 = _mm512_set1_ps(1.0f);
  __m512 a2 = _mm512_set1_ps(2.0f);
  __m512 a3 = _mm512_set1_ps(3.0f);
  __m512 a4 = _mm512_set1_ps(4.0f);
  __m512 a5 = _mm512_set1_ps(5.0f);
  __m512 a6 = _mm512_set1_ps(6.0f);
  __m512 a7 = _mm512_set1_ps(7.0f);
  __m512 a8 = _mm512_set1_ps(8.0f);
  __m512 a9 = _mm512_set1_ps(9.0f);
  __m512 a10 = _mm512_set1_ps(10.0f);
  __m512 a11 = _mm512_set1_ps(11.0f);
  const __m512 d = _mm512_set1_ps(1e-7f);
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; r++) {
    a0 = _mm512_add_ps(a0, d);
    a1 = _mm512_add_ps(a1, d);
    a2 = _mm512_add_ps(a2, d);
    a3 = _mm512_add_ps(a3, d);
    a4 = _mm512_add_ps(a4, d);
    a5 = _mm512_add_ps(a5, d);
    a6 = _mm512_add_ps(a6, d);
    a7 = _mm512_add_ps(a7, d);
    a8 = _mm512_add_ps(a8, d);
    a9 = _mm512_add_ps(a9, d);
    a10 = _mm512_add_ps(a10, d);
    a11 = _mm512_add_ps(a11, d);
    __asm__ volatile("" : "+v"(a0), "+v"(a1));
    __asm__ volatile("" : "+v"(a2), "+v"(a3));
    __asm__ volatile("" : "+v"(a4), "+v"(a5));
    __asm__ volatile("" : "+v"(a6), "+v"(a7));
    __asm__ volatile("" : "+v"(a8), "+v"(a9));
    __asm__ volatile("" : "+v"(a10), "+v"(a11));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 16.0 * 12.0 * static_cast<double>(rounds) / seconds;
}

__attribute__((target("avx2"))) double laneAdditionsAvx2(long rounds) {
  __m256 a0 = _mm256_set1_ps(0.0f);
  __m256 a1 = _mm256_set1_ps(1.0f);
  __m256 a2 = _mm256_set1_ps(2.0f);
  __m256 a3 = _mm256_set1_ps(3.0f);
  __m256 a4 = _mm256_set1_ps(4.0f);
  __m256 a5 = _mm256_set1_ps(5.0f);
  __m256 a6 = _mm256_set1_ps(6.0f);
  __m256 a7 = _mm256_set1_ps(7.0f);
  __m256 a8 = _mm256_set1_ps(8.0f);
  __m256 a9 = _mm256_set1_ps(9.0f);
  __m256 a10 = _mm256_set1_ps(10.0f);
  __m256 a11 = _mm256_set1_ps(11.0f);
  const __m256 d = _mm256_set1_ps(1e-7f);
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < rounds; r++) {
    a0 = _mm256_add_ps(a0, d);
    a1 = _mm256_add_ps(a1, d);
    a2 = _mm256_add_ps(a2, d);
    a3 = _mm256_add_ps(a3, d);
    a4 = _mm256_add_ps(a4, d);
    a5 = _mm256_add_ps(a5, d);
    a6 = _mm256_add_ps(a6, d);
    a7 = _mm256_add_ps(a7, d);
    a8 = _mm256_add_ps(a8, d);
    a9 = _mm256_add_ps(a9, d);
    a10 = _mm256_add_ps(a10, d);
    a11 = _mm256_add_ps(a11, d);
    __asm__ volatile("" : "+x"(a0), "+x"(a1));
    __asm__ volatile("" : "+x"(a2), "+x"(a3));
    __asm__ volatile("" : "+x"(a4), "+x"(a5));
    __asm__ volatile("" : "+x"(a6), "+x"(a7));
    __asm__ volatile("" : "+x"(a8), "+x"(a9));
    __asm__ volatile("" : "+x"(a10), "+x"(a11));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 8.0 * 12.0 * static_cast<double>(rounds) / seconds;
}

// Per grid: the additions of the three passes (2 R per output: x over nx PY PZ outputs, y over nx
// ny PZ, z over the grid), the padded box's deviates, and the floor they make: the deviates at
// the noise kernel's pace in cache plus the additions at the peak rate (the multiplications run
// on other ports beside them; loads, labelling and everything else are left out).
void BM_EngineFloor(benchmark::State &state) {
  const GridCase &g = kGrids[state.range(0)];
  const engine::GaussianNullFields simulation(gridOf(g), std::vector<double>(3, g.fwhm).data(), 1);
  const long nx = g.dims[0], ny = g.dims[1], nz = g.dims[2];
  const long rx = simulation.kernel(0).radius, ry = simulation.kernel(1).radius, rz = simulation.kernel(2).radius;
  const long px = nx + 2 * rx, py = ny + 2 * ry, pz = nz + 2 * rz;
  const double additions = static_cast<double>(2 * rx * nx * py * pz + 2 * ry * nx * ny * pz + 2 * rz * nx * ny * nz);
  const double deviates = static_cast<double>(px * py * pz);
  const engine::NullFieldKernels &kernels = engine::nullFieldKernels();
  constexpr long kChunk = 64;
  std::vector<float> out(static_cast<std::size_t>(kChunk * engine::kNoiseBlock));
  std::uint32_t lanes[4 * engine::kNoiseLanes];
  for (int i = 0; i < 4 * engine::kNoiseLanes; i++) lanes[i] = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
  const long rounds = quick() ? 1000 : 20000000;
  double addRate = 0, noiseNs = 1e9;
  for (auto _ : state) {
    __builtin_cpu_init();
    addRate = __builtin_cpu_supports("avx512f") ? laneAdditionsAvx512(rounds) : laneAdditionsAvx2(rounds);
    const long blocks = static_cast<long>(deviates) / engine::kNoiseBlock + 1;
    for (int repeat = 0; repeat < 3; repeat++) {
      const auto start = std::chrono::steady_clock::now();
      for (long b = 0; b < blocks; b += kChunk) kernels.deviates(lanes, std::min(kChunk, blocks - b), out.data());
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      noiseNs = std::min(noiseNs, 1e9 * seconds / static_cast<double>(blocks * engine::kNoiseBlock));
    }
  }
  const double noiseMs = 1e-6 * noiseNs * deviates, additionsMs = 1e3 * additions / addRate;
  state.counters["G_lane_adds_per_s"] = addRate / 1e9;
  state.counters["noise_ns_per_deviate"] = noiseNs;
  state.counters["noise_ms"] = noiseMs;
  state.counters["adds_ms"] = additionsMs;
  state.counters["floor_ms"] = noiseMs + additionsMs;
  state.SetLabel(nameOf(g) + ", kernels " + kernels.name);
}

void gridsAndThreads(benchmark::internal::Benchmark *b) {
  b->ArgNames({"grid", "all_threads0_one1"});
  for (int grid = 0; grid < 4; grid++)
    for (int one = 0; one < 2; one++) b->Args({grid, one});
}

}  // namespace

BENCHMARK(BM_EngineVersusPeer)->Apply(gridsAndThreads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineField)
    ->ArgNames({"grid", "stored0_beyond1"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFloor)->ArgName("grid")->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
