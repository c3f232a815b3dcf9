// The smoothness estimate and the mixed autocorrelation fit on simulated data of known truth.
//
//   smoothness_validation estimator [--grid 64] [--fwhm 4] [--series 20] [--threads 0] [--seed 1]
//   smoothness_validation fit [--grid 64] [--sets 20] [--volumes 20] [--threads 0] [--seed 1]
//
// "estimator": residual series of 10, 20 and 40 volumes, each volume a Gaussian null field of the
// given FWHM (validation/NullFields.h: white noise smoothed on a padded box, an independent
// generator), each voxel given its own scale and offset; per row the mean, spread and standard
// error of the combined FWHM over the series, and what the same series read without the
// correction for their degrees of freedom (each voxel scaled by its own sample deviation only).
// "fit": per mixed model (the three of real-noise-like data and Gaussian noise of kernel FWHM
// 8 mm), data sets of `volumes` residual volumes of 2 mm voxels simulated by the engine's
// mixed-model fields; the fitted a, b, c and model FWHM from the residuals, and from the first
// volume of each set alone (a single map).
// Threads share the series or sets; the figures are the same for any thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Autocorrelation.h"
#include "MixedNullFields.h"
#include "NullFields.h"
#include "Parallel.h"
#include "SmoothnessEstimate.h"

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kVoxelMm = 2.0;

struct Summary {
  double mean = 0, sd = 0, se = 0;
};

Summary summarise(const std::vector<double> &values) {
  Summary s;
  const double n = static_cast<double>(values.size());
  for (double v : values) s.mean += v / n;
  for (double v : values) s.sd += (v - s.mean) * (v - s.mean);
  s.sd = values.size() > 1 ? std::sqrt(s.sd / (n - 1)) : 0.0;
  s.se = s.sd / std::sqrt(n);
  return s;
}

// The FWHM the lag-one correlation rho stands for, in voxels (0 for rho <= 0).
double fwhmOfCorrelation(double rho) { return rho > 0 ? std::sqrt(-2.0 * kLn2 / std::log(rho)) : 0.0; }

