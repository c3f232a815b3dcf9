// The exact simulation (the default path, bit for bit the literal reference) against the limits
// of this machine, side by side in one run:
//   BM_ExactIteration/N/T   one whole iteration (noise, smoothing, standardising, threshold,
//                           labelling, tally, log line) at N^3: 64 at FWHM 2 (R 4), 85 at FWHM 3
//                           (R 6), 128 at FWHM 4 (R 8); T smoothing workers (ORVALIS_THREADS;
//                           0: all hardware threads). The noise's shuffler and pair stage, the
//                           field builder and the finishing lanes are threads of their own beside them.
//   BM_ShuffleChain         the one serial part of the noise: the shuffle of the generator's
//                           outputs for one 64^3 field (72^3 deviates, the uniforms gasdev draws
//                           for them on average), the generator states made beforehand.
//   BM_NoiseProducer/0      the whole draw of that field on one thread (generator, shuffle, pair
//                           test: gasdevDrawPairs); /1 with the pairs' transform after it.
//   BM_NoiseShuffler        what the run's shuffler does for that field: the generator's states
//                           and the shuffle, in one pass.
//   BM_NoisePairStage/V     what the run's pair stage does for it: the pairs' test and storing;
//                           V 0 the scalar form, V 1 the form the run uses (AVX2 where there is).
//   BM_NoisePipeline        the same fields through the run's noise stages, per field.
//   BM_IterationFinish/N/L  the finishing of one field on one thread: L 0 finishIteration's
//                           whole-field steps (with the log line), L 1 the run's lanes' way
//                           (FieldFinisher: from the candidates near the threshold).
//   BM_ExactSmoothing/N/T   the smoothing of one field alone, flat layout, as the iteration does it.
//   BM_ExactTermCeiling/T/D the exact term sequence (product, corrected reciprocal, add) as the
//                           AVX2 row kernel issues it, noise in registers, on T threads of its
//                           own released together: what the smoothing could reach. D 1: one
//                           vector in four divides, as the kernel's blocks do; D 0: none does.
// "terms/s" counts (2R+1)^3 terms per voxel.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AcceptedPairs.h"
#include "NoiseRing.h"
#include "PreparedSimulation.h"
#include "Orvalis.h"
#include "RunPhases.h"
#include "RunState.h"
#include "SimulationLoop.h"
#include "SimulationPaths.h"
#include "SmoothingDispatch.h"
#include "StandInHost.h"
#include "ThreadPool.h"
#include "nrutil.h"
#include "probability.h"
#include "random.h"
#include "random_fill.h"

namespace {

// The map threshold: t = 3 at 100 degrees of freedom, two-sided.
constexpr float kMapThreshold = 3.0f;
constexpr unsigned long kMapDegreesOfFreedom = 100;

int hardwareThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }
int threadsOf(int64_t argument) { return argument > 0 ? static_cast<int>(argument) : hardwareThreads(); }

float fwhmOf(int extent) { return extent == 64 ? 2.0f : extent == 85 ? 3.0f : 4.0f; }

// ORVALIS_THREADS for the scope of one benchmark.
class ThreadsSetting {
 public:
  explicit ThreadsSetting(int threads) { setenv(kSmoothingThreadsVariable, std::to_string(threads).c_str(), 1); }
  ~ThreadsSetting() { unsetenv(kSmoothingThreadsVariable); }
  ThreadsSetting(const ThreadsSetting &) = delete;
  ThreadsSetting &operator=(const ThreadsSetting &) = delete;
};

// The phase's state for one grid of the three, at its FWHM.
struct Simulation : PreparedSimulation {
  Simulation(int extent, int batch)
      : PreparedSimulation(extent, fwhmOf(extent), t_to_p(kMapThreshold, kMapDegreesOfFreedom), batch) {}
};

