// Familywise error and power of orvalis-run's default paths on simulated data of known truth:
// groups of subjects (the group t map and its sign-flip null, from the subjects' maps or from the
// group map and its residuals) and single maps (the simulation from the map alone), for noise of
// Gaussian, long-tailed (mixed), anisotropic and non-stationary smoothness.
//
//   group_validation --design group|map --noise NOISE [--sets 100] [--first 0] [--p 0.01,0.001]
//                    [--grid 64] [--voxel 2] [--subjects 20] [--permutations 1000] [--iterations 1000]
//                    [--amplitude 0] [--methods ...] [--jobs 3] [--threads 2] [--seed 1]
//
// NOISE: gaussian (kernel FWHM 8 mm), mixed-0.6-3.6-12, mixed-0.4-4.8-15, mixed-0.3-3-10 (the mixed
// autocorrelation a exp(-r^2 / 2 b^2) + (1 - a) exp(-r / c), r in mm), anisotropic (Gaussian
// kernel FWHM 2, 3 and 4 voxels along x, y, z) or nonstationary (Gaussian, FWHM 2 voxels where
// x is below the middle, 5 above, the two fields blended over 6 voxels across the middle).
//
// Every field has unit variance and lies inside a brain-shaped ellipsoid (semi-axes 0.40, 0.46
// and 0.38 of the edge), 0 outside. A group is `subjects` fields, one a subject; a single map is
// one field, a z map. Methods (each data set analysed by each, at each p, as a researcher would):
//   subjects      orvalis-run --subjects SUBJECTS.nii                 (sign flips of the subjects)
//   residuals     orvalis-run GROUP_T.nii --residuals RESIDUALS.nii   (sign flips of the residuals)
//   residuals-simulation   the same with --null simulation             (mixed model of the residuals)
//   residuals-gaussian     the same with --null simulation --noise-model gaussian
//   map           orvalis-run MAP.nii                                  (mixed model of the map)
//   map-gaussian  orvalis-run MAP.nii --noise-model gaussian          (Gaussian of the map's FWHM)
// each with --p P --permutations K (or --iterations K) --seed (1 + the data set's number)
// --threads T --quiet --no-report. The group t map and residuals given with --residuals are
// computed here: t = mean / (sd / sqrt n), df n - 1; residuals the subjects' values less the mean.
//
// With --amplitude 0 (null data) a data set counts as a familywise error when any cluster of
// either sign survives. With an amplitude, a sphere of radius 8 mm centred at 0.2 of the edge
// to +x of the middle (the smooth half of the non-stationary noise) gets that amplitude in every
// subject (in units of the noise's SD; in z for a single map): the power is the fraction of data
// sets where a surviving cluster touches the sphere. Each cell's count is printed with its exact
// (Clopper-Pearson) binomial 95% interval.
#include <CLI/CLI.hpp>
#include <nifti1_io.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "MixedNullFields.h"
#include "NullFields.h"

namespace fs = std::filesystem;

namespace {

constexpr double kConfidence = 0.95;
// Set in millimetres, so FieldMaker divides by the voxel edge: 4 voxels at the default 2 mm. The
// anisotropic and non-stationary widths are set in voxels and do not follow --voxel.
constexpr double kGaussianKernelMm = 8.0;
constexpr double kBlobRadiusMm = 8.0;
constexpr double kHalfPi = 1.5707963267948966;

// ---- exact binomial interval ----

double binomialCdf(int k, int n, double p) {
  // At p = 0 all the mass is on 0 successes and at p = 1 on n. Answering these ends here keeps
  // log(0) out of the loop.
  if (k < 0) return 0.0;
  if (k >= n) return 1.0;
  if (p <= 0.0) return 1.0;
  if (p >= 1.0) return 0.0;
  // The sum works on logarithms because C(n, j) overflows a double for large n, and log1p(-p)
  // keeps the digits of 1 - p when p is tiny. For n = 3, k = 0, p = 0.1 the single term is 0.9^3 =
  // 0.729.
  double sum = 0;
  for (int j = 0; j <= k; j++)
    sum += std::exp(std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) + j * std::log(p) +
                    (n - j) * std::log1p(-p));
  return std::min(sum, 1.0);
}

// Clopper-Pearson: the p where P(X >= k) and P(X <= k) reach the tail, by bisection.
void clopperPearson(int k, int n, double confidence, double &lower, double &upper) {
  // For 5 events in 100 at confidence 0.95 the tail is 0.025 and the interval about 0.016 to
  // 0.113, not symmetric about 0.05.
  const double tail = (1.0 - confidence) / 2.0;
  // Each halving keeps the root between lo, where `tooSmall` held, and hi, where it did not. This
  // needs a predicate that switches once, from true to false, as p grows.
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
  // P(X >= k) is 1 - P(X <= k - 1) and rises with p. At k = 0 it is 1 for every p, so there is no
  // root and the bound is 0; k = n is the mirror case for the upper bound.
  lower = k == 0 ? 0.0 : solve([&](double p) { return 1.0 - binomialCdf(k - 1, n, p) < tail; });
  upper = k == n ? 1.0 : solve([&](double p) { return binomialCdf(k, n, p) > tail; });
}

