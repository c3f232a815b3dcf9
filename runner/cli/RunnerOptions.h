// The runner's command line: what a user can ask of one run, and the exit statuses it ends with.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PluginDialogue.h"
#include "SmoothnessFacts.h"

namespace runner {

// Exit statuses of orvalis-run. A fatal numeric error inside the plugin ends the process with 1.
constexpr int kExitSuccess = 0;
constexpr int kExitUsage = 2;   // a bad option or a bad combination of options
constexpr int kExitInput = 3;   // a map or mask file that cannot be used
constexpr int kExitRun = 4;     // the plugin could not be loaded, or the analysis ended without a result
constexpr int kExitOutput = 5;  // an output folder or file that cannot be written
// The results are written, but no simulated cluster size reached the maximum alpha: the minimum
// cluster size is the largest simulated one, and its alpha lies above the maximum.
constexpr int kExitAlphaNotReached = 6;

// The limits of the plugin's own dialogs; an answer outside them is refused before the run. The
// alpha limits are written as a user types them; in the host's single precision they are the
// dialog's own.
constexpr double kFwhmMin = dialogue::kFwhmLowest;
constexpr double kFwhmMax = dialogue::kFwhmHighest;
constexpr int kIterationsMin = dialogue::kIterationsLowest;
constexpr int kIterationsMax = dialogue::kIterationsHighest;
constexpr double kAlphaMin = 0.00045;
constexpr double kAlphaMax = 0.05;
static_assert(static_cast<float>(kAlphaMin) == dialogue::kAlphaLowest &&
                  static_cast<float>(kAlphaMax) == dialogue::kAlphaHighest,
              "the runner's alpha limits are those of the plugin's dialog");

constexpr int kDefaultIterations = 1000;
constexpr long kDefaultPermutations = 5000;
constexpr long kPermutationsMin = 10;
constexpr long kPermutationsMax = 1000000;
constexpr double kDefaultAlpha = 0.05;
// The voxel-level p offered at the engine's threshold question.
constexpr double kDefaultVoxelP = 0.001;

enum class Statistic { T, R, F, Z };

// How the null distribution and the clusters are made. kEngine: the runner's own inference
// engine (engine/), no plugin loaded; kDesktop and kDesktopFast: the plugin in the stand-in host,
// in its exact (the desktop application's) or its fast simulation mode, with the dialogue's
// limits and the plugin's cluster partition.
enum class Method { kEngine, kDesktop, kDesktopFast };

// Neighbours that join supra-threshold voxels into one cluster on the engine's path.
constexpr int kDefaultConnectivity = 26;

// The signs of the clusters reported. The simulation counts both tails, so its table controls
// the clusters of both signs together; one sign alone is tested conservatively.
enum class Tail { Both, Positive, Negative };

struct Options {
  std::string mapPath;                            // the map of this run; empty with --demo
  std::vector<std::string> mapPaths;              // every map named: each gets a run of its own
  std::optional<Statistic> type;                  // --type: overrides the NIfTI intent
  std::optional<long> df, df2;                    // --df, --df2: degrees of freedom (for r: n - 2)
  std::optional<double> threshold;                // --threshold, in units of the statistic
  std::optional<double> p;                        // --p: two-sided for t, r and z, upper tail for F
  std::optional<int> volume;                      // --volume: volume of a 4D file, from 0
  std::optional<int> resolution;                  // --resolution: map voxel edge in VMR voxels
  std::optional<double> fwhm;                     // --fwhm F: every axis (the desktop methods' dialog answer)
  std::optional<std::array<double, 3>> fwhmAxes;  // --fwhm FX,FY,FZ: per axis (engine only)
  std::string subjectsPath;                       // --subjects: 4D subjects' maps of a one-sample design
  std::optional<long> permutations;               // --permutations (default kDefaultPermutations)
  std::optional<bool> permute;                    // --null permutation (true) or simulation (false)
  bool tfce = false;                   // --tfce: threshold-free cluster enhancement beside the clusters (permutation)
  std::optional<bool> mixedNoise;      // --noise-model mixed (true) or gaussian (false)
  std::string residualsPath;           // --residuals: 4D residuals for the smoothness estimate
  std::string fwhmOrigin;              // --fwhm-origin: where an --fwhm value was first found, for the record
  std::optional<FwhmSource> fwhmFrom;  // --fwhm-from map|residuals|plugin (default: residuals if given, else map)
  std::string maskPath;                // --mask: NIfTI or the stand-in host's .msk format
  std::optional<int> iterations;       // --iterations (default kDefaultIterations)
  std::optional<double> alpha;         // --alpha (default kDefaultAlpha)
  bool interactive = false;            // ask each dialog at the terminal
  std::string outDir;                  // --out; empty: the current folder
  bool quiet = false;                  // no progress display
  bool noWait = false;                 // --no-wait: refuse, instead of waiting, when another run holds --out
  std::string pluginPath;              // --plugin; empty: ORVALIS_PLUGIN or the built plugin
  bool demo = false;                   // run on the built-in synthetic t map
  Tail tail = Tail::Both;              // --tail: the signs of the clusters reported
  double peakDistanceMm = 8.0;         // --peak-distance: least distance of sub-peaks, mm
  bool hostFiles = false;              // --host-files: also the plugin's own two files
  bool wholeBox = false;               // --whole-box: no automatic analysis region
  bool maskAnyAffine = false;          // --mask-any-affine: take a mask of another affine
  std::optional<long> seed;            // --seed: the noise stream's start
  std::optional<int> threads;          // --threads: smoothing workers of the plugin
  Method method = Method::kEngine;     // --method (or the older --simulation exact|fast)
  int connectivity = kDefaultConnectivity;
  int listFrom = 1;      // --min-size: clusters of fewer voxels are not listed (engine)  // --connectivity 6|18|26 (the
                         // engine's clusters)
  std::string logPath;   // --log: the plugin's full log to this file
  bool verbose = false;  // --verbose: the plugin's log live on standard output
  bool appendLog = false;            // the --log file is shared with the maps before this one
  std::string underlayPath;          // --underlay: grey background of the results page
  bool noReport = false;             // --no-report: no results page
  std::optional<double> vmax;        // --vmax: the page's colours run to +-vmax (default by statistic)
  std::string thresholdText, pText;  // --threshold and --p as typed, for messages that quote them
  std::vector<std::string> words;    // the command line's words after the program's name
  std::optional<std::pair<int, int>> permutationBlock;  // --permutation-block I/N: block I of N of the null
  std::vector<std::string> mergeParts;                  // --merge PARTS: the blocks' partial nulls, merged
  std::optional<double> memoryBytes;                    // --memory SIZE (default: half the machine's, MemorySize.h)
};

// The project's version, as in --version, --help and the run record.
const char *programVersion();

const char *tailName(Tail tail);  // "both", "positive" or "negative"

struct ParseOutcome {
  bool proceed = false;  // false: end the process with exitCode (help shown, or a usage error)
  int exitCode = kExitSuccess;
};

// Parses the command line into options. Usage errors are written to standard error, naming the
// option and what is wrong with it; --help writes the usage to standard output.
ParseOutcome parseOptions(int argc, const char *const argv[], Options &options);

const char *statisticName(Statistic type);  // "t", "r" or "F"

const char *methodName(Method method);  // "engine", "desktop" or "desktop-fast"

// Whether the engine's null comes from sign flips: asked with --null, else whenever the subjects'
// maps or the group model's residuals are given.
inline bool permutes(const Options &options) {
  return options.method == Method::kEngine &&
         options.permute.value_or(!options.subjectsPath.empty() || !options.residualsPath.empty());
}

// Whether the engine's simulated null fields have the long-tailed (mixed) autocorrelation fitted
// to the data: the default, unless the smoothness is given as a Gaussian FWHM (--fwhm).
inline bool mixedNoise(const Options &options) {
  return options.mixedNoise.value_or(!options.fwhm && !options.fwhmAxes);
}

// True for the methods that run the plugin in the stand-in host.
inline bool runsPlugin(Method method) { return method != Method::kEngine; }

// The plugin's simulation mode for a desktop method: "exact" or "fast" (the plugin's own words).
inline const char *pluginSimulationMode(Method method) { return method == Method::kDesktop ? "exact" : "fast"; }

// The largest FWHM the engine takes, in voxels: beyond it a kernel's padding alone would dwarf
// any map.
constexpr double kEngineFwhmMax = 1000.0;

}  // namespace runner
