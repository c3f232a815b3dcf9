// Statistical equivalence of the fast and the exact simulation mode. For each map (64^3 at FWHM
// 2, 85^3 at FWHM 3; without a mask and with an ellipsoid mask) and voxel p (0.001, 0.01), both
// modes simulate the same number of null fields through the plugin's own loops, and the program
// reports (the exact mode's fields do not depend on the mask or p, so each exact field is
// standardised once by the plugin's loop and then masked, thresholded and labelled for every
// variant with the plugin's own routines; the fast mode runs its loop once per variant):
//   - the largest-cluster distributions: chi-square test of homogeneity over size bins (merged
//     until each bin holds at least 10 fields of both modes together), and the two-sample
//     Kolmogorov-Smirnov distance (its p-value is conservative for these discrete sizes);
//   - alpha at the minimum cluster size the exact mode chooses (alpha <= 0.05), for both modes,
//     their difference in Monte Carlo standard errors sqrt(a1 (1 - a1) / n + a2 (1 - a2) / n);
//   - the smoothed fields' variance before standardising (the logged Variance) in both modes, each
//     with its standard error, beside the exact kernel's sum of squared weights.
// Usage: fast_exact_equivalence [iterations (default 10000) [grid edge: 64 or 85, default both]] > results.md
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FastSimulation.h"
#include "HostTable.h"
#include "Orvalis.h"
#include "PreparedSimulation.h"
#include "RunPhases.h"
#include "RunState.h"
#include "SimulationPaths.h"
#include "StandInHost.h"
#include "SmoothingKernel.h"
#include "ClusterLabelling.h"
#include "ThresholdAdjustment.h"
#include "descriptive.h"
#include "nrutil.h"
#include "probability.h"

namespace {

struct MapCase {
  int extent;
  float fwhm;
  bool mask;
  float voxelP;
};

struct ModeRun {
  std::vector<int> largest;      // per field
  std::vector<double> variance;  // per field, as logged
  double seconds = 0.0;
};

std::vector<unsigned char> ellipsoidMask(int n) {
  std::vector<unsigned char> m(static_cast<std::size_t>(n) * n * n, 0);
  const double c = (n - 1) / 2.0, a = 0.45 * n, b = 0.40 * n, h = 0.35 * n;
  for (int z = 0; z < n; z++)
    for (int y = 0; y < n; y++)
      for (int x = 0; x < n; x++) {
        const double u = (x - c) / a, v = (y - c) / b, w = (z - c) / h;
        m[static_cast<std::size_t>(x + n * (y + static_cast<long>(n) * z))] = u * u + v * v + w * w <= 1.0;
      }
  return m;
}

struct Variant {
  bool mask;
  float voxelP;
};
const Variant kVariants[] = {{false, 0.001f}, {false, 0.01f}, {true, 0.001f}, {true, 0.01f}};
constexpr int kVariantCount = 4;

int expectedCount(int searchCount, float voxelP) { return static_cast<int>(static_cast<float>(searchCount) * voxelP); }

// Collects, for every variant, the largest cluster of each exact field, from the standardised
// (unmasked) field the loop hands over after each iteration.
struct VariantCollector {
  const std::vector<unsigned char> *mask;
  int maskCount;
  std::vector<float> field;
  std::vector<int> sizes;
  ModeRun runs[kVariantCount];
  long loopMismatches = 0;  // the loop's own variant (no mask, p 0.001) recomputed differently
};

void collectVariants(const RunState &s, const IterationView &view, void *context) {
  VariantCollector &c = *static_cast<VariantCollector *>(context);
  const long n = s.voxelCount;
  for (int v = 0; v < kVariantCount; v++) {
    const Variant &variant = kVariants[v];
    for (long k = 0; k < n; k++)
      c.field[static_cast<std::size_t>(k)] =
          variant.mask ? static_cast<float>((*c.mask)[static_cast<std::size_t>(k)]) * s.simField[k] : s.simField[k];
    const float t0 = p_to_t(variant.voxelP, 1000);
    int passing = 0;
    const float threshold =
        adjustThreshold(c.field.data(), s.voxelCount, t0,
                        expectedCount(variant.mask ? c.maskCount : s.voxelCount, variant.voxelP), &passing);
    nclu3D(c.field.data(), s.voxelCoords.get(), s.voxelCount, threshold, 1, c.sizes.data());
    int largest = 0;
    for (long k = 0; k < n; k++) {
      const int size = c.sizes[static_cast<std::size_t>(k)];
      if (size >= 1 && size <= kMaxClusterSize && size > largest) largest = size;
    }
    if (v == 0 && largest != s.maxClusterSize[view.iteration]) c.loopMismatches++;
    c.runs[v].largest.push_back(largest);
    c.runs[v].variance.push_back(view.variance);
  }
}

// The exact mode's loop once, every variant collected from its fields.
void simulateExactVariants(int extent, float fwhm, int iterations, long seed, VariantCollector &collector) {
  PreparedSimulation prepared(extent, fwhm, kVariants[0].voxelP, iterations);
  RunState &s = prepared.s;
  s.expectedFalsePositives = expectedCount(s.voxelCount, s.voxelP);
  s.noiseSeed = seed;
  collector.field.resize(static_cast<std::size_t>(s.voxelCount));
  collector.sizes.resize(static_cast<std::size_t>(s.voxelCount));
  setIterationObserver(collectVariants, &collector);
  const auto start = std::chrono::steady_clock::now();
  simulateIterations(s, hostTable(), 1, iterations);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  setIterationObserver(nullptr, nullptr);
  for (ModeRun &r : collector.runs) r.seconds = seconds;
}

ModeRun simulate(const MapCase &c, SimulationMode mode, int iterations, long seed) {
  PreparedSimulation prepared(c.extent, c.fwhm, c.voxelP, iterations);
  RunState &s = prepared.s;
  const std::size_t banner = standin::logLines().size();
  std::vector<unsigned char> mask = ellipsoidMask(c.extent);
  if (c.mask) {
    s.useMask = 1;
    s.mask = mask.data();
    int searchCount = 0;
    for (unsigned char b : mask) searchCount += b;
    s.expectedFalsePositives = static_cast<int>(static_cast<float>(searchCount) * s.voxelP);
  }
  s.noiseSeed = seed;
  const auto start = std::chrono::steady_clock::now();
  if (mode == SimulationMode::kFast)
    simulateIterationsFast(s, hostTable(), 1, iterations, FastNoiseStream{static_cast<std::uint64_t>(-seed), 0}, 0);
  else
    simulateIterations(s, hostTable(), 1, iterations);
  ModeRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 1; i <= iterations; i++) r.largest.push_back(s.maxClusterSize[i]);
  const std::vector<std::string> log = standin::logLines();
  for (std::size_t k = banner; k < log.size(); k++) {
    const char *at = std::strstr(log[k].c_str(), "Variance: ");
    if (at != nullptr) r.variance.push_back(std::atof(at + 10));
  }
  return r;
}