// ---- the data ----

struct Geometry {
  int dims[3] = {0, 0, 0};
  double voxelMm = 2;
  std::vector<unsigned char> brain;  // the ellipsoid
  std::vector<unsigned char> blob;   // the planted signal's sphere
  long voxels() const { return static_cast<long>(dims[0]) * dims[1] * dims[2]; }
};

// Grid 64 at 2 mm gives centre 31.5, semi-axes 25.6, 29.44 and 24.32 voxels, and a signal sphere
// centred at x = 44.3 with a radius of 4 voxels. The brain scales with the grid while the sphere's
// radius is fixed in millimetres, so --grid and --voxel change the sphere's share of the brain.
Geometry makeGeometry(int grid, double voxelMm) {
  Geometry g;
  g.dims[0] = g.dims[1] = g.dims[2] = grid;
  g.voxelMm = voxelMm;
  g.brain.assign(static_cast<std::size_t>(g.voxels()), 0);
  g.blob.assign(static_cast<std::size_t>(g.voxels()), 0);
  const double centre = 0.5 * (grid - 1);
  const double axes[3] = {0.40 * grid, 0.46 * grid, 0.38 * grid};
  const double blobCentre[3] = {centre + 0.2 * grid, centre, centre};
  for (int z = 0; z < grid; z++)
    for (int y = 0; y < grid; y++)
      for (int x = 0; x < grid; x++) {
        // x runs fastest and z slowest, as NIfTI stores voxels. The fields, the files and the
        // label maps are all matched to the masks by this index.
        const std::size_t i = static_cast<std::size_t>(x + grid * (y + static_cast<long>(grid) * z));
        const double ex = (x - centre) / axes[0], ey = (y - centre) / axes[1], ez = (z - centre) / axes[2];
        // Stored as 0 or 1, which lets main count voxels by adding the mask up.
        g.brain[i] = ex * ex + ey * ey + ez * ez <= 1.0;
        const double bx = x - blobCentre[0], by = y - blobCentre[1], bz = z - blobCentre[2];
        const double r = kBlobRadiusMm / voxelMm;
        // The sphere is cut to the brain, so no signal is expected where the data are set to 0.
        g.blob[i] = g.brain[i] && bx * bx + by * by + bz * bz <= r * r;
      }
  return g;
}

enum class Noise { kGaussian, kMixed, kAnisotropic, kNonStationary };

struct NoiseChoice {
  std::string name;
  Noise kind = Noise::kGaussian;
  engine::MixedAutocorrelation model;
};

// The numbers in a mixed name are not parsed: only the listed names are accepted, and a new
// mixture needs a branch of its own. `model` is set for the mixed kinds only, and FieldMaker reads
// it for those only.
bool parseNoise(const std::string &text, NoiseChoice &noise) {
  noise.name = text;
  if (text == "gaussian") {
    noise.kind = Noise::kGaussian;
  } else if (text == "anisotropic") {
    noise.kind = Noise::kAnisotropic;
  } else if (text == "nonstationary") {
    noise.kind = Noise::kNonStationary;
  } else if (text == "mixed-0.6-3.6-12") {
    noise.kind = Noise::kMixed;
    // The values stand in the order a, b, c of the name. At r = 12 mm the autocorrelation is 0.6
    // exp(-144 / 25.92) + 0.4 exp(-1), about 0.002 + 0.147, so nearly all of the long tail comes
    // from the exponential part.
    noise.model = {0.6, 3.6, 12};
  } else if (text == "mixed-0.4-4.8-15") {
    noise.kind = Noise::kMixed;
    noise.model = {0.4, 4.8, 15};
  } else if (text == "mixed-0.3-3-10") {
    noise.kind = Noise::kMixed;
    noise.model = {0.3, 3, 10};
  } else {
    return false;
  }
  return true;
}

// Makes field `number` (a subject of a group, or a single map) of the chosen noise: unit variance
// everywhere, each field independent of every other of the same generator.
class FieldMaker {
 public:
  // The mixed generator is set up once and serves all fields, since `make` picks a field by its
  // number. For the other kinds mixed_ stays null and is not used.
  FieldMaker(const Geometry &geometry, const NoiseChoice &noise, std::uint64_t seed)
      : geometry_(geometry), noise_(noise), seed_(seed) {
    if (noise.kind == Noise::kMixed) {
      engine::Grid grid;
      for (int a = 0; a < 3; a++) grid.dims[a] = geometry.dims[a];
      const double voxelMm[3] = {geometry.voxelMm, geometry.voxelMm, geometry.voxelMm};
      mixed_ = std::make_unique<engine::MixedNullFields>(grid, voxelMm, noise.model, seed);
    }
  }

