// Familywise error of orvalis-run on Gaussian null maps, and the smoothness estimate's error on
// fields of known FWHM.
//
//   fwe_validation fwe [--grid 48] [--fwhm 3] [--maps 100] [--p 0.001] [--iterations 1000]
//                      [--jobs 3] [--threads 2] [--seed 1] [--own-streams] [--runner-args "--fwhm-from plugin"]
//   fwe_validation estimator [--grid 64] [--maps 20]
//
// "fwe" writes each null map (white noise smoothed by a Gaussian kernel of the given FWHM on a
// padded box, unit variance, as a t map with 1000 degrees of freedom) as NIfTI, runs orvalis-run on
// it with the given voxel p and iterations and nothing else (plus --runner-args; with --own-streams
// each map gets a noise stream of its own), and counts the maps with a surviving cluster of either
// sign: the familywise error, with its exact binomial 95% interval.
// "estimator" prints the runner's estimate against the true FWHM: over the whole grid, inside a
// ball with the map 0 outside, and from 4D residuals.
#include <CLI/CLI.hpp>
#include <nifti1_io.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "NiftiHeader.h"
#include "NullFields.h"
#include "SmoothnessEstimate.h"

namespace fs = std::filesystem;

namespace {

constexpr int kNullDf = 1000;  // the null maps are z values, read as t at many degrees of freedom
constexpr double kVoxelMm = 2.0;
constexpr double kConfidence = 0.95;

// Fails when the image cannot be made or named, or when no NIfTI-1 file is found at the path
// afterwards. `values` must hold dims[0] * dims[1] * dims[2] floats with x running fastest; the
// size is not checked against the dimensions.
bool writeNullMap(const std::string &path, const int dims[3], const std::vector<float> &values) {
  int nimDims[8] = {3, dims[0], dims[1], dims[2], 1, 1, 1, 1};
  nifti_image *image = nifti_make_new_nim(nimDims, DT_FLOAT32, 0);
  if (image == nullptr) return false;
  runner::NiftiHeader owner(image);
  const float edge = static_cast<float>(kVoxelMm);
  image->dx = image->dy = image->dz = edge;
  image->pixdim[1] = image->pixdim[2] = image->pixdim[3] = edge;
  image->xyz_units = NIFTI_UNITS_MM;
  // The header has to carry the statistic and its degrees of freedom, because runOnce passes
  // neither on the command line.
  image->intent_code = NIFTI_INTENT_TTEST;
  image->intent_p1 = static_cast<float>(kNullDf);
  if (nifti_set_filenames(image, path.c_str(), 0, image->byteorder) != 0) return false;
  // nifti_image keeps a plain non-const pointer, so it gets a local copy. The vector owns that
  // memory: the pointer has to be cleared after the write, before `owner` goes out of scope, so
  // that the image is not left with a buffer it must not release.
  std::vector<float> copy(values);
  image->data = copy.data();
  nifti_image_write(image);
  image->data = nullptr;
  // nifti_image_write returns nothing, so success is judged by what is on disk: a file with a
  // single-file NIfTI-1 header.
  return is_nifti_file(path.c_str()) == NIFTI_FTYPE_NIFTI1_1;
}

// P(X <= k) for X ~ Binomial(n, p), by summing the probabilities in logarithms.
double binomialCdf(int k, int n, double p) {
  // These returns keep log(0) out of the sum, and their order matters. At p = 1 all the mass sits
  // on n, so the answer is 1 for k = n but 0 for a smaller k; k >= n is therefore asked first.
  if (k < 0) return 0.0;
  if (k >= n) return 1.0;
  if (p <= 0.0) return 1.0;
  if (p >= 1.0) return 0.0;
  // The factorials come from lgamma because they overflow a double above 170. For n = 2, k = 1, p
  // = 0.5 the terms are 0.25 and 0.5, so the result is 0.75.
  double sum = 0;
  for (int j = 0; j <= k; j++)
    sum += std::exp(std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) + j * std::log(p) +
                    (n - j) * std::log1p(-p));
  // Rounding can carry the sum slightly past 1; the cap keeps 1 - CDF in clopperPearson from going
  // negative.
  return std::min(sum, 1.0);
}

