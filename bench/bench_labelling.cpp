// nclu3D against the literal nclu3DReference on a real-map-like field: white noise smoothed at
// FWHM 2 over a 96^3 map, in magnitude, thresholded so that about 10k or 100k voxels lie above.
// The reference grows with the square of the supra-threshold voxels; at 100k a single call takes
// minutes, so it runs once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "ClusterLabelling.h"
#include "Smoothing.h"
#include "nrutil.h"
#include "random.h"

namespace {

constexpr int kExtent = 96;
constexpr int kVoxels = kExtent * kExtent * kExtent;
constexpr float kFwhm = 2.0f;
constexpr long kNoiseSeed = -777;

struct MapField {
  std::vector<float> values;  // flat, x fastest
  int **coords;
  float threshold = 0.0f;
  std::vector<int> sizes;

  explicit MapField(int supra) : values(kVoxels), coords(imatrix(0, kVoxels - 1, 0, 2)), sizes(kVoxels) {
    const SmoothingKernel kernel = gaussianKernel(kFwhm);
    const int r = kernel.radius;
    const int padded = kExtent + 2 * r;
    float ***noise = f3tensor(0, padded - 1, 0, padded - 1, 0, padded - 1);
    long seed = kNoiseSeed;
    for (long k = 0; k < static_cast<long>(padded) * padded * padded; k++) noise[0][0][k] = gasdev(&seed);
    float ***volume = f3tensor(0, kExtent - 1, 0, kExtent - 1, 0, kExtent - 1);
    for (long k = 0; k < kVoxels; k++) volume[0][0][k] = 0.0f;
    smoothField(FieldView{volume, noise, kExtent, kExtent, kExtent}, kernel);
    for (int z = 0; z < kExtent; z++)
      for (int y = 0; y < kExtent; y++)
        for (int x = 0; x < kExtent; x++) {
          const int flat = x + kExtent * (y + kExtent * z);
          values[flat] = std::fabs(volume[x][y][z]);
          coords[flat][0] = x;
          coords[flat][1] = y;
          coords[flat][2] = z;
        }
    free_f3tensor(volume, 0, kExtent - 1, 0, kExtent - 1, 0, kExtent - 1);
    free_f3tensor(noise, 0, padded - 1, 0, padded - 1, 0, padded - 1);
    // Strictly above the (supra+1)-th largest value: exactly `supra` voxels (no ties in practice).
    std::vector<float> sorted = values;
    std::nth_element(sorted.begin(), sorted.begin() + supra, sorted.end(), [](float a, float b) { return a > b; });
    threshold = sorted[supra];
  }
  ~MapField() { free_imatrix(coords, 0, kVoxels - 1, 0, 2); }
  MapField(const MapField &) = delete;
  MapField &operator=(const MapField &) = delete;
};

MapField &fieldFor(int supra) {
  static std::map<int, std::unique_ptr<MapField>> fields;
  std::unique_ptr<MapField> &f = fields[supra];
  if (!f) f.reset(new MapField(supra));
  return *f;
}

using Labeller = int (*)(float[], int **, int, float, int, int[]);

void runLabelling(benchmark::State &state, Labeller labeller) {
  MapField &f = fieldFor(static_cast<int>(state.range(0)));
  int clusters = 0;
  for (auto _ : state) {
    clusters = labeller(f.values.data(), f.coords, kVoxels, f.threshold, 1, f.sizes.data());
    benchmark::DoNotOptimize(clusters);
  }
  state.counters["clusters"] = clusters;
  state.counters["largest"] = *std::max_element(f.sizes.begin(), f.sizes.end());
}

void BM_LabellingFast(benchmark::State &state) { runLabelling(state, nclu3D); }
void BM_LabellingReference(benchmark::State &state) { runLabelling(state, nclu3DReference); }

}  // namespace

BENCHMARK(BM_LabellingFast)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabellingReference)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabellingReference)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
