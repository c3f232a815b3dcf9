// The sign-flip permutation null per permutation, and beside it the same null as a researcher
// scripts it with numpy and scipy (../shared/peer/signflip_peer.py), on the 2 mm brain: a 91 x 109 x
// 91 grid whose ellipsoid holds 344,539 voxels, 20 and 100 subjects of Gaussian noise of FWHM 4
// voxels, two-sided p 0.001, 26 neighbours (the script's defaults).
//   build/bench/bench_permutation --benchmark_filter=BM_Permutation/      # the engine alone
//   build/bench/bench_permutation --benchmark_filter=VersusPeer           # the script beside it
// The side-by-side benchmark runs the script, the engine on one thread and on all threads in
// turn, five rounds, and prints each one's minimum and median time per permutation and the ratios
// (script / engine). It needs python3 with numpy and scipy (Debian python3-numpy, python3-scipy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GaussianNullFields.h"
#include "NullDistribution.h"
#include "SignFlip.h"
#include "probability.h"

namespace {

constexpr int kRounds = 5;
constexpr int kPeerPermutations = 30;
constexpr float kVoxelP = 0.001f;

int allThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// The script's brain: voxels within an ellipsoid of semi-axes 0.45 of each extent about the centre.
engine::Region brainOf(const engine::Grid &grid) {
  engine::Region region(static_cast<std::size_t>(grid.voxels()), 0);
  for (int z = 0; z < grid.dims[2]; z++)
    for (int y = 0; y < grid.dims[1]; y++)
      for (int x = 0; x < grid.dims[0]; x++) {
        double sum = 0;
        const int at[3] = {x, y, z};
        for (int axis = 0; axis < 3; axis++) {
          const double d = (at[axis] - (grid.dims[axis] - 1) / 2.0) / (0.45 * grid.dims[axis]);
          sum += d * d;
        }
        region[static_cast<std::size_t>(grid.index(x, y, z))] = sum <= 1.0;
      }
  return region;
}

// The subjects' maps, made once per subject count: each a unit-variance Gaussian field of FWHM 4.
const engine::SignFlipMaps &mapsOf(int subjects) {
  static std::map<int, std::unique_ptr<engine::SignFlipMaps>> made;
  auto &slot = made[subjects];
  if (!slot) {
    const engine::Grid grid{{91, 109, 91}};
    const engine::Region region = brainOf(grid);
    const double fwhm[3] = {4.0, 4.0, 4.0};
    const engine::GaussianNullFields fields(grid, fwhm, 2024);
    std::vector<float> work(static_cast<std::size_t>(fields.workFloats())),
        field(static_cast<std::size_t>(grid.voxels()));
    std::vector<float> maps;
    for (int i = 0; i < subjects; i++) {
      fields.make(static_cast<std::uint64_t>(i), work.data(), field.data());
      for (long v = 0; v < grid.voxels(); v++)
        if (region[static_cast<std::size_t>(v)]) maps.push_back(field[static_cast<std::size_t>(v)]);
    }
    slot =
        std::make_unique<engine::SignFlipMaps>(grid, region, maps.data(), subjects, engine::SignSampling::kRandom, 7);
  }
  return *slot;
}

engine::NullQuestion questionOf(int subjects) {
  engine::NullQuestion question;
  question.threshold = p_to_t(kVoxelP, static_cast<unsigned long>(subjects - 1));
  return question;
}

// Permutations per timed block: eight batches per thread (32 permutations, 4 with TFCE), so that
// a thread slowed by the machine's other work does not hold up the block's end.
long blockOf(int threads, bool tfce) { return 8L * (tfce ? 4 : 32) * threads; }

// Seconds per permutation of one block.
double timeBlock(const engine::SignFlipMaps &maps, const engine::NullQuestion &question, int threads,
                 std::uint64_t first) {
  const long count = blockOf(threads, question.tfce);
  const auto start = std::chrono::steady_clock::now();
  const engine::NullMaxima maxima = engine::signFlipMaxima(maps, first, count, question, threads);
  benchmark::DoNotOptimize(maxima.positive.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
}

void permutationBench(benchmark::State &state, bool tfce) {
  const int subjects = static_cast<int>(state.range(0));
  const int threads = state.range(1) == 0 ? allThreads() : static_cast<int>(state.range(1));
  const engine::SignFlipMaps &maps = mapsOf(subjects);
  engine::NullQuestion question = questionOf(subjects);
  question.tfce = tfce;
  question.clusterMass = tfce;
  std::uint64_t first = 1;
  double seconds = 0;
  long permutations = 0;
  for (auto _ : state) {
    const double each = timeBlock(maps, question, threads, first);
    const long count = blockOf(threads, tfce);
    state.SetIterationTime(each * count);
    seconds += each * count;
    permutations += count;
    first += static_cast<std::uint64_t>(count);
  }
  state.counters["ms_per_perm"] = 1000.0 * seconds / static_cast<double>(permutations);
  state.counters["threads"] = threads;
}

// Per permutation: signed sums, t, the largest cluster and |t| of each tail.
void BM_Permutation(benchmark::State &state) { permutationBench(state, false); }
BENCHMARK(BM_Permutation)
    ->ArgNames({"subjects", "threads"})
    ->Args({20, 1})
    ->Args({20, 0})
    ->Args({100, 1})
    ->Args({100, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same with the largest cluster mass and exact TFCE (E 0.5, H 2) of each tail.
void BM_PermutationTfce(benchmark::State &state) { permutationBench(state, true); }
BENCHMARK(BM_PermutationTfce)
    ->ArgNames({"subjects", "threads"})
    ->Args({20, 1})
    ->Args({20, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- The numpy script beside it ------------------------------------------------------------------

bool fileExists(const std::string &path) { return std::ifstream(path).good(); }

// A python3 that imports numpy and scipy: Debian's first (the script's own #! line), then the PATH's.
std::string pythonWithNumpy() {
  for (const char *candidate : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(candidate) + " -c 'import numpy, scipy' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  return {};
}

// The script's per_perm_ms, on one core (its BLAS held to one thread), or a negative value.
double peerMilliseconds(const std::string &python, const std::string &script, int subjects) {
  const std::string command = "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 " + python + " " + script +
                              " --n " + std::to_string(subjects) + " --perms " + std::to_string(kPeerPermutations) +
                              " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pclose(pipe) != 0) return -1;
  const std::string key = "per_perm_ms=";
  const std::size_t at = output.find(key);
  return at == std::string::npos ? -1 : std::atof(output.c_str() + at + key.size());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double minimum(const std::vector<double> &values) { return *std::min_element(values.begin(), values.end()); }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

void BM_PermutationVersusPeer(benchmark::State &state) {
  const int subjects = static_cast<int>(state.range(0));
  const std::string script = ORVALIS_SIGNFLIP_PEER;
  if (!fileExists(script)) {
    state.SkipWithError(("no numpy yardstick at " + script).c_str());
    return;
  }
  const std::string python = pythonWithNumpy();
  if (python.empty()) {
    state.SkipWithError("no python3 with numpy and scipy (Debian python3-numpy python3-scipy)");
    return;
  }
  const engine::SignFlipMaps &maps = mapsOf(subjects);
  const engine::NullQuestion question = questionOf(subjects);
  const int threads = allThreads();
  for (auto _ : state) {
    const std::string loadBefore = loadAverage();
    std::vector<double> peer, one, all;
    std::uint64_t first = 1;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; round++) {
      const double script_ms = peerMilliseconds(python, script, subjects);
      if (script_ms <= 0) {
        state.SkipWithError("the numpy script failed or printed no per_perm_ms");
        return;
      }
      peer.push_back(script_ms);
      one.push_back(1000.0 * timeBlock(maps, question, 1, first));
      first += static_cast<std::uint64_t>(blockOf(1, false));
      all.push_back(1000.0 * timeBlock(maps, question, threads, first));
      first += static_cast<std::uint64_t>(blockOf(threads, false));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["peer_ms_min"] = minimum(peer);
    state.counters["peer_ms_median"] = median(peer);
    state.counters["one_ms_min"] = minimum(one);
    state.counters["one_ms_median"] = median(one);
    state.counters["all_ms_min"] = minimum(all);
    state.counters["all_ms_median"] = median(all);
    state.counters["ratio_one_min"] = minimum(peer) / minimum(one);
    state.counters["ratio_one_median"] = median(peer) / median(one);
    state.counters["ratio_all_min"] = minimum(peer) / minimum(all);
    state.counters["ratio_all_median"] = median(peer) / median(all);
    std::printf(
        "permutation null, %d subjects, %ld voxels, load %s -> %s: numpy script %.2f / %.2f ms, engine one thread "
        "%.3f / %.3f ms (x%.1f / x%.1f), %d threads %.4f / %.4f ms (x%.0f / x%.0f)  [min / median of %d rounds]\n",
        subjects, maps.regionVoxels(), loadBefore.c_str(), loadAverage().c_str(), minimum(peer), median(peer),
        minimum(one), median(one), minimum(peer) / minimum(one), median(peer) / median(one), threads, minimum(all),
        median(all), minimum(peer) / minimum(all), median(peer) / median(all), kRounds);
  }
}
BENCHMARK(BM_PermutationVersusPeer)
    ->ArgName("subjects")
    ->Arg(20)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