// Exact (Clopper-Pearson) interval for k successes in n trials, by bisection on the binomial tails.
void clopperPearson(int k, int n, double confidence, double &lower, double &upper) {
  // A confidence of 0.95 leaves 0.025 in each tail. For k = 0 of n = 100 the lower bound is 0
  // without a search, and the upper solves (1 - p)^100 = 0.025, about 0.036.
  const double tail = (1.0 - confidence) / 2.0;
  // `tooSmall` has to be true below the root and false above it. Both callers meet this because
  // the binomial tails are monotone in p. There is no tolerance to set: 200 halvings bring lo and
  // hi as close as doubles allow.
  auto solve = [](auto &&tooSmall) {
    double lo = 0.0, hi = 1.0;
    for (int step = 0; step < 200; step++) {
      const double mid = 0.5 * (lo + hi);
      if (tooSmall(mid))
        lo = mid;
      else
        hi = mid;
    }
    return 0.5 * (lo + hi);
  };
  // Lower: P(X >= k | p) = tail; upper: P(X <= k | p) = tail.
  lower = k == 0 ? 0.0 : solve([&](double p) { return 1.0 - binomialCdf(k - 1, n, p) < tail; });
  // The comparison is turned round here: P(X <= k) falls as p grows, so p is still too small while
  // the tail is above its target. At k = n the CDF is 1 for every p and never comes down to the
  // tail, so the bound is given directly.
  upper = k == n ? 1.0 : solve([&](double p) { return binomialCdf(k, n, p) > tail; });
}

// Inside single quotes the shell takes each character as it stands except the quote itself. A
// quote therefore closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string shellQuoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The number after `label` in the output, or NaN.
double numberAfter(const std::string &out, const std::string &label) {
  // The first occurrence counts. strtod skips blanks and stops at the first character that is not
  // part of a number, so units may follow; a label with no number after it gives 0, not NaN.
  std::size_t at = out.find(label);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(out.c_str() + at + label.size(), nullptr);
}

// The defaults describe a run that never took place: status -1 and no surviving cluster. NaN means
// "not reported" and is dropped by summarise.
struct MapOutcome {
  int status = -1;
  int surviving = 0;  // clusters surviving the correction
  double fwhmUsed = std::nan("");
  double pluginEstimate = std::nan("");
  double runnerEstimate = std::nan("");
  std::string lastError;
};

// Runs the program through the shell and reads the results from its printed text, so the labels
// below must match that text to the blank. `extraArgs` goes in unquoted so that the shell splits
// it into separate options; stderr joins stdout, which brings the error line into `out`.
MapOutcome runOnce(const std::string &runner, const std::string &mapPath, const std::string &outDir, double p,
                   int iterations, int threads, const std::string &extraArgs) {
  const std::string command = "ORVALIS_THREADS=" + std::to_string(threads) + " " + shellQuoted(runner) + " " +
                              shellQuoted(mapPath) + " --p " + std::to_string(p) + " --iterations " +
                              std::to_string(iterations) + " --quiet --out " + shellQuoted(outDir) + " " + extraArgs +
                              " 2>&1";
  MapOutcome outcome;
  std::FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::string out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // The pipe is read to its end first, as a child with unread output could block on a full pipe.
  // pclose gives a wait status, turned here into the exit code, or -1 when the shell did not exit
  // normally.
  const int wait = ::pclose(pipe);
  outcome.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  outcome.surviving = static_cast<int>(numberAfter(out, "  surviving clusters    "));
  // Exit codes 0 and 6 count as completed runs, here and in runFwe's tally; the two places have to
  // change together.
  if (outcome.status != 0 && outcome.status != 6) outcome.surviving = 0;
  outcome.fwhmUsed = numberAfter(out, "  smoothness            FWHM ");
  outcome.pluginEstimate = numberAfter(out, "the plugin's estimate ");
  outcome.runnerEstimate = numberAfter(out, "combined ");
  // The last error line is kept. Without a newline after it, find gives npos and the oversized
  // length makes substr take the rest of the output.
  std::size_t error = out.rfind("orvalis-run: error: ");
  if (error != std::string::npos) outcome.lastError = out.substr(error, out.find('\n', error) - error);
  return outcome;
}

struct Summary {
  double mean = 0, sd = 0, min = 0, max = 0;
};