void BM_ExactIteration(benchmark::State &state) {
  const int extent = static_cast<int>(state.range(0));
  const int threads = threadsOf(state.range(1));
  const int batch = exactIterationBatch(extent, threads);
  ThreadsSetting setting(threads);
  Simulation sim(extent, batch);
  setSimulationPath(SimulationPath::kFast);
  const HostTable &host = hostTable();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    simulateIterations(sim.s, host, 1, batch);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count() / batch);
  }
  const double width = sim.s.kernel.width();
  // Per simulation iteration, as the manual time is.
  state.counters["terms/s"] = benchmark::Counter(
      width * width * width * sim.s.voxelCount * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(threads) + " workers, R " + std::to_string(sim.s.kernel.radius));
}

// The smoothing of one field, as the iteration does it (flat layout, the run's options).
void BM_ExactSmoothing(benchmark::State &state) {
  const int extent = static_cast<int>(state.range(0));
  const int threads = threadsOf(state.range(1));
  const SmoothingKernel kernel = gaussianKernel(fwhmOf(extent));
  const int padded = extent + 2 * kernel.radius;
  std::vector<float> noise(static_cast<std::size_t>(padded) * padded * padded);
  long seed = -99;
  for (float &v : noise) v = gasdev(&seed);
  std::vector<float> field(static_cast<std::size_t>(extent) * extent * extent);
  SmoothingOptions options = smoothingOptionsFromEnvironment();
  options.workers = threads;
  const FlatFieldView view{field.data(), noise.data(), extent, extent, extent};
  smoothFlatFieldWith(options, view, kernel);  // the reciprocal's check, once per kernel sum
  for (auto _ : state) {
    smoothFlatFieldWith(options, view, kernel);
    benchmark::ClobberMemory();
  }
  const double width = kernel.width();
  state.counters["terms/s"] =
      benchmark::Counter(width * width * width * extent * extent * extent * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(threads) + " workers");
}

// The finishing of one iteration (standardising, threshold, labelling, tally) on an N^3 field
// smoothed as the run smooths it, on one thread.
void BM_IterationFinish(benchmark::State &state) {
  const int extent = static_cast<int>(state.range(0));
  const bool lanes = state.range(1) != 0;
  Simulation sim(extent, 1);
  const int padded = extent + 2 * sim.s.kernel.radius;
  std::vector<float> noise(static_cast<std::size_t>(padded) * padded * padded);
  long seed = -99;
  for (float &v : noise) v = gasdev(&seed);
  std::vector<float> smoothed(static_cast<std::size_t>(sim.s.voxelCount));
  smoothFlatFieldWith(smoothingOptionsFromEnvironment(),
                      FlatFieldView{smoothed.data(), noise.data(), extent, extent, extent}, sim.s.kernel);
  const SimulationPathRow &path = simulationPathRow(SimulationPath::kFast);
  const HostTable &host = hostTable();
  FieldFinisher finisher(sim.s, path, smoothingOptionsFromEnvironment().isa);
  for (auto _ : state) {
    std::copy(smoothed.begin(), smoothed.end(), sim.s.simField.get());
    for (int k = 1; k <= kMaxClusterSize; k++) sim.s.sizeTally[1][k] = 0;
    sim.s.maxClusterSize[1] = 0;
    const auto start = std::chrono::steady_clock::now();
    if (lanes)
      finisher.finish(sim.s, sim.s.simField.get(), sim.s.clusterSizeOfVoxel.get(), 1);
    else
      finishIteration(sim.s, host, path, 1);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
  }
}

