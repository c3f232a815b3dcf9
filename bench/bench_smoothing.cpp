// Smoothing of one 64^3 field at R = 4 (FWHM 2) and R = 6 (FWHM 3): the literal reference next
// to the fast smoothing on all hardware threads and on one, for every instruction set the
// processor has, with the corrected reciprocal and with the plain division.
// The counter "terms/s" is (2R+1)^3 x voxels per second of wall time.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Smoothing.h"
#include "SmoothingDispatch.h"
#include "nrutil.h"
#include "random.h"

namespace {

constexpr int kExtent = 64;
constexpr long kNoiseSeed = -4242;

// Kernel, padded noise and output of one radius, built once and shared by the benchmarks.
struct Setup {
  SmoothingKernel kernel;
  float ***noise;
  float ***volume;

  explicit Setup(float fwhm) : kernel(gaussianKernel(fwhm)) {
    const int padded = kExtent + 2 * kernel.radius;
    noise = f3tensor(0, padded - 1, 0, padded - 1, 0, padded - 1);
    long seed = kNoiseSeed;
    for (long k = 0; k < static_cast<long>(padded) * padded * padded; k++) noise[0][0][k] = gasdev(&seed);
    volume = f3tensor(0, kExtent - 1, 0, kExtent - 1, 0, kExtent - 1);
    for (long k = 0; k < static_cast<long>(kExtent) * kExtent * kExtent; k++) volume[0][0][k] = 0.0f;
  }
  ~Setup() {
    const int padded = kExtent + 2 * kernel.radius;
    free_f3tensor(volume, 0, kExtent - 1, 0, kExtent - 1, 0, kExtent - 1);
    free_f3tensor(noise, 0, padded - 1, 0, padded - 1, 0, padded - 1);
  }
  FieldView view() const { return FieldView{volume, noise, kExtent, kExtent, kExtent}; }
  double terms() const {
    const double width = kernel.width();
    return width * width * width * kExtent * kExtent * kExtent;
  }
};

Setup &setupFor(int radius) {
  static std::map<int, std::unique_ptr<Setup>> setups;
  std::unique_ptr<Setup> &s = setups[radius];
  // FWHM 2 gives R = 4, FWHM 3 gives R = 6.
  if (!s) s.reset(new Setup(radius == 4 ? 2.0f : 3.0f));
  return *s;
}

void reportTerms(benchmark::State &state, const Setup &s) {
  state.counters["terms/s"] =
      benchmark::Counter(s.terms() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The output accumulates from one iteration to the next; that changes no timing.
void BM_SmoothingReference(benchmark::State &state) {
  Setup &s = setupFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    smoothFieldReference(s.view(), s.kernel);
    benchmark::ClobberMemory();
  }
  reportTerms(state, s);
}

// Arguments: radius, workers (0: all hardware threads), instruction set, reciprocal allowed.
void BM_SmoothingFast(benchmark::State &state) {
  Setup &s = setupFor(static_cast<int>(state.range(0)));
  SmoothingOptions options;
  options.workers = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                       : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.isa = static_cast<SmoothingIsa>(state.range(2));
  options.allowReciprocal = state.range(3) != 0;
  // The exhaustive check of the reciprocal runs once per kernel sum; keep it out of the timing.
  smoothFieldWith(options, s.view(), s.kernel);
  for (auto _ : state) {
    smoothFieldWith(options, s.view(), s.kernel);
    benchmark::ClobberMemory();
  }
  reportTerms(state, s);
  state.SetLabel(std::string(smoothingIsaName(options.isa)) + (options.allowReciprocal ? "" : " divide") + ", " +
                 std::to_string(options.workers) + " workers");
}

void fastArguments(benchmark::internal::Benchmark *b) {
  const int best = static_cast<int>(bestSmoothingIsa());
  for (int radius : {4, 6}) {
    for (int workers : {0, 1}) b->Args({radius, workers, best, 1});
    for (int workers : {0, 1}) b->Args({radius, workers, best, 0});
  }
  // Every instruction set on one thread at R = 4.
  for (int isa = 0; isa <= best; isa++)
    for (int reciprocal : {1, 0}) b->Args({4, 1, isa, reciprocal});
}

// The divider's own pace: eight independent quotients in flight, so that only its throughput
// limits. "divisions/s" counts quotient lanes; the smoothing that divides cannot exceed it.
constexpr int kChains = 8;
constexpr long kDivisionsPerIteration = 1 << 16;

__attribute__((target("avx512f"), noinline)) float divideAvx512(long rounds) {
  __m512 q[kChains];
  for (int c = 0; c < kChains; c++) q[c] = _mm512_set1_ps(1.0f + static_cast<float>(c));
  const __m512 d = _mm512_set1_ps(1.0000001f);
  for (long r = 0; r < rounds; r++)
    for (int c = 0; c < kChains; c++) {
      q[c] = _mm512_div_ps(q[c], d);
      __asm__ volatile("" : "+v"(q[c]));
    }
  alignas(64) float lanes[16];
  float sum = 0.0f;
  for (int c = 0; c < kChains; c++) {
    _mm512_store_ps(lanes, q[c]);
    sum += lanes[0];
  }
  return sum;
}

__attribute__((target("avx2"), noinline)) float divideAvx2(long rounds) {
  __m256 q[kChains];
  for (int c = 0; c < kChains; c++) q[c] = _mm256_set1_ps(1.0f + static_cast<float>(c));
  const __m256 d = _mm256_set1_ps(1.0000001f);
  for (long r = 0; r < rounds; r++)
    for (int c = 0; c < kChains; c++) {
      q[c] = _mm256_div_ps(q[c], d);
      __asm__ volatile("" : "+x"(q[c]));
    }
  alignas(32) float lanes[8];
  float sum = 0.0f;
  for (int c = 0; c < kChains; c++) {
    _mm256_store_ps(lanes, q[c]);
    sum += lanes[0];
  }
  return sum;
}

__attribute__((noinline)) float divideScalar(long rounds) {
  float q[kChains];
  for (int c = 0; c < kChains; c++) q[c] = 1.0f + static_cast<float>(c);
  const float d = 1.0000001f;
  for (long r = 0; r < rounds; r++)
    for (int c = 0; c < kChains; c++) {
      q[c] = q[c] / d;
      __asm__ volatile("" : "+x"(q[c]));
    }
  float sum = 0.0f;
  for (int c = 0; c < kChains; c++) sum += q[c];
  return sum;
}

// Argument: 0 scalar (the reference's divss), 1 AVX2 (8 lanes), 2 AVX-512 (16 lanes).
void BM_DividerThroughput(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const int lanes = kind == 2 ? 16 : kind == 1 ? 8 : 1;
  const long rounds = kDivisionsPerIteration / kChains;
  for (auto _ : state) {
    const float q = kind == 2 ? divideAvx512(rounds) : kind == 1 ? divideAvx2(rounds) : divideScalar(rounds);
    benchmark::DoNotOptimize(q);
  }
  state.counters["divisions/s"] =
      benchmark::Counter(static_cast<double>(kDivisionsPerIteration) * lanes * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void dividerArguments(benchmark::internal::Benchmark *b) {
  const SmoothingIsa best = bestSmoothingIsa();
  b->Arg(0);
  if (best >= SmoothingIsa::kAvx2) b->Arg(1);
  if (best >= SmoothingIsa::kAvx512) b->Arg(2);
}

}  // namespace

BENCHMARK(BM_DividerThroughput)->Apply(dividerArguments)->UseRealTime();
BENCHMARK(BM_SmoothingReference)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmoothingReference)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmoothingFast)->Apply(fastArguments)->Unit(benchmark::kMillisecond)->UseRealTime();