// Works on its own copy, because values that are not finite are erased first: 2, NaN and 4 give
// mean 3, SD 1.414 and range 2 to 4.
Summary summarise(std::vector<double> values) {
  Summary s;
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }), values.end());
  // With nothing left the figures are NaN, so that a value no run reported cannot pass for a zero
  // in the printout.
  if (values.empty()) return Summary{std::nan(""), std::nan(""), std::nan(""), std::nan("")};
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
  double squares = 0;
  for (double v : values) squares += (v - s.mean) * (v - s.mean);
  // The sample SD divides by n - 1, which is zero for a single value.
  s.sd = values.size() > 1 ? std::sqrt(squares / (values.size() - 1)) : 0.0;
  s.min = *std::min_element(values.begin(), values.end());
  s.max = *std::max_element(values.begin(), values.end());
  return s;
}

// Each of `jobs` threads takes the next map number, makes the map, runs the program on it and
// stores the outcome. The field depends on seed + k and not on the thread, so --first 0 --maps 50
// and --first 50 --maps 50 together cover the same maps as --maps 100.
int runFwe(const std::string &runner, int grid, double fwhm, int first, int maps, double p, int iterations, int jobs,
           int threads, std::uint64_t seed, bool ownStreams, const std::string &extraArgs, const std::string &workDir) {
  const int dims[3] = {grid, grid, grid};
  fs::create_directories(workDir);
  std::vector<MapOutcome> outcomes(static_cast<std::size_t>(maps));
  std::atomic<int> next{0};
  std::mutex printing;
  auto worker = [&]() {
    // The atomic increment hands each index to one thread only. A thread stops at its first index
    // past the end, so the counter finishes above `maps`.
    for (int index; (index = next++) < maps;) {
      const int k = first + index;
      const std::string mapPath = workDir + "/null_" + std::to_string(k) + ".nii";
      const std::string outDir = workDir + "/out_" + std::to_string(k);
      std::vector<float> field = validation::gaussianNullField(dims, fwhm, seed + static_cast<std::uint64_t>(k));
      MapOutcome outcome;
      if (writeNullMap(mapPath, dims, field))
        outcome = runOnce(runner, mapPath, outDir, p, iterations, threads,
                          extraArgs + (ownStreams ? " --seed " + std::to_string(k + 1) : std::string()));
      else
        outcome.lastError = "the null map could not be written";
      // Files go as soon as the outcome is in memory, which bounds the disk space by the number of
      // jobs. The error_code overloads keep a failed removal from throwing, which inside a thread
      // would end the program.
      std::error_code ignored;
      fs::remove(mapPath, ignored);
      fs::remove_all(outDir, ignored);
      // Keeps each map's line whole. Lines appear in order of completion, not of k.
      std::lock_guard<std::mutex> lock(printing);
      std::printf("map %3d: status %d, surviving clusters %d, FWHM used %.3f (runner %.3f, plugin %.3f)%s%s\n", k,
                  outcome.status, outcome.surviving, outcome.fwhmUsed, outcome.runnerEstimate, outcome.pluginEstimate,
                  outcome.lastError.empty() ? "" : "  ", outcome.lastError.c_str());
      std::fflush(stdout);
      // The slot is the position, not k: with --first 50, map 50 goes to slot 0.
      outcomes[static_cast<std::size_t>(index)] = outcome;
    }
  };
  std::vector<std::thread> pool;
  for (int j = 0; j < jobs; j++) pool.emplace_back(worker);
  // The tallies below read `outcomes` without a lock, so all workers have to be joined first.
  for (std::thread &t : pool) t.join();

  int falsePositives = 0, completed = 0, ended = 0;
  std::vector<double> used, plugin, own;
  for (const MapOutcome &o : outcomes) {
    // A map adds one at most, however many of its clusters survive.
    falsePositives += o.surviving > 0 ? 1 : 0;
    completed += o.status == 0 || o.status == 6 ? 1 : 0;
    ended += o.status == 4 ? 1 : 0;
    used.push_back(o.fwhmUsed);
    plugin.push_back(o.pluginEstimate);
    own.push_back(o.runnerEstimate);
  }
  double lower, upper;
  // The denominator is every map asked for: a run that did not complete enters as a map without a
  // surviving cluster, and the tally of completed runs shows how many there were.
  clopperPearson(falsePositives, maps, kConfidence, lower, upper);
  Summary u = summarise(used), pl = summarise(plugin), ow = summarise(own);
  std::printf("\n%d^3 voxels, true FWHM %g voxels, p %g, %d iterations, maps %d to %d, runner options '%s'%s\n", grid,
              fwhm, p, iterations, first, first + maps - 1, extraArgs.c_str(),
              ownStreams ? ", map k simulated with --seed k+1" : "");
  std::printf("runs completed %d, ended without a result %d, other %d\n", completed, ended, maps - completed - ended);
  std::printf(
      "FWHM used: mean %.3f, sd %.3f, range %.3f to %.3f; runner's estimate mean %.3f; plugin's estimate mean "
      "%.3f\n",
      u.mean, u.sd, u.min, u.max, ow.mean, pl.mean);
  std::printf("familywise error %d/%d = %.3f, exact binomial 95%% interval [%.3f, %.3f]\n", falsePositives, maps,
              static_cast<double>(falsePositives) / maps, lower, upper);
  return 0;
}