// The shuffle alone: each output picks the table slot of the next; the generator's states are
// made beforehand, since any number of threads can make them.
void BM_ShuffleChain(benchmark::State &state) {
  constexpr long kDeviates = 72L * 72 * 72;
  // Pairs are kept with probability pi / 4: on average 4 / pi uniforms a deviate.
  const long steps = static_cast<long>(std::lround(kDeviates * 4.0 / M_PI));
  std::vector<std::uint32_t> states(static_cast<std::size_t>(steps));
  std::uint32_t s = 12345;
  for (std::uint32_t &v : states) v = s = static_cast<std::uint32_t>((16807ULL * s) % 2147483647ULL);
  std::uint32_t table[32];
  for (int k = 0; k < 32; k++) table[k] = static_cast<std::uint32_t>(1000003u * (k + 1)) & 0x7FFFFFFFu;
  std::uint32_t y = table[0];
  for (auto _ : state) {
    std::uint32_t *out = states.data();
    for (long k = 0; k < steps; k++) {
      const std::uint32_t slot = y >> 26;
      y = table[slot];
      table[slot] = out[k];
      out[k] = y;
    }
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  state.counters["steps"] = static_cast<double>(steps);
}

// The whole draw of one 64^3 field (72^3 deviates) on one thread: generator, shuffle and the pair
// test (gasdevDrawPairs), and the transform of the accepted pairs after it.
void BM_NoiseProducer(benchmark::State &state) {
  constexpr long kDeviates = 72L * 72 * 72;
  std::vector<float> values(kDeviates), radius(static_cast<std::size_t>(gasdevPairCapacity(kDeviates)));
  long seed = 1;
  gasdevDrawPairs(values.data(), radius.data(), kDeviates, &seed);  // the generator's first call
  const bool transform = state.range(0) != 0;
  for (auto _ : state) {
    const DrawnPairs drawn = gasdevDrawPairs(values.data(), radius.data(), kDeviates, &seed);
    if (transform) gasdevFinishPairs(values.data(), radius.data(), drawn, 0, drawn.pairs);
    benchmark::ClobberMemory();
  }
  state.SetLabel(transform ? "draw and transform" : "draw only");
}

// The shuffler's share of one 64^3 field in the run: the generator and its shuffle for the draws
// of 72^3 deviates (as BM_ShuffleChain), the states made on the way.
void BM_NoiseShuffler(benchmark::State &state) {
  const long draws = static_cast<long>(std::lround(72.0 * 72 * 72 * 4.0 / M_PI));
  std::vector<std::uint32_t> outputs(static_cast<std::size_t>(draws));
  long seed = 1;
  float begun[4];
  UniformShuffle shuffle{};
  gasdevStreamBegin(begun, 4, &seed, &shuffle);  // the generator's first call
  for (auto _ : state) {
    shuffleUniforms(&shuffle, outputs.data(), draws);
    benchmark::ClobberMemory();
  }
  state.counters["steps"] = static_cast<double>(draws);
}

// The pair stage's share of the same field: the pairs' test and storing from the shuffled draws.
void BM_NoisePairStage(benchmark::State &state) {
  constexpr long kDeviates = 72L * 72 * 72;
  const long pairs = static_cast<long>(std::lround(kDeviates * 2.0 / M_PI)) + 1;
  std::vector<std::uint32_t> outputs(static_cast<std::size_t>(2 * pairs));
  std::vector<float> values(kDeviates), radius(static_cast<std::size_t>(gasdevPairCapacity(kDeviates)));
  long seed = 1;
  float begun[4];
  UniformShuffle shuffle{};
  gasdevStreamBegin(begun, 4, &seed, &shuffle);
  shuffleUniforms(&shuffle, outputs.data(), 2 * pairs);
  const AcceptedPairsStore store =
      state.range(0) == 0 ? storeAcceptedPairs : acceptedPairsStoreFor(smoothingOptionsFromEnvironment().isa);
  for (auto _ : state) {
    long next = 0;
    benchmark::DoNotOptimize(store(outputs.data(), 0, pairs, values.data(), radius.data(), kDeviates / 2, &next));
    benchmark::ClobberMemory();
  }
}

// The noise's pace in the run: fields of 72^3 deviates through the run's shuffler and pair stage
// on their kept stages, the consumer taking each as soon as it is stored and leaving the pairs'
// transform aside. Per field.
void BM_NoisePipeline(benchmark::State &state) {
  constexpr long kDeviates = 72L * 72 * 72;
  constexpr int kFields = 20;
  LibraryThreads &threads = libraryThreads();
  long seed = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    NoiseRing ring(kDeviates);
    ring.start(kFields, seed, threads.noiseStage, threads.noisePairStage);
    for (int f = 0; f < kFields; f++) {
      benchmark::DoNotOptimize(ring.acquire().values);
      ring.release();
    }
    seed = ring.finish();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count() / kFields);
  }
}