  // The workers call this on one shared maker at the same time, so it must not change a member.
  // Seeds are spaced by two because a non-stationary field uses a pair: with seed 1, field 3 takes
  // 7 and 8, and field 4 takes 9 and 10. No field then reuses a neighbour's seed.
  std::vector<float> make(std::uint64_t number) const {
    const int *dims = geometry_.dims;
    switch (noise_.kind) {
      case Noise::kGaussian:
        return validation::gaussianNullField(dims, kGaussianKernelMm / geometry_.voxelMm, seed_ + 2 * number);
      case Noise::kAnisotropic: {
        const double fwhm[3] = {2, 3, 4};
        return validation::gaussianNullField(dims, fwhm, seed_ + 2 * number);
      }
      case Noise::kNonStationary: {
        // cos and sin weights keep the variance 1 across the blend.
        const std::vector<float> sharp = validation::gaussianNullField(dims, 2.0, seed_ + 2 * number);
        // The odd seed of the pair gives a field independent of `sharp`. The blend needs that:
        // with correlated fields the squared weights would no longer add up to the variance.
        const std::vector<float> smooth = validation::gaussianNullField(dims, 5.0, seed_ + 2 * number + 1);
        std::vector<float> field(sharp.size());
        const double middle = 0.5 * (dims[0] - 1), halfWidth = 3.0;
        for (long i = 0; i < geometry_.voxels(); i++) {
          const int x = static_cast<int>(i % dims[0]);
          // The smooth field's share climbs from 0 to 1 over 6 voxels. On a grid of 64 the middle
          // is 31.5, so x = 28 gives 0, x = 30 gives 0.25 and x = 35 gives 1. At 0.25 the weights
          // are 0.924 and 0.383, whose squares add up to 1.
          const double share = std::clamp((x - middle + halfWidth) / (2 * halfWidth), 0.0, 1.0);
          const double angle = kHalfPi * share;
          field[static_cast<std::size_t>(i)] =
              static_cast<float>(std::cos(angle) * sharp[static_cast<std::size_t>(i)] +
                                 std::sin(angle) * smooth[static_cast<std::size_t>(i)]);
        }
        return field;
      }
      case Noise::kMixed: {
        // The scratch memory is local to the call, so that workers making fields at the same time
        // do not share it.
        std::vector<float> work(static_cast<std::size_t>(mixed_->workFloats()));
        std::vector<float> field(static_cast<std::size_t>(geometry_.voxels()));
        mixed_->make(number, work.data(), field.data());
        return field;
      }
    }
    // Each kind returns inside the switch; this is reached only by a value outside the
    // enumeration.
    return {};
  }

 private:
  // Held by reference, so the Geometry has to outlive the maker. main declares its Geometry first,
  // which destroys it last.
  const Geometry &geometry_;
  NoiseChoice noise_;
  std::uint64_t seed_;
  std::unique_ptr<engine::MixedNullFields> mixed_;
};

// ---- files ----

bool writeNifti(const std::string &path, const Geometry &g, int volumes, const std::vector<float> &values, int intent,
                float intentP1) {
  // More than one volume makes the image 4D. `values` holds the volumes one after another,
  // g.voxels() * volumes floats in all; the size is not checked here.
  int nimDims[8] = {volumes > 1 ? 4 : 3, g.dims[0], g.dims[1], g.dims[2], volumes, 1, 1, 1};
  nifti_image *image = nifti_make_new_nim(nimDims, DT_FLOAT32, 0);
  if (image == nullptr) return false;
  const float edge = static_cast<float>(g.voxelMm);
  image->dx = image->dy = image->dz = edge;
  image->pixdim[1] = image->pixdim[2] = image->pixdim[3] = edge;
  image->xyz_units = NIFTI_UNITS_MM;
  image->intent_code = intent;
  image->intent_p1 = intentP1;
  // The image borrows the caller's buffer for the write, which only reads it. The pointer has to
  // be cleared before nifti_image_free, which would otherwise free memory that belongs to the
  // vector.
  image->data = const_cast<float *>(values.data());
  bool written = nifti_set_filenames(image, path.c_str(), 0, image->byteorder) == 0;
  if (written) nifti_image_write(image);
  image->data = nullptr;
  nifti_image_free(image);
  // The write call returns nothing, so the file's header is looked at again to tell whether it is
  // there.
  return written && is_nifti_file(path.c_str()) == NIFTI_FTYPE_NIFTI1_1;
}