// `seed` moves on by one for each field, so no two fields of the table share a seed. With 20 maps
// each FWHM uses 20 + 20 + 5 * 20 = 140 seeds; changing the number of maps or the list of widths
// shifts the fields of later rows.
int runEstimator(int grid, int maps, std::uint64_t seed) {
  const int dims[3] = {grid, grid, grid};
  const std::size_t n = static_cast<std::size_t>(grid) * grid * grid;
  std::vector<unsigned char> ball(n, 0);
  // For grid 64 the centre is 31.5 and the radius 26.24 voxels, which leaves about 5 voxels to
  // each face.
  const double centre = 0.5 * (grid - 1), radius = 0.41 * grid;
  for (int z = 0; z < grid; z++)
    for (int y = 0; y < grid; y++)
      for (int x = 0; x < grid; x++) {
        const double dx = x - centre, dy = y - centre, dz = z - centre;
        ball[static_cast<std::size_t>(x + grid * (y + grid * z))] = dx * dx + dy * dy + dz * dz <= radius * radius;
      }
  constexpr int kResidualVolumes = 20;
  // A series costs 20 fields, so there are fewer of them: 20 maps give 5 series. The floor of 2
  // leaves enough for an SD.
  const int residualSeries = std::max(2, maps / 4);
  std::printf(
      "%d^3 voxels, %d fields per map row, %d series of %d volumes per residual row; relative error of the "
      "combined FWHM\n",
      grid, maps, residualSeries, kResidualVolumes);
  std::printf("| true FWHM | source | mean estimate | sd | mean error | largest error |\n|---|---|---|---|---|---|\n");
  const double fwhms[] = {1.5, 2, 3, 4, 6};
  for (double fwhm : fwhms) {
    const char *names[] = {"map, whole grid", "map 0 outside a ball", "residuals in a ball"};
    for (int source = 0; source < 3; source++) {
      std::vector<double> estimates, errors;
      for (int m = 0; m < (source == 2 ? residualSeries : maps); m++) {
        engine::FieldSmoothness e;
        std::string error;
        bool made = false;
        if (source == 2) {
          std::vector<float> series;
          for (int t = 0; t < kResidualVolumes; t++) {
            std::vector<float> v = validation::gaussianNullField(dims, fwhm, seed++);
            series.insert(series.end(), v.begin(), v.end());
          }
          made = engine::estimateResidualSmoothness(series, kResidualVolumes, dims, ball, e, error);
        } else {
          std::vector<float> v = validation::gaussianNullField(dims, fwhm, seed++);
          // The ball itself is not passed on for this source; the estimator has only the zeros to
          // go by.
          if (source == 1)
            for (std::size_t i = 0; i < n; i++)
              if (!ball[i]) v[i] = 0.0f;
          made = engine::estimateMapSmoothness(v, dims, {}, e, error);
        }
        if (!made) {
          std::fprintf(stderr, "%s\n", error.c_str());
          return 1;
        }
        estimates.push_back(e.combinedVoxels);
        // An estimate of 3.15 for a true 3 gives 0.05. The table's mean error is signed and taken
        // from the mean estimate, so opposite errors cancel there but not in the largest error.
        errors.push_back(std::fabs(e.combinedVoxels / fwhm - 1.0));
      }
      Summary s = summarise(estimates);
      std::printf("| %g | %s | %.3f | %.3f | %+.1f%% | %.1f%% |\n", fwhm, names[source], s.mean, s.sd,
                  100.0 * (s.mean / fwhm - 1.0), 100.0 * *std::max_element(errors.begin(), errors.end()));
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Validation of orvalis-run on Gaussian null maps of known smoothness", "fwe_validation"};
  app.require_subcommand(1);
  // CLI11 binds these by reference: the initial values are the defaults, and the variables have to
  // outlive the parse.
  int grid = 48, maps = 100, iterations = 1000, jobs = 3, threads = 2;
  double fwhm = 3, p = 0.001;
  std::uint64_t seed = 1;
  std::string runner = ORVALIS_RUN_PATH, extraArgs, workDir;
  CLI::App *fwe = app.add_subcommand("fwe", "familywise error of whole runs on null maps");
  fwe->add_option("--grid", grid, "voxels on each axis")->check(CLI::Range(8, 256));
  fwe->add_option("--fwhm", fwhm, "true FWHM of the null maps, in voxels")->check(CLI::Range(0.0, 20.0));
  fwe->add_option("--maps", maps, "number of null maps")->check(CLI::Range(1, 100000));
  fwe->add_option("--p", p, "voxel-level p given to the runner")->check(CLI::Range(1e-9, 0.5));
  fwe->add_option("--iterations", iterations, "iterations given to the runner")->check(CLI::Range(10, 10000));
  fwe->add_option("--jobs", jobs, "maps analysed at the same time")->check(CLI::Range(1, 64));
  fwe->add_option("--threads", threads, "ORVALIS_THREADS of each run")->check(CLI::Range(1, 64));
  fwe->add_option("--seed", seed, "seed of the first map (map k uses seed + k)");
  fwe->add_option("--runner", runner, "the orvalis-run executable");
  fwe->add_option("--runner-args", extraArgs, "further options for every run, e.g. '--fwhm-from plugin'");
  bool ownStreams = false;
  int first = 0;
  fwe->add_option("--first", first, "number of the first map (map k uses the seed + k), to split a count")
      ->check(CLI::Range(0, 1000000));
  fwe->add_flag("--own-streams", ownStreams,
                "give map k the noise stream --seed k+1, so that the maps' tables are independent");
  fwe->add_option("--work", workDir, "folder for the maps and results (default: a fresh temporary folder)");
  CLI::App *estimator = app.add_subcommand("estimator", "the smoothness estimate's error on fields of known FWHM");
  int estimatorGrid = 64, estimatorMaps = 20;
  estimator->add_option("--grid", estimatorGrid, "voxels on each axis")->check(CLI::Range(16, 256));
  estimator->add_option("--maps", estimatorMaps, "fields per row")->check(CLI::Range(1, 10000));
  estimator->add_option("--seed", seed, "seed of the first field");
  // Joins the counts of a validation split with --first: 3 of 100 and 5 of 100 maps are entered as
  // 8 and 200.
  CLI::App *interval =
      app.add_subcommand("interval", "exact binomial 95% interval of k events in n maps (pooled counts)");
  int events = 0, trials = 1;
  interval->add_option("k", events, "maps with a surviving cluster")->required()->check(CLI::NonNegativeNumber);
  interval->add_option("n", trials, "maps analysed")->required()->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  if (interval->parsed()) {
    // An option's validator sees its own value only, so the relation between the two is tested
    // after parsing.
    if (events > trials) {
      std::fprintf(stderr, "fwe_validation: k must not exceed n\n");
      return 2;
    }
    double lower, upper;
    clopperPearson(events, trials, kConfidence, lower, upper);
    std::printf("familywise error %d/%d = %.3f, exact binomial 95%% interval [%.3f, %.3f]\n", events, trials,
                static_cast<double>(events) / trials, lower, upper);
    return 0;
  }
  nifti_set_debug_level(0);
  if (estimator->parsed()) return runEstimator(estimatorGrid, estimatorMaps, seed);
  const bool ownWorkDir = workDir.empty();
  if (ownWorkDir) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvalis-fwe-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    workDir = pattern;
  }
  const int status =
      runFwe(runner, grid, fwhm, first, maps, p, iterations, jobs, threads, seed, ownStreams, extraArgs, workDir);
  std::error_code ignored;
  // Only a folder made here is removed; one given with --work stays.
  if (ownWorkDir) fs::remove_all(workDir, ignored);
  return status;
}