double kernelSquares(float fwhm) {
  RunState s;
  s.fwhm = fwhm;
  s.kernel = gaussianKernel(s.fwhm);
  const int taps = 2 * s.kernel.radius + 1;
  double sum = 0.0;
  for (int a = 0; a < taps; a++)
    for (int b = 0; b < taps; b++)
      for (int c = 0; c < taps; c++) {
        const double k = static_cast<double>(s.kernel.weights[a][b][c]) / s.kernel.sum;
        sum += k * k;
      }
  releaseSimulationWork(s);
  return sum;
}

// alpha(size): the fraction of fields whose largest cluster has at least size voxels.
double alphaAt(const std::vector<int> &largest, int size) {
  long n = 0;
  for (int v : largest) n += v >= size;
  return static_cast<double>(n) / static_cast<double>(largest.size());
}

int minimumSize(const std::vector<int> &largest, double maxAlpha) {
  int top = 0;
  for (int v : largest) top = v > top ? v : top;
  int chosen = top;
  for (int size = top; size >= 1; size--)
    if (alphaAt(largest, size) <= maxAlpha) chosen = size;
  return chosen;
}

// Chi-square homogeneity of two samples of sizes over bins merged from the top down until each
// holds at least kMinBin of the two together. Returns the p-value; chi2 and df by pointer.
double chiSquareHomogeneity(const std::vector<int> &a, const std::vector<int> &b, double *chi2, int *df) {
  constexpr long kMinBin = 10;
  int top = 0;
  for (int v : a) top = v > top ? v : top;
  for (int v : b) top = v > top ? v : top;
  std::vector<long> ca(static_cast<std::size_t>(top) + 1, 0), cb(static_cast<std::size_t>(top) + 1, 0);
  for (int v : a) ca[static_cast<std::size_t>(v)]++;
  for (int v : b) cb[static_cast<std::size_t>(v)]++;
  std::vector<std::pair<long, long>> bins;
  long pa = 0, pb = 0;
  for (int size = top; size >= 0; size--) {
    pa += ca[static_cast<std::size_t>(size)];
    pb += cb[static_cast<std::size_t>(size)];
    if (pa + pb >= kMinBin) {
      bins.emplace_back(pa, pb);
      pa = pb = 0;
    }
  }
  if (pa + pb > 0) {
    if (bins.empty()) bins.emplace_back(0, 0);
    bins.back().first += pa;
    bins.back().second += pb;
  }
  const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size()), n = na + nb;
  double x = 0.0;
  for (const auto &bin : bins) {
    const double total = static_cast<double>(bin.first + bin.second);
    const double ea = total * na / n, eb = total * nb / n;
    x += (bin.first - ea) * (bin.first - ea) / ea + (bin.second - eb) * (bin.second - eb) / eb;
  }
  *chi2 = x;
  *df = static_cast<int>(bins.size()) - 1;
  if (*df < 1) return 1.0;
  return gammq(static_cast<float>(0.5 * *df), static_cast<float>(0.5 * x));
}