// The labels of the label map (non-zero values), and those inside `where`.
bool readLabels(const std::string &path, const std::vector<unsigned char> &where, std::set<long> &all,
                std::set<long> &inside) {
  nifti_image *image = nifti_image_read(path.c_str(), 1);
  if (image == nullptr) return false;
  const long n = static_cast<long>(image->nvox);
  // A label map of another size cannot be matched voxel by voxel with `where`; the loop then does
  // not start and the result is false.
  bool ok = n == static_cast<long>(where.size());
  for (long i = 0; ok && i < n; i++) {
    double v = 0;
    switch (image->datatype) {
      case DT_UINT8: v = static_cast<const unsigned char *>(image->data)[i]; break;
      case DT_INT16: v = static_cast<const short *>(image->data)[i]; break;
      case DT_UINT16: v = static_cast<const unsigned short *>(image->data)[i]; break;
      case DT_INT32: v = static_cast<const int *>(image->data)[i]; break;
      case DT_FLOAT32: v = static_cast<const float *>(image->data)[i]; break;
      case DT_FLOAT64: v = static_cast<const double *>(image->data)[i]; break;
      // `continue` belongs to the for loop, whose condition then sees `ok` false and ends it, so
      // an unlisted datatype fails at the first voxel.
      default: ok = false; continue;
    }
    if (v == 0) continue;
    // A set keeps one entry for a label however many voxels carry it, so the sizes count clusters.
    // Each label put in `inside` is in `all` too, which runOnce relies on when it compares the
    // sizes.
    all.insert(static_cast<long>(v));
    if (where[static_cast<std::size_t>(i)]) inside.insert(static_cast<long>(v));
  }
  nifti_image_free(image);
  return ok;
}

// ---- runs ----