// The exact term sequence of the smoothing's corrected reciprocal as its AVX2 row kernel runs it
// (SmoothingRowBody.h): per kernel weight one broadcast, then for each of four vectors of voxels
// the product, q0, the fused residual, the fused correction and the running sum; with Divided, the
// last vector divides instead, as the kernel's blocks do. The noise stays in registers; an empty
// asm per weight tells the compiler the noise may have changed, so that no product is hoisted out
// of the loop, and costs no instruction. Four independent sums, as the kernel's block of four
// vectors has. The weights are those of one row of the FWHM 3 kernel (13).
constexpr int kCeilingVectors = 4;
constexpr int kCeilingWidth = 13;
// Rounds over the weights per call: 2^14 x 13 x 32 terms, a few milliseconds on one core.
constexpr long kCeilingRounds = 1 << 14;
constexpr double kCeilingTermsPerCall = 8.0 * kCeilingVectors * kCeilingWidth * kCeilingRounds;

__attribute__((target("avx2,fma"), always_inline)) inline __m256 ceilingTerm(__m256 noise, __m256 weight,
                                                                             __m256 divisor, __m256 reciprocal) {
  const __m256 product = _mm256_mul_ps(noise, weight);
  const __m256 q0 = _mm256_mul_ps(product, reciprocal);
  const __m256 residual = _mm256_fnmadd_ps(q0, divisor, product);
  return _mm256_fmadd_ps(residual, reciprocal, q0);
}

template <bool Divided>
__attribute__((target("avx2,fma"), noinline)) float termsAvx2(const float *weights, long rounds) {
  __m256 n0 = _mm256_set1_ps(0.51f), n1 = _mm256_set1_ps(-0.73f), n2 = _mm256_set1_ps(1.37f);
  __m256 n3 = _mm256_set1_ps(-2.05f);
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  const __m256 divisor = _mm256_set1_ps(15.749609f), reciprocal = _mm256_set1_ps(1.0f / 15.749609f);
  for (long r = 0; r < rounds; r++)
    for (int c = 0; c < kCeilingWidth; c++) {
      __asm__("" : "+x"(n0), "+x"(n1), "+x"(n2), "+x"(n3));
      const __m256 weight = _mm256_broadcast_ss(weights + c);
      s0 = _mm256_add_ps(s0, ceilingTerm(n0, weight, divisor, reciprocal));
      s1 = _mm256_add_ps(s1, ceilingTerm(n1, weight, divisor, reciprocal));
      s2 = _mm256_add_ps(s2, ceilingTerm(n2, weight, divisor, reciprocal));
      if constexpr (Divided)
        s3 = _mm256_add_ps(s3, _mm256_div_ps(_mm256_mul_ps(n3, weight), divisor));
      else
        s3 = _mm256_add_ps(s3, ceilingTerm(n3, weight, divisor, reciprocal));
    }
  const __m256 all = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  return _mm_cvtss_f32(_mm256_castps256_ps128(all));
}