double ksDistance(const std::vector<int> &a, const std::vector<int> &b, double *p) {
  int top = 0;
  for (int v : a) top = v > top ? v : top;
  for (int v : b) top = v > top ? v : top;
  std::vector<long> ca(static_cast<std::size_t>(top) + 1, 0), cb(static_cast<std::size_t>(top) + 1, 0);
  for (int v : a) ca[static_cast<std::size_t>(v)]++;
  for (int v : b) cb[static_cast<std::size_t>(v)]++;
  double fa = 0, fb = 0, d = 0;
  for (int size = 0; size <= top; size++) {
    fa += static_cast<double>(ca[static_cast<std::size_t>(size)]) / a.size();
    fb += static_cast<double>(cb[static_cast<std::size_t>(size)]) / b.size();
    d = std::fmax(d, std::fabs(fa - fb));
  }
  const double ne = static_cast<double>(a.size()) * b.size() / (a.size() + b.size()), root = std::sqrt(ne);
  *p = probks(static_cast<float>((root + 0.12 + 0.11 / root) * d));
  return d;
}

void meanAndError(const std::vector<double> &v, double *mean, double *error) {
  double sum = 0, squares = 0;
  for (double x : v) sum += x;
  const double m = sum / v.size();
  for (double x : v) squares += (x - m) * (x - m);
  *mean = m;
  *error = std::sqrt(squares / (v.size() - 1) / v.size());
}

}  // namespace

int main(int argc, char **argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (iterations < 10 || iterations > 10000) {
    std::fprintf(stderr, "iterations: 10 to 10000\n");
    return 2;
  }
  const struct {
    int extent;
    float fwhm;
  } grids[] = {{64, 2.0f}, {85, 3.0f}};
  std::printf("%d fields per mode and map.\n\n", iterations);
  std::printf(
      "| map | mask | p | chi2 / df, p | KS D, p | min size exact / fast | alpha exact | alpha fast | "
      "diff / MC SE | variance exact | variance fast | kernel sum k^2 | time exact / fast (s) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  long seed = -1;
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;
  for (const auto &g : grids) {
    if (only != 0 && g.extent != only) continue;
    const std::vector<unsigned char> mask = ellipsoidMask(g.extent);
    int maskCount = 0;
    for (unsigned char b : mask) maskCount += b;
    VariantCollector collector{&mask, maskCount, {}, {}, {}, 0};
    simulateExactVariants(g.extent, g.fwhm, iterations, seed, collector);
    if (collector.loopMismatches != 0)
      std::printf("(%ld fields whose largest cluster the loop and the variant disagree on)\n",
                  collector.loopMismatches);
    for (int v = 0; v < kVariantCount; v++) {
      const MapCase c{g.extent, g.fwhm, kVariants[v].mask, kVariants[v].voxelP};
      const ModeRun &exact = collector.runs[v];
      const ModeRun fast = simulate(c, SimulationMode::kFast, iterations, seed - 100 - v);
      double chi2 = 0, ksP = 0;
      int df = 0;
      const double chiP = chiSquareHomogeneity(exact.largest, fast.largest, &chi2, &df);
      const double d = ksDistance(exact.largest, fast.largest, &ksP);
      const int size = minimumSize(exact.largest, 0.05);
      const double a1 = alphaAt(exact.largest, size), a2 = alphaAt(fast.largest, size);
      const double se = std::sqrt(a1 * (1 - a1) / iterations + a2 * (1 - a2) / iterations);
      double v1, e1, v2, e2;
      meanAndError(exact.variance, &v1, &e1);
      meanAndError(fast.variance, &v2, &e2);
      std::printf(
          "| %d^3 FWHM %g | %s | %g | %.1f / %d, %.3f | %.4f, %.3f | %d / %d | %.4f | %.4f | %+.2f | "
          "%.6f +- %.6f | %.6f +- %.6f | %.6f | %.1f / %.2f |\n",
          c.extent, c.fwhm, c.mask ? "ellipsoid" : "none", c.voxelP, chi2, df, chiP, d, ksP, size,
          minimumSize(fast.largest, 0.05), a1, a2, se > 0 ? (a2 - a1) / se : 0.0, v1, e1, v2, e2, kernelSquares(c.fwhm),
          exact.seconds, fast.seconds);
      std::fflush(stdout);
    }
    seed -= 1000;
  }
  return 0;
}