std::string shellQuoted(const std::string &text) {
  // A quote in the text cannot be escaped within single quotes, so the string is closed, an
  // escaped quote added and the string opened again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

double numberAfter(const std::string &out, const std::string &label) {
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(out.c_str() + at + label.size(), nullptr);
}

// Gives the text up to the end of the line, or of the output when no newline follows. A missing
// label gives an empty string, which runOnce takes as "not reported".
std::string lineAfter(const std::string &out, const std::string &label) {
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return "";
  const std::size_t from = at + label.size();
  return out.substr(from, out.find('\n', from) - from);
}

// The result of one method at one p on one data set. Both signal flags can be true at once, when
// several clusters survive. Figures the run did not print stay NaN and are left out by meanOf.
struct Outcome {
  int status = -1;
  int surviving = 0;
  bool touchesSignal = false;   // a surviving cluster touches the planted sphere
  bool awayFromSignal = false;  // a surviving cluster does not
  double minSize = std::nan("");
  double a = std::nan(""), b = std::nan(""), c = std::nan(""), modelFwhm = std::nan("");
  double seconds = 0;
  int warnings = 0;
  std::string lastError;
};

// Runs one command and reads its results from the printed text and, when clusters survive, from
// the label map named there. `g` has to be the geometry the data were made with, since the labels
// are compared with its sphere.
Outcome runOnce(const std::string &command, const Geometry &g) {
  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  std::FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::string out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // All output has been read by now; waiting earlier could leave the child blocked on a full pipe.
  // The time taken next therefore covers the whole run, including any slowing by the other jobs.
  const int wait = ::pclose(pipe);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  const bool done = outcome.status == 0 || outcome.status == 6;
  outcome.surviving = done ? static_cast<int>(numberAfter(out, "  surviving clusters    ")) : 0;
  outcome.minSize = numberAfter(out, "  minimum cluster size  ");
  // b, c and the FWHM are searched for within this line alone, so that the same short labels
  // elsewhere in the output cannot match. Without the line all four stay NaN.
  const std::string model = lineAfter(out, "mixed model a ");
  if (!model.empty()) {
    outcome.a = std::strtod(model.c_str(), nullptr);
    outcome.b = numberAfter(model, ", b ");
    outcome.c = numberAfter(model, ", c ");
    outcome.modelFwhm = numberAfter(model, "model FWHM ");
  }
  for (std::size_t at = out.find("warning"); at != std::string::npos; at = out.find("warning", at + 1))
    outcome.warnings++;
  const std::size_t error = out.rfind("orvalis-run: error: ");
  if (error != std::string::npos) outcome.lastError = out.substr(error, out.find('\n', error) - error);
  // The labels are read right after the run, because the worker deletes the data set's folder,
  // --out included, once its last run is over.
  if (done && outcome.surviving > 0) {
    std::set<long> all, inside;
    const std::string labels = lineAfter(out, "  cluster labels        ");
    // When the labels cannot be read both flags stay false while `surviving` keeps its count, so
    // with a planted signal the run adds nothing to the power.
    if (labels.empty() || !readLabels(labels, g.blob, all, inside)) {
      outcome.lastError = "the cluster labels '" + labels + "' could not be read";
    } else {
      outcome.touchesSignal = !inside.empty();
      // `inside` is a subset of `all`, so a larger `all` means that some cluster misses the
      // sphere. Labels 1, 2 and 3 with only 2 inside set both flags.
      outcome.awayFromSignal = all.size() > inside.size();
    }
  }
  return outcome;
}

// One row of the final table: a method at one p, with a slot in `outcomes` for each data set,
// counted from --first.
struct Cell {
  std::string method;
  double p = 0;
  std::vector<Outcome> outcomes;
};

struct Mean {
  double mean = std::nan("");
  int count = 0;
};

// The pointer to member lets one function average any double field of Outcome. Values that are not
// finite are skipped and `count` tells how many were used: 10, NaN and 14 give mean 12 and count
// 2. With none left the mean is NaN.
Mean meanOf(const std::vector<Outcome> &outcomes, double Outcome::*field) {
  Mean m;
  double sum = 0;
  for (const Outcome &o : outcomes)
    if (std::isfinite(o.*field)) {
      sum += o.*field;
      m.count++;
    }
  if (m.count > 0) m.mean = sum / m.count;
  return m;
}

// One short form of p serves the command line, the folder names and the tables: 0.001 stays 0.001,
// and 0.00001 becomes 1e-05.
std::string pText(double p) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", p);
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Familywise error and power of orvalis-run's default paths on groups and single maps",
               "group_validation"};
  // The underscore in pText_ keeps the string from hiding the function pText, which main calls
  // further down.
  std::string design = "group", noiseText = "gaussian", methodsText, pText_ = "0.01,0.001", extraArgs, workDir;
  std::string runner = ORVALIS_RUN_PATH;
  int sets = 100, first = 0, grid = 64, subjects = 20, jobs = 3, threads = 2;
  long permutations = 1000, iterations = 1000;
  double voxelMm = 2, amplitude = 0;
  std::uint64_t seed = 1;
  bool keep = false;
  app.add_option("--design", design, "group (subjects' maps) or map (single maps)")
      ->check(CLI::IsMember({"group", "map"}));
  // No validator is attached; parseNoise turns down unknown names after parsing.
  app.add_option("--noise", noiseText,
                 "gaussian, mixed-0.6-3.6-12, mixed-0.4-4.8-15, mixed-0.3-3-10, anisotropic or nonstationary");
  app.add_option("--methods", methodsText,
                 "comma-separated; group: subjects, residuals, residuals-simulation, residuals-gaussian (default "
                 "subjects,residuals); "
                 "map: map, map-gaussian (default map)");
  app.add_option("--sets", sets, "data sets")->check(CLI::Range(1, 100000));
  app.add_option("--first", first, "number of the first data set, to split a count")->check(CLI::Range(0, 10000000));
  app.add_option("--p", pText_, "cluster-defining voxel p values, comma-separated");
  app.add_option("--grid", grid, "voxels on each axis")->check(CLI::Range(8, 256));
  app.add_option("--voxel", voxelMm, "voxel edge, mm")->check(CLI::Range(0.5, 10.0));
  app.add_option("--subjects", subjects, "subjects in a group")->check(CLI::Range(3, 200));
  app.add_option("--permutations", permutations, "sign flips of each permutation run")->check(CLI::Range(10, 100000));
  app.add_option("--iterations", iterations, "null fields of each simulation run")->check(CLI::Range(10, 10000));
  app.add_option("--amplitude", amplitude, "planted signal's amplitude (0: null data)")->check(CLI::Range(0.0, 100.0));
  app.add_option("--jobs", jobs, "data sets analysed at the same time")->check(CLI::Range(1, 64));
  app.add_option("--threads", threads, "--threads of each run")->check(CLI::Range(1, 64));
  app.add_option("--seed", seed, "seed of the noise (the data sets are fields 0, 1, ... of it)");
  app.add_option("--runner", runner, "the orvalis-run executable");
  app.add_option("--runner-args", extraArgs, "further options for every run");
  app.add_option("--work", workDir, "folder for the data and results (default: a fresh temporary folder)");
  app.add_flag("--keep", keep, "keep every data set's files and results");
  CLI11_PARSE(app, argc, argv);

  NoiseChoice noise;
  if (!parseNoise(noiseText, noise)) {
    std::fprintf(stderr, "group_validation: unknown noise '%s'\n", noiseText.c_str());
    return 2;
  }
  const bool group = design == "group";
  // The default depends on the design, so it is filled in once the options are known.
  if (methodsText.empty()) methodsText = group ? "subjects,residuals" : "map";
  std::vector<std::string> methods;
  {
    std::stringstream list(methodsText);
    for (std::string m; std::getline(list, m, ',');) {
      // The methods read files that only their own design writes: subjects, t map and residuals
      // for groups, one map for single maps. A method that does not fit stops the program before
      // any data are made.
      const bool known =
          group ? (m == "subjects" || m == "residuals" || m == "residuals-simulation" || m == "residuals-gaussian")
                : (m == "map" || m == "map-gaussian");
      if (!known) {
        std::fprintf(stderr, "group_validation: method '%s' does not fit the design '%s'\n", m.c_str(), design.c_str());
        return 2;
      }
      methods.push_back(m);
    }
  }
  std::vector<double> ps;
  {
    std::stringstream list(pText_);
    for (std::string item; std::getline(list, item, ',');) {
      char *end = nullptr;
      const double p = std::strtod(item.c_str(), &end);
      // The whole item has to be a number, so "0.01x" and an empty item are refused. Written as a
      // negation, the range test refuses NaN as well, since comparisons with NaN are false.
      if (end == item.c_str() || *end != '\0' || !(p > 0 && p < 0.5)) {
        std::fprintf(stderr, "group_validation: bad p '%s'\n", item.c_str());
        return 2;
      }
      ps.push_back(p);
    }
  }
  nifti_set_debug_level(0);
  const bool ownWorkDir = workDir.empty();
  if (ownWorkDir) {
    char pattern[] = "/tmp/orvalis-group-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    workDir = pattern;
  }
  fs::create_directories(workDir);

  const Geometry g = makeGeometry(grid, voxelMm);
  // Groups and single maps draw from streams of their own, so that neither repeats the other.
  std::unique_ptr<FieldMaker> maker;
  try {
    // With --seed 1 and noise that is not mixed, 100 groups of 20 subjects stay within seeds 1 to
    // 4000, while single maps start at 1000004.
    maker = std::make_unique<FieldMaker>(g, noise, seed + (group ? 0 : 1000003));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "group_validation: %s\n", e.what());
    return 1;
  }
  long brainVoxels = 0, blobVoxels = 0;
  for (long i = 0; i < g.voxels(); i++) {
    brainVoxels += g.brain[static_cast<std::size_t>(i)];
    blobVoxels += g.blob[static_cast<std::size_t>(i)];
  }

  std::vector<Cell> cells;
  // All slots exist before the threads start, so a worker only assigns to its own and the vectors
  // never grow under the others. The p values run within each method, and `mine` below follows the
  // same order.
  for (const std::string &m : methods)
    for (double p : ps) cells.push_back(Cell{m, p, std::vector<Outcome>(static_cast<std::size_t>(sets))});

  const long n = g.voxels();
  std::atomic<int> next{0};
  std::mutex printing;
  auto worker = [&]() {
    for (int index; (index = next++) < sets;) {
      const int k = first + index;
      // Named by k, so that jobs running side by side, or parts split with --first in one --work
      // folder, do not write over each other.
      const std::string dir = workDir + "/set_" + std::to_string(k);
      fs::create_directories(dir);
      std::string subjectsPath = dir + "/subjects.nii", tPath = dir + "/group_t.nii",
                  residualsPath = dir + "/residuals.nii", mapPath = dir + "/map.nii";
      bool written = true;
      if (group) {
        // Voxel i of subject s lies at s * n + i. For 20 subjects on a grid of 64 this is about 21
        // MB, and the residuals take as much again, for each job.
        std::vector<float> values(static_cast<std::size_t>(n) * static_cast<std::size_t>(subjects));
        for (int s = 0; s < subjects; s++) {
          // Field numbers run on from group to group: with 20 subjects, subject 5 of set 2 is
          // field 45. No two sets share a field, and parts split with --first fit together as long
          // as --subjects is the same in each.
          const std::vector<float> field = maker->make(
              static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(subjects) + static_cast<std::uint64_t>(s));
          float *to = values.data() + static_cast<std::size_t>(s) * static_cast<std::size_t>(n);
          for (long i = 0; i < n; i++) {
            const std::size_t v = static_cast<std::size_t>(i);
            to[i] = g.brain[v] ? static_cast<float>(field[v] + (g.blob[v] ? amplitude : 0.0)) : 0.0f;
          }
        }
        // Both start at 0 and are filled inside the brain only, which keeps the outside at 0 as in
        // the subjects' maps.
        std::vector<float> t(static_cast<std::size_t>(n), 0.0f), residuals(values.size(), 0.0f);
        for (long i = 0; i < n; i++) {
          if (!g.brain[static_cast<std::size_t>(i)]) continue;
          double sum = 0;
          for (int s = 0; s < subjects; s++) sum += values[static_cast<std::size_t>(s * n + i)];
          const double mean = sum / subjects;
          double squares = 0;
          for (int s = 0; s < subjects; s++) {
            // Taking out the voxel's mean also takes out the planted signal, which is the same in
            // each subject, so the residuals hold noise alone.
            const double d = values[static_cast<std::size_t>(s * n + i)] - mean;
            squares += d * d;
            residuals[static_cast<std::size_t>(s * n + i)] = static_cast<float>(d);
          }
          // The n - 1 here matches the degrees of freedom written with the t map; --subjects is at
          // least 3, so it cannot be zero. With 20 subjects, mean 0.5 and SD 1, t is 0.5 / (1 /
          // 4.472) = 2.24 at 19 degrees of freedom.
          const double sd = std::sqrt(squares / (subjects - 1));
          t[static_cast<std::size_t>(i)] = static_cast<float>(mean / (sd / std::sqrt(static_cast<double>(subjects))));
        }
        // The chain stops at the first file that fails. The t map's degrees of freedom travel in
        // its header, as the commands below have no option for them.
        written = writeNifti(subjectsPath, g, subjects, values, NIFTI_INTENT_NONE, 0) &&
                  writeNifti(tPath, g, 1, t, NIFTI_INTENT_TTEST, static_cast<float>(subjects - 1)) &&
                  writeNifti(residualsPath, g, subjects, residuals, NIFTI_INTENT_NONE, 0);
      } else {
        std::vector<float> field = maker->make(static_cast<std::uint64_t>(k));
        for (long i = 0; i < n; i++) {
          const std::size_t v = static_cast<std::size_t>(i);
          field[v] = g.brain[v] ? static_cast<float>(field[v] + (g.blob[v] ? amplitude : 0.0)) : 0.0f;
        }
        written = writeNifti(mapPath, g, 1, field, NIFTI_INTENT_ZSCORE, 0);
      }
      std::vector<Outcome> mine;
      // All cells read the same files, so the methods and p values are compared on identical
      // noise.
      for (const Cell &cell : cells) {
        const std::string out = dir + "/out_" + cell.method + "_" + pText(cell.p);
        std::string command = shellQuoted(runner) + " ";
        // The prefix test catches all three methods whose names start with "residuals": they read
        // the same two files and differ only in the options added below.
        if (cell.method == "subjects")
          command += "--subjects " + shellQuoted(subjectsPath);
        else if (cell.method.rfind("residuals", 0) == 0)
          command += shellQuoted(tPath) + " --residuals " + shellQuoted(residualsPath);
        else
          command += shellQuoted(mapPath);
        if (cell.method == "residuals-simulation") command += " --null simulation";
        if (cell.method == "residuals-gaussian") command += " --null simulation --noise-model gaussian";
        if (cell.method == "map-gaussian") command += " --noise-model gaussian";
        // These two flip signs and take --permutations. The others simulate null fields, including
        // the two residuals methods with a suffix, and take --iterations.
        const bool permuting = cell.method == "subjects" || cell.method == "residuals";
        // The seed depends on the data set alone: the methods of a set get the same one, and
        // different sets get different ones. `extraArgs` is unquoted so that the shell splits it
        // into options.
        command += " --p " + pText(cell.p) +
                   (permuting ? " --permutations " + std::to_string(permutations)
                              : " --iterations " + std::to_string(iterations)) +
                   " --seed " + std::to_string(k + 1) + " --threads " + std::to_string(threads) +
                   " --quiet --no-report --out " + shellQuoted(out) + " " + extraArgs;
        // A data set that was not written keeps status -1 and is counted under "runs not done".
        Outcome o;
        if (written)
          o = runOnce(command, g);
        else
          o.lastError = "the data set could not be written";
        mine.push_back(o);
      }
      // This has to wait for the last cell, because each run reads the same data files.
      if (!keep) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
      // Taken after the slow work and held to the end of the pass, so that a set's line is printed
      // whole and the other jobs wait only briefly.
      std::lock_guard<std::mutex> lock(printing);
      std::printf("set %4d:", k);
      for (std::size_t c = 0; c < cells.size(); c++) {
        const Outcome &o = mine[c];
        // The slot is the position in this program run, not k, which starts at --first.
        cells[c].outcomes[static_cast<std::size_t>(index)] = o;
        std::printf(" | %s p %s: status %d, surviving %d%s, min size %g, %.1f s", cells[c].method.c_str(),
                    pText(cells[c].p).c_str(), o.status, o.surviving,
                    amplitude > 0 ? (o.touchesSignal ? " (signal found)" : " (signal missed)") : "", o.minSize,
                    o.seconds);
        // A finite a marks a run that printed a mixed model line; the others show no model here.
        if (std::isfinite(o.a)) std::printf(", a %.3g b %.3g c %.3g FWHM %.3g mm", o.a, o.b, o.c, o.modelFwhm);
        if (!o.lastError.empty()) std::printf(" [%s]", o.lastError.c_str());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> pool;
  for (int j = 0; j < jobs; j++) pool.emplace_back(worker);
  // The tables below read the cells without a lock, so all workers have to be done.
  for (std::thread &t : pool) t.join();
  std::error_code ignored;
  if (ownWorkDir && !keep) fs::remove_all(workDir, ignored);

  // The strings built inside the argument list live until printf returns, so their c_str()
  // pointers stay valid for the call.
  std::printf(
      "\n%s, noise %s, %d^3 voxels of %g mm, brain ellipsoid of %ld voxels, %s%s, data sets %d to %d, %ld %s, "
      "runner options '%s'\n",
      group ? "groups" : "single maps", noise.name.c_str(), grid, voxelMm, brainVoxels,
      group ? (std::to_string(subjects) + " subjects a group").c_str() : "z maps",
      amplitude > 0
          ? (", a sphere of " + std::to_string(blobVoxels) + " voxels at amplitude " + pText(amplitude)).c_str()
          : ", null data",
      first, first + sets - 1, group ? permutations : iterations, group ? "permutations" : "iterations",
      extraArgs.c_str());
  std::printf("| noise | method | p | data sets | %s | 95%% interval | mean minimum size | runs not done | mean s |\n",
              amplitude > 0 ? "power" : "familywise error");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Cell &cell : cells) {
    int events = 0, notDone = 0;
    for (const Outcome &o : cell.outcomes) {
      // A data set counts once at most. With a planted signal it needs a cluster touching the
      // sphere, and on null data any surviving cluster will do.
      events += amplitude > 0 ? (o.touchesSignal ? 1 : 0) : (o.surviving > 0 ? 1 : 0);
      notDone += o.status == 0 || o.status == 6 ? 0 : 1;
    }
    double lower, upper;
    // The denominator is all data sets, so a run that did not finish counts as no event; its
    // number stands in the column of runs not done.
    clopperPearson(events, sets, kConfidence, lower, upper);
    std::printf("| %s | %s | %s | %d | %d/%d = %.3f | %.3f–%.3f | %.1f | %d | %.1f |\n", noise.name.c_str(),
                cell.method.c_str(), pText(cell.p).c_str(), sets, events, sets, static_cast<double>(events) / sets,
                lower, upper, meanOf(cell.outcomes, &Outcome::minSize).mean, notDone,
                meanOf(cell.outcomes, &Outcome::seconds).mean);
  }
  for (const Cell &cell : cells) {
    // The count is 0 when no run of the cell printed a mixed model line, and the cell is then
    // passed over. The means cover only the runs that printed one.
    const Mean a = meanOf(cell.outcomes, &Outcome::a);
    if (a.count == 0) continue;
    std::printf("%s p %s: fitted mixed model, mean over %d runs: a %.3f, b %.2f mm, c %.2f mm, model FWHM %.2f mm\n",
                cell.method.c_str(), pText(cell.p).c_str(), a.count, a.mean, meanOf(cell.outcomes, &Outcome::b).mean,
                meanOf(cell.outcomes, &Outcome::c).mean, meanOf(cell.outcomes, &Outcome::modelFwhm).mean);
  }
  if (amplitude > 0)
    for (const Cell &cell : cells) {
      // Counted beside the power, not against it: a data set with one cluster on the sphere and
      // another elsewhere is in both.
      int away = 0;
      for (const Outcome &o : cell.outcomes) away += o.awayFromSignal ? 1 : 0;
      std::printf("%s p %s: data sets with a surviving cluster away from the signal %d/%d\n", cell.method.c_str(),
                  pText(cell.p).c_str(), away, sets);
    }
  for (const Cell &cell : cells) {
    // Events follow the same rule as in the table above, so the two places have to change
    // together.
    int events = 0;
    for (const Outcome &o : cell.outcomes)
      events += amplitude > 0 ? (o.touchesSignal ? 1 : 0) : (o.surviving > 0 ? 1 : 0);
    double lower, upper;
    clopperPearson(events, sets, kConfidence, lower, upper);
    std::printf("%s p %s: %s %d/%d = %.3f, exact binomial 95%% interval [%.3f, %.3f]\n", cell.method.c_str(),
                pText(cell.p).c_str(), amplitude > 0 ? "power" : "familywise error", events, sets,
                static_cast<double>(events) / sets, lower, upper);
  }
  return 0;
}