int estimatorRows(int grid, double fwhm, int seriesPerRow, int threads, std::uint64_t seed) {
  const int dims[3] = {grid, grid, grid};
  const std::size_t n = static_cast<std::size_t>(grid) * grid * grid;
  std::printf("%d^3 voxels, true FWHM %g voxels, %d series per row; each volume an independent Gaussian null field\n",
              grid, fwhm, seriesPerRow);
  std::printf(
      "| volumes | series | mean FWHM | sd | mean error (2 standard errors) | uncorrected mean | uncorrected error "
      "|\n|---|---|---|---|---|---|---|\n");
  for (int volumes : {10, 20, 40}) {
    std::vector<double> corrected(static_cast<std::size_t>(seriesPerRow)),
        uncorrected(static_cast<std::size_t>(seriesPerRow));
    bool failed = false;
    engine::parallelFor(seriesPerRow, threads, [&](long s, int) {
      std::vector<float> series;
      series.reserve(n * static_cast<std::size_t>(volumes));
      for (int t = 0; t < volumes; t++) {
        const std::uint64_t fieldSeed = seed + static_cast<std::uint64_t>(s) * 1000 + static_cast<std::uint64_t>(t);
        std::vector<float> volume = validation::gaussianNullField(dims, fwhm, fieldSeed);
        for (std::size_t i = 0; i < n; i++)
          volume[i] = static_cast<float>(volume[i] * (1.0 + (i % 7)) + 100.0 * (i % 3));
        series.insert(series.end(), volume.begin(), volume.end());
      }
      engine::FieldSmoothness e;
      std::string error;
      if (!engine::estimateResidualSmoothness(series, volumes, dims, {}, e, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        failed = true;
        return;
      }
      // The mean sample correlation the correction started from is E[r] at the corrected value.
      double product = 1;
      for (int a = 0; a < 3; a++) {
        const double rho = std::pow(2.0, -2.0 / (e.axisVoxels[a] * e.axisVoxels[a]));
        product *= fwhmOfCorrelation(engine::expectedSampleCorrelation(rho, e.degreesOfFreedom));
      }
      corrected[static_cast<std::size_t>(s)] = e.combinedVoxels;
      uncorrected[static_cast<std::size_t>(s)] = std::cbrt(product);
    });
    if (failed) return 1;
    const Summary c = summarise(corrected), u = summarise(uncorrected);
    std::printf("| %d | %d | %.3f | %.3f | %+.2f%% (%.2f%%) | %.3f | %+.1f%% |\n", volumes, seriesPerRow, c.mean, c.sd,
                100.0 * (c.mean / fwhm - 1.0), 200.0 * c.se / fwhm, u.mean, 100.0 * (u.mean / fwhm - 1.0));
    std::fflush(stdout);
  }
  return 0;
}

int fitRows(int grid, int sets, int volumes, int threads, std::uint64_t seed) {
  const engine::MixedAutocorrelation models[] = {
      {0.6, 3.6, 12}, {0.4, 4.8, 15}, {0.3, 3, 10}, engine::MixedAutocorrelation::ofGaussianKernel(8)};
  const char *names[] = {"a 0.6, b 3.6, c 12", "a 0.4, b 4.8, c 15", "a 0.3, b 3, c 10",
                         "Gaussian, kernel FWHM 8 (a 1, b 4.80)"};
  engine::Grid g;
  g.dims[0] = g.dims[1] = g.dims[2] = grid;
  const double voxelMm[3] = {kVoxelMm, kVoxelMm, kVoxelMm};
  const std::size_t n = static_cast<std::size_t>(g.voxels());
  std::printf("%d^3 voxels of %g mm, %d data sets per row, %d residual volumes a set; radii up to %g mm\n", grid,
              kVoxelMm, sets, volumes, engine::kAutocorrelationRadiusMm);
  std::printf(
      "| model | from | a (sd) | b mm (sd) | c mm (sd) | model FWHM mm: true | fitted (sd) | fit rms |\n"
      "|---|---|---|---|---|---|---|---|\n");
  for (std::size_t m = 0; m < sizeof models / sizeof models[0]; m++) {
    const engine::MixedAutocorrelation &model = models[m];
    engine::MixedNullFields fields(g, voxelMm, model, seed + 7919 * m);
    std::vector<engine::MixedFit> fromResiduals(static_cast<std::size_t>(sets)),
        fromMap(static_cast<std::size_t>(sets));
    bool failed = false;
    engine::parallelFor(sets, threads, [&](long s, int) {
      std::vector<float> work(static_cast<std::size_t>(fields.workFloats()));
      std::vector<float> series(n * static_cast<std::size_t>(volumes));
      for (int t = 0; t < volumes; t++)
        fields.make(static_cast<std::uint64_t>(s) * static_cast<std::uint64_t>(volumes) + static_cast<std::uint64_t>(t),
                    work.data(), series.data() + n * static_cast<std::size_t>(t));
      engine::EmpiricalAutocorrelation empirical;
      std::string error;
      const std::vector<float> map(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(n));
      if (!engine::residualAutocorrelation(series, volumes, g, voxelMm, {}, empirical, error) ||
          !engine::fitMixedAutocorrelation(empirical, fromResiduals[static_cast<std::size_t>(s)], error) ||
          !engine::mapAutocorrelation(map, g, voxelMm, {}, empirical, error) ||
          !engine::fitMixedAutocorrelation(empirical, fromMap[static_cast<std::size_t>(s)], error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        failed = true;
      }
    });
    if (failed) return 1;
    for (int source = 0; source < 2; source++) {
      const std::vector<engine::MixedFit> &fits = source == 0 ? fromResiduals : fromMap;
      std::vector<double> a, b, c, fwhm, rms;
      for (const engine::MixedFit &f : fits) {
        a.push_back(f.model.a);
        b.push_back(f.model.b);
        c.push_back(f.model.c);
        fwhm.push_back(f.model.fwhmMm());
        rms.push_back(f.rms);
      }
      const Summary sa = summarise(a), sb = summarise(b), sc = summarise(c), sf = summarise(fwhm), sr = summarise(rms);
      char from[64];
      if (source == 0)
        std::snprintf(from, sizeof from, "%d residual volumes", volumes);
      else
        std::snprintf(from, sizeof from, "a single map");
      std::printf("| %s | %s | %.3f (%.3f) | %.2f (%.2f) | %.2f (%.2f) | %.2f | %.2f (%.2f) | %.4f |\n", names[m], from,
                  sa.mean, sa.sd, sb.mean, sb.sd, sc.mean, sc.sd, model.fwhmMm(), sf.mean, sf.sd, sr.mean);
    }
    std::fflush(stdout);
  }
  return 0;
}

bool option(int &k, int argc, char **argv, const char *name, double &value) {
  if (std::strcmp(argv[k], name) != 0 || k + 1 >= argc) return false;
  char *end = nullptr;
  value = std::strtod(argv[++k], &end);
  if (end == argv[k] || *end != '\0') {
    std::fprintf(stderr, "smoothness_validation: %s needs a number, not '%s'\n", name, argv[k]);
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *usage =
      "usage: smoothness_validation estimator [--grid 64] [--fwhm 4] [--series 20] [--threads 0] [--seed 1]\n"
      "       smoothness_validation fit [--grid 64] [--sets 20] [--volumes 20] [--threads 0] [--seed 1]\n";
  if (argc < 2 || (std::strcmp(argv[1], "estimator") != 0 && std::strcmp(argv[1], "fit") != 0)) {
    std::fputs(usage, stderr);
    return 2;
  }
  double grid = 64, fwhm = 4, series = 20, sets = 20, volumes = 20, threads = 0, seed = 1;
  for (int k = 2; k < argc; k++) {
    if (!option(k, argc, argv, "--grid", grid) && !option(k, argc, argv, "--fwhm", fwhm) &&
        !option(k, argc, argv, "--series", series) && !option(k, argc, argv, "--sets", sets) &&
        !option(k, argc, argv, "--volumes", volumes) && !option(k, argc, argv, "--threads", threads) &&
        !option(k, argc, argv, "--seed", seed)) {
      std::fprintf(stderr, "smoothness_validation: unknown option '%s'\n%s", argv[k], usage);
      return 2;
    }
  }
  if (!(grid >= 8 && grid <= 256 && series >= 1 && sets >= 1 && volumes >= 2 && volumes <= 1000 && fwhm >= 0 &&
        seed >= 0)) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "estimator") == 0)
    return estimatorRows(static_cast<int>(grid), fwhm, static_cast<int>(series), static_cast<int>(threads),
                         static_cast<std::uint64_t>(seed));
  return fitRows(static_cast<int>(grid), static_cast<int>(sets), static_cast<int>(volumes), static_cast<int>(threads),
                 static_cast<std::uint64_t>(seed));
}
