// A whole run through the stand-in host, as a user starts it: execute with scripted answers on a
// 64^3 t map, FWHM 2 (R = 4), no mask, 1000 iterations, on the fast path and on the literal
// reference path (SimulationPaths.h). The reference run takes minutes, so it runs once. The run
// writes its table and saved maps into a temporary folder, removed afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Orvalis.h"
#include "SimulationPaths.h"
#include "StandInHost.h"

namespace {

constexpr int kExtent = 64;
constexpr int kResolution = 4;  // 64 map voxels of 4 fill the host's 256-voxel frame
constexpr float kMapThreshold = 3.0f;
constexpr int kDegreesOfFreedom = 100;
constexpr float kFwhm = 2.0f;
constexpr int kIterations = 1000;
// ORVALIS_BENCH_RUN_ITERATIONS (10..10000) replaces it: the smoke run under CTest takes a few.
constexpr char kIterationsVariable[] = "ORVALIS_BENCH_RUN_ITERATIONS";
constexpr float kMaxAlpha = 0.05f;
// Three blobs of 4^3 voxels above the threshold: enough active voxels for the 893 expected
// false positives of the map's voxel p (0.003408 x 64^3).
constexpr int kBlobEdge = 4;
constexpr float kBlobValue = 5.0f;

int iterationsOfRun() {
  const char *text = std::getenv(kIterationsVariable);
  if (text == nullptr) return kIterations;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 10 || value > 10000) return kIterations;
  return static_cast<int>(value);
}

int flatIndex(int x, int y, int z) { return x + kExtent * (y + kExtent * z); }

std::vector<float> mapValues() {
  std::vector<float> v(static_cast<std::size_t>(kExtent) * kExtent * kExtent);
  std::uint32_t state = 20240611u;
  for (float &value : v) {
    state = state * 1664525u + 1013904223u;
    value = -1.0f + 2.0f * static_cast<float>(state >> 8) / 16777216.0f;
  }
  for (int corner : {8, 28, 48})
    for (int z = corner; z < corner + kBlobEdge; z++)
      for (int y = corner; y < corner + kBlobEdge; y++)
        for (int x = corner; x < corner + kBlobEdge; x++) v[static_cast<std::size_t>(flatIndex(x, y, z))] = kBlobValue;
  return v;
}

// A temporary working folder for the run's files, left and removed when the benchmark ends.
class RunFolder {
 public:
  RunFolder() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-bench-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) {
      folder_ = name.data();
      std::filesystem::current_path(folder_);
    }
  }
  ~RunFolder() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  bool ok() const { return !folder_.empty(); }

 private:
  std::filesystem::path previous_, folder_;
};

void runWhole(benchmark::State &state, SimulationPath path) {
  RunFolder folder;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::vector<float> values = mapValues();
  const int iterations = iterationsOfRun();
  setSimulationPath(path);
  bool completed = true;
  for (auto _ : state) {
    state.PauseTiming();
    standin::reset();
    standin::setMapExtent(kExtent, kExtent, kExtent, kResolution);
    standin::addMap(standin::mapRecord(1, kMapThreshold, kDegreesOfFreedom), values);
    Orvalis plugin;
    plugin.initPlugin();
    standin::pushAnswers({standin::integerAnswer(1), standin::floatAnswer(kFwhm), standin::yesNoAnswer(0),
                          standin::integerAnswer(iterations), standin::floatAnswer(kMaxAlpha)});
    state.ResumeTiming();
    completed &= plugin.execute() && standin::failures().empty() && standin::pendingAnswers() == 0;
  }
  setSimulationPath(SimulationPath::kFast);
  if (!completed) state.SkipWithError("the run did not complete as scripted");
  state.counters["iterations/s"] =
      benchmark::Counter(static_cast<double>(iterations) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_WholeRunFast(benchmark::State &state) { runWhole(state, SimulationPath::kFast); }
void BM_WholeRunReference(benchmark::State &state) { runWhole(state, SimulationPath::kReference); }

}  // namespace

BENCHMARK(BM_WholeRunFast)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WholeRunReference)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