// T threads of their own (the calling one among them), kept for the whole benchmark. Each call
// releases them together: every thread arrives, the last to arrive notes the start, and the call
// lasts until the last thread is done, so a thread that wakes late does not shorten anyone's share
// and no pool hand-over is timed.
class CeilingCrew {
 public:
  CeilingCrew(int threads, bool divided)
      : threads_(threads), divided_(divided), sinks_(static_cast<std::size_t>(threads)) {
    for (int k = 1; k < threads; k++) crew_.emplace_back([this, k] { serve(k); });
  }
  ~CeilingCrew() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : crew_) t.join();
  }
  CeilingCrew(const CeilingCrew &) = delete;
  CeilingCrew &operator=(const CeilingCrew &) = delete;

  // Seconds from the moment all threads were ready to the end of the slowest.
  double run() {
    arrived_.store(0);
    finished_.store(0);
    lastEnd_ = std::chrono::steady_clock::time_point::min();
    int call;
    {
      std::lock_guard<std::mutex> hold(lock_);
      call = ++calls_;
    }
    wake_.notify_all();
    share(0, call);
    while (finished_.load(std::memory_order_acquire) < threads_) std::this_thread::yield();
    const std::chrono::duration<double> elapsed = lastEnd_ - start_;
    return elapsed.count();
  }

 private:
  void serve(int index) {
    int seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return quit_ || calls_ != seen; });
        if (quit_) return;
        seen = calls_;
      }
      share(index, seen);
    }
  }

  void share(int index, int call) {
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
      start_ = std::chrono::steady_clock::now();
      go_.store(call, std::memory_order_release);
    }
    while (go_.load(std::memory_order_acquire) < call) {
    }
    sinks_[static_cast<std::size_t>(index)] =
        divided_ ? termsAvx2<true>(kWeights, kCeilingRounds) : termsAvx2<false>(kWeights, kCeilingRounds);
    const auto end = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> hold(endLock_);
      if (end > lastEnd_) lastEnd_ = end;
    }
    finished_.fetch_add(1, std::memory_order_acq_rel);
  }

  static constexpr float kWeights[kCeilingWidth] = {0.012f, 0.031f, 0.07f, 0.14f, 0.24f,  0.35f, 0.4f,
                                                    0.35f,  0.24f,  0.14f, 0.07f, 0.031f, 0.012f};
  const int threads_;
  const bool divided_;
  std::vector<float> sinks_;
  std::vector<std::thread> crew_;
  std::mutex lock_;
  std::condition_variable wake_;
  int calls_ = 0;
  bool quit_ = false;
  std::atomic<int> arrived_{0}, finished_{0}, go_{0};
  std::mutex endLock_;
  std::chrono::steady_clock::time_point start_, lastEnd_;
};

void BM_ExactTermCeiling(benchmark::State &state) {
  if (bestSmoothingIsa() < SmoothingIsa::kAvx2) {
    state.SkipWithError("no AVX2 with FMA on this processor");
    return;
  }
  const int threads = threadsOf(state.range(0));
  const bool divided = state.range(1) != 0;
  CeilingCrew crew(threads, divided);
  crew.run();  // every thread started and warm
  for (auto _ : state) state.SetIterationTime(crew.run());
  state.counters["terms/s"] = benchmark::Counter(
      kCeilingTermsPerCall * threads * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(threads) + " threads" + (divided ? ", one vector in four divides" : ""));
}

void iterationArguments(benchmark::internal::Benchmark *b) {
  for (int extent : {64, 85, 128})
    for (int threads : {0, 1}) b->Args({extent, threads});
  // Thread scaling at 64^3 and 85^3 (all threads is above).
  for (int extent : {64, 85})
    for (int threads : {2, 4, 8}) b->Args({extent, threads});
}

void smoothingArguments(benchmark::internal::Benchmark *b) {
  for (int extent : {64, 85, 128})
    for (int threads : {0, 1}) b->Args({extent, threads});
}

}  // namespace

BENCHMARK(BM_ShuffleChain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoiseProducer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoiseShuffler)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoisePairStage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoisePipeline)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ExactTermCeiling)->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_IterationFinish)->ArgsProduct({{64, 85}, {0, 1}})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ExactSmoothing)->Apply(smoothingArguments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExactIteration)->Apply(iterationArguments)->Unit(benchmark::kMillisecond)->UseManualTime();
