/*
 * Reads the command line into Options and refuses contradictory requests without opening a map.
 * parseOptions() declares the options to CLI11, which checks single values and some exclusions; it
 * then carries the typed values over and tests the combinations by hand. The order matters: the
 * method and the kind of null are stored before the checks that ask runsPlugin() and permutes()
 * about them. The first failed check prints one message to standard error and ends with the usage
 * status. Help and version end with success, and --merge returns early with its own short list of
 * allowed options.
 */
#include "RunnerOptions.h"

#include <CLI/CLI.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "MemorySize.h"

#ifndef ORVALIS_VERSION
// The build may define the version; without it, the help and --version still have a text to show.
#define ORVALIS_VERSION "unknown"
#endif

namespace runner {
namespace {

// The largest df taken is thus 2147483645, whose n of 2147483647 just fits a 32-bit int.
constexpr long kDfMax = INT_MAX - 2;   // r maps hand the plugin n = df + 2 as an int
// Keep this equal to kSeedHighest in EnvironmentValues.h, and kThreadsMax equal to kThreadsHighest
// there: the environment variables promise the same ranges as these options.
constexpr long kSeedMax = 2147483646;  // the noise generator's states are 1 .. 2^31 - 2
constexpr int kThreadsMax = 1024;
constexpr int kBlocksMax = 100000;  // a scheduler's array of this many tasks is already far beyond usual

const char kDescription[] =
    "Cluster-level correction of a statistical map (t, r, F or z) given as NIfTI: the Orvalis plugin runs in the "
    "stand-in host, estimates the map's smoothness, simulates noise fields and finds the minimum cluster size at "
    "the map's voxel-level threshold.";

// Printed after the option list by --help. Output names, intent codes and exit statuses are
// written out by hand, so a change to one of them has to be repeated here.
const char kFooter[] =
    "Map type and degrees of freedom come from the NIfTI intent when present:\n"
    "  t test (intent 3): df = p1;  F test (intent 4): df1 = p1, df2 = p2;\n"
    "  correlation (intent 2): df = p1, handed to the plugin as n = df + 2 observations.\n"
    "  --type, --df and --df2 override them; --df is always degrees of freedom (for r: n - 2).\n"
    "  z score (intent 5) or --type z: --p is two-sided through the normal distribution.\n"
    "The smoothness is the runner's first-difference estimate: from --residuals when given (advised),\n"
    "  else from the map inside the analysis region; --fwhm-from plugin answers with the plugin's own.\n"
    "Clusters of both signs are reported by default: the null counts both tails, so its table controls\n"
    "them together; --tail positive|negative asks one tail, with a one-sided p and table (the desktop\n"
    "methods report one sign with the two-tailed table, which is conservative).\n"
    "Results are named after each map: MAP_corrected, MAP_cluster_labels, MAP_clusters.tsv,\n"
    "MAP_correction_table.tsv, MAP_correction.svg and MAP_run.json (its 'reproduce' repeats the run).\n"
    "Exit status: 0 done, 2 bad options, 3 unusable map or mask, 4 plugin not loaded or no result,\n"
    "5 outputs not written, 6 done but the maximum alpha not reached, 1 a fatal numeric error inside\n"
    "the plugin; with several maps, the first failing map's status.";

// Copies the message unchanged into a string that no longer depends on the exception.
std::string trimmedWhat(const CLI::Error &error) { return error.what(); }

// At most six significant digits, enough to quote a limit: FLT_MAX comes out as 3.40282e+38.
std::string shown(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// An option's value as the user typed it, for messages that quote it.
std::string typed(const CLI::Option *option) {
  // The last value given, before any conversion, so 1e-3 is quoted as 1e-3 and not as 0.001.
  return option->results().empty() ? std::string() : option->results().back();
}

}  // namespace

const char *programVersion() { return ORVALIS_VERSION; }

const char *tailName(Tail tail) {
  // Without a default label a compiler can warn about an enumerator that has no case. The "?"
  // after the switch is reached only by a value outside those listed.
  switch (tail) {
    case Tail::Both: return "both";
    case Tail::Positive: return "positive";
    case Tail::Negative: return "negative";
  }
  return "?";
}

const char *methodName(Method method) {
  switch (method) {
    case Method::kEngine: return "engine";
    case Method::kDesktop: return "desktop";
    case Method::kDesktopFast: return "desktop-fast";
  }
  return "?";
}

const char *statisticName(Statistic type) {
  switch (type) {
    case Statistic::T: return "t";
    case Statistic::R: return "r";
    case Statistic::F: return "F";
    case Statistic::Z: return "z";
  }
  return "?";
}

ParseOutcome parseOptions(int argc, const char *const argv[], Options &options) {
  CLI::App app{std::string(kDescription) + " Version " + programVersion() + ".", "orvalis-run"};
  app.footer(kFooter);
  app.get_formatter()->column_width(30);

  // Values read into locals are copied to options only when their option was typed, so a field
  // left alone still means "not given". Paths and flags bound straight to fields of options are
  // filled by the parse itself, before any check below runs.
  std::string typeText, fwhmFromText;
  long df = 0, df2 = 0;
  double threshold = 0, p = 0, fwhm = 0, alpha = 0;
  std::string fwhmText;
  int volume = 0, resolution = 0, iterations = 0;

  std::string tailText, methodText, simulationText;
  long seed = 0;
  int threads = 0;
  app.add_option("maps", options.mapPaths, "the statistical maps, .nii or .nii.gz; each is analysed on its own");
  CLI::Option *typeOption = app.add_option("--type", typeText, "map statistic: t, r, F or z (overrides the intent)")
                                ->check(CLI::IsMember({"t", "r", "F", "z"}, CLI::ignore_case));
  CLI::Option *dfOption =
      app.add_option("--df", df, "degrees of freedom (F: numerator; r: n - 2)")->check(CLI::Range(1L, kDfMax));
  CLI::Option *df2Option =
      app.add_option("--df2", df2, "denominator degrees of freedom of an F map")->check(CLI::Range(1L, kDfMax));
  CLI::Option *thresholdOption =
      app.add_option("--threshold", threshold, "voxel-level threshold, in units of the statistic");
  CLI::Option *pOption =
      app.add_option("--p", p, "voxel-level p (two-sided for t, r and z, upper tail for F), turned into a threshold");
  // The parser refuses the two together, so at most one of them reaches the checks further down.
  thresholdOption->excludes(pOption);
  pOption->excludes(thresholdOption);
  CLI::Option *volumeOption =
      app.add_option("--volume", volume, "volume of a 4D file, counted from 0")->check(CLI::NonNegativeNumber);
  CLI::Option *resolutionOption =
      app.add_option("--resolution", resolution,
                     "map voxel edge in anatomical-frame voxels (default: voxel edge in mm, rounded)")
          ->check(CLI::Range(1, 256));
  // Read as text because it may hold one number or three; it is taken apart by hand after the
  // parse, which is also where its limits are checked.
  CLI::Option *fwhmOption =
      app.add_option("--fwhm", fwhmText,
                     "smoothness in map voxels: F on every axis or FX,FY,FZ (default: the runner's per-axis "
                     "estimate); the desktop methods take one F of 1 to 8");
  CLI::Option *fwhmOriginOption =
      app.add_option("--fwhm-origin", options.fwhmOrigin,
                     "where the --fwhm value was first found, kept in the record (the run record's command line "
                     "sets it): map estimate, residuals estimate, plugin estimate or terminal")
          ->check(CLI::IsMember({"map estimate", "residuals estimate", "plugin estimate", "terminal"}));
  CLI::Option *residualsOption =
      app.add_option("--residuals", options.residualsPath,
                     "4D residuals of the model (res4d, errts): the smoothness estimated from them");
  CLI::Option *fwhmFromOption =
      app.add_option("--fwhm-from", fwhmFromText, "smoothness source: map, residuals or plugin (the plugin's estimate)")
          ->check(CLI::IsMember({"map", "residuals", "plugin"}));
  // The origin only describes a --fwhm value, so it means nothing without one.
  fwhmOriginOption->needs(fwhmOption);
  // A typed smoothness leaves nothing to estimate, so it goes neither with a choice of source nor
  // with the residuals. --fwhm-from and --residuals may still be given together.
  fwhmOption->excludes(fwhmFromOption);
  fwhmFromOption->excludes(fwhmOption);
  fwhmOption->excludes(residualsOption);
  residualsOption->excludes(fwhmOption);
  app.add_option("--mask", options.maskPath, "mask: NIfTI (non-zero inside) or .msk; answers yes to the mask question");
  CLI::Option *iterationsOption =
      app.add_option("--iterations", iterations, "number of simulated noise fields (default 1000)")
          ->check(CLI::Range(kIterationsMin, kIterationsMax));
  CLI::Option *alphaOption = app.add_option("--alpha", alpha, "maximum cluster-level alpha (default 0.05)")
                                 ->check(CLI::Range(kAlphaMin, kAlphaMax));
  app.add_flag("--interactive", options.interactive, "ask each question of the plugin at the terminal");
  app.add_option("--out", options.outDir, "output folder (default: the current folder; created if missing)");
  app.add_flag("--quiet", options.quiet, "no progress display");
  app.add_flag("--no-wait", options.noWait, "end at once when another run is writing into the output folder");
  app.add_option("--plugin", options.pluginPath, "the plugin library (default: $ORVALIS_PLUGIN or the built one)");
  app.add_flag("--demo", options.demo, "generate a synthetic t map and run the whole analysis on it");
  CLI::Option *tailOption =
      app.add_option("--tail", tailText, "clusters reported: both (default), positive or negative")
          ->check(CLI::IsMember({"both", "positive", "negative"}));
  app.add_option("--peak-distance", options.peakDistanceMm, "least distance between a cluster's peaks, mm (default 8)")
      ->check(CLI::Range(0.0, 1000.0));
  app.add_flag("--host-files", options.hostFiles, "also keep the plugin's own correction table and map set files");
  app.add_flag("--whole-box", options.wholeBox, "analyse the whole box, not the map's finite non-zero region");
  app.add_flag("--mask-any-affine", options.maskAnyAffine, "take a mask whose affine differs from the map's");
  CLI::Option *seedOption = app.add_option("--seed", seed, "start of the noise stream, 1 to 2147483646 (default 1)")
                                ->check(CLI::Range(1L, kSeedMax));
  CLI::Option *threadsOption = app.add_option("--threads", threads, "smoothing threads (default: all the processors)")
                                   ->check(CLI::Range(1, kThreadsMax));
  CLI::Option *methodOption =
      app.add_option("--method", methodText,
                     "engine (the runner's own inference; default), desktop (the plugin's exact method, as the "
                     "desktop application) or desktop-fast (the plugin's fast simulation mode)")
          ->check(CLI::IsMember({"engine", "desktop", "desktop-fast"}));
  CLI::Option *simulationOption = app.add_option("--simulation", simulationText,
                                                 "older spelling: exact is --method desktop, fast --method "
                                                 "desktop-fast")
                                      ->check(CLI::IsMember({"fast", "exact"}));
  // Both options choose the same options.method, so allowing the two at once would let one
  // silently override the other.
  methodOption->excludes(simulationOption);
  simulationOption->excludes(methodOption);
  app.add_option("--subjects", options.subjectsPath,
                 "4D NIfTI of the subjects' maps (one-sample design): the group t map is computed and its null "
                 "made by sign flips; no MAP is named");
  std::string nullText;
  long permutations = 0;
  CLI::Option *nullOption =
      app.add_option("--null", nullText,
                     "permutation (sign flips of --subjects or --residuals; the default when either is given) or "
                     "simulation (null fields of the map's smoothness); engine only")
          ->check(CLI::IsMember({"permutation", "simulation"}));
  std::string noiseText;
  CLI::Option *noiseOption =
      app.add_option("--noise-model", noiseText,
                     "the simulated null fields' autocorrelation: mixed (a Gaussian core and an exponential tail, "
                     "fitted to the residuals or the map; the default) or gaussian (the FWHM estimate or --fwhm); "
                     "engine only")
          ->check(CLI::IsMember({"mixed", "gaussian"}));
  CLI::Option *tfceOption =
      app.add_flag("--tfce", options.tfce,
                   "also threshold-free cluster enhancement (E 0.5, H 2, exact): its map and its familywise "
                   "corrected p map, from the permutation null");
  CLI::Option *permutationsOption =
      app.add_option("--permutations", permutations,
                     "sign flips of the permutation null (default 5000; every sign vector once where there are "
                     "fewer)")
          ->check(CLI::Range(kPermutationsMin, kPermutationsMax));
  CLI::Option *minSizeOption =
      app.add_option("--min-size", options.listFrom,
                     "list the clusters of at least this many voxels, surviving or not, each with its corrected p "
                     "(default 1); engine only")
          ->check(CLI::Range(1, 1 << 30));
  CLI::Option *connectivityOption =
      app.add_option("--connectivity", options.connectivity,
                     "neighbours joining voxels into a cluster: 6 (faces), 18 (and edges) or 26 (and corners; "
                     "default); engine only")
          ->check(CLI::IsMember({6, 18, 26}));
  app.add_option("--log", options.logPath, "write the plugin's full log to this file");
  app.add_flag("--verbose", options.verbose, "show the plugin's log live on standard output");
  app.set_version_flag("--version", std::string("orvalis-run ") + programVersion());
  app.add_option("--underlay", options.underlayPath,
                 "anatomical NIfTI on the map's grid, drawn in grey under the results page's slices");
  app.add_flag("--no-report", options.noReport, "do not write the results page MAP_report.html");
  double vmax = 0;
  CLI::Option *vmaxOption =
      app.add_option("--vmax", vmax,
                     "the results page's colour range: from the threshold to VMAX, and to -VMAX below (default 8 for t "
                     "and z, 1 for r, 40 for F)");

  // Inside this function memoryText is the typed string and hides the function of the same name
  // from MemorySize.h. Quoting a number of bytes here would need runner::memoryText.
  std::string blockText, memoryText;
  CLI::Option *blockOption =
      app.add_option("--permutation-block", blockText,
                     "I/N: compute only block I of N of the permutation null and write it as a partial null "
                     "(MAP_null_block_I_of_N.json in --out), for a job array; --merge puts the blocks together");
  // At least one file and no upper limit, so every plain word after --merge, up to the next
  // option, is taken as a part.
  CLI::Option *mergeOption =
      app.add_option("--merge", options.mergeParts,
                     "PARTS...: the partial nulls of every block of one analysis, checked and merged; writes the "
                     "results a single run writes (only --out, --threads, --memory, --quiet, --verbose, --log and "
                     "--no-wait apply)")
          ->expected(1, -1);
  CLI::Option *memoryOption =
      app.add_option("--memory", memoryText,
                     "memory the run may use, such as 8G or 512M (default: half of the physical memory, or of the "
                     "process's or job's limit when lower); larger subjects' maps are streamed from a scratch file "
                     "in $TMPDIR");
  // The arguments as typed, without the program's name. With an argc of 0 the list stays empty
  // instead of starting past its own end.
  options.words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);

  try {
    // CLI11 reports --help and --version by throwing types derived from ParseError. Their handlers
    // have to stay ahead of the general one, or a request for help would be printed as an error
    // and end with the usage status.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::printf("%s", app.help().c_str());
    // False with a success status: nothing is left to run, yet nothing went wrong.
    return ParseOutcome{false, kExitSuccess};
  } catch (const CLI::CallForVersion &) {
    std::printf("orvalis-run %s\n", programVersion());
    return ParseOutcome{false, kExitSuccess};
  } catch (const CLI::ParseError &error) {
    std::fprintf(stderr, "orvalis-run: error: %s\nRun 'orvalis-run --help' for the options.\n",
                 trimmedWhat(error).c_str());
    return ParseOutcome{false, kExitUsage};
  }

  // Prints the message and builds the outcome in one step, so each check below can stop with a
  // single return. Only the first conflict found is reported, which makes the order of the checks
  // decide what the user reads.
  auto usageError = [](const std::string &message) {
    std::fprintf(stderr, "orvalis-run: error: %s\nRun 'orvalis-run --help' for the options.\n", message.c_str());
    return ParseOutcome{false, kExitUsage};
  };

  // Handled ahead of the merge branch, which returns early but allows --memory.
  if (memoryOption->count() > 0) {
    double bytes = 0;
    std::string error;
    if (!parseMemorySize(memoryText, bytes, error)) return usageError(error);
    options.memoryBytes = bytes;
  }
  // Goes through every declared option and refuses one that was typed and is not listed. An option
  // added later is therefore refused with --merge until it is entered in the list here, and then
  // also in the message and the help text.
  if (mergeOption->count() > 0) {
    // The analysis is the parts': only where and how this process runs is the merge's own.
    for (const CLI::Option *option : app.get_options()) {
      const std::string name = option->get_name();
      if (option->count() == 0 || option == mergeOption) continue;
      if (name == "--out" || name == "--threads" || name == "--memory" || name == "--quiet" || name == "--verbose" ||
          name == "--log" || name == "--no-wait")
        continue;
      // A positional argument has no dashes in its name, so "maps" is reworded to make the message
      // read as a sentence.
      return usageError("--merge takes the analysis from its parts; " + (name == "maps" ? "a map" : name) +
                        " does not apply (only --out, --threads, --memory, --quiet, --verbose, --log and --no-wait)");
    }
    // The thread count sits in a local and would be lost at this early return. The other allowed
    // options write straight into options, apart from --memory, which is stored above.
    if (threadsOption->count() > 0) options.threads = threads;
    return ParseOutcome{true, kExitSuccess};
  }
  if (blockOption->count() > 0) {
    int index = 0, blocks = 0;
    char slash = 0, extra = 0;
    // Exactly three conversions mean a number, one character, a number and nothing after them; a
    // fourth is a trailing character. sscanf by itself would skip blanks and take signs, so the
    // characters are checked too: "3/10" passes, while "+3/10" and "3/10x" do not.
    if (std::sscanf(blockText.c_str(), "%d%c%d%c", &index, &slash, &blocks, &extra) != 3 || slash != '/' ||
        blockText.find_first_not_of("0123456789/") != std::string::npos)
      return usageError("--permutation-block " + blockText + ": give I/N, block I of N (for example 3/10)");
    // Blocks count from 1, so 1/10 and 10/10 are the first and last of ten, and 0/10 and 11/10 are
    // refused.
    if (blocks < 1 || blocks > kBlocksMax || index < 1 || index > blocks)
      return usageError("--permutation-block " + blockText + ": I runs from 1 to N, and N from 1 to " +
                        std::to_string(kBlocksMax));
    options.permutationBlock = std::make_pair(index, blocks);
  }
  if (typeOption->count() > 0) {
    // The option's own check lets only t, r, F and z through, in either case, so the last branch
    // can only be F or f.
    if (typeText == "t" || typeText == "T")
      options.type = Statistic::T;
    else if (typeText == "r" || typeText == "R")
      options.type = Statistic::R;
    else if (typeText == "z" || typeText == "Z")
      options.type = Statistic::Z;
    else
      options.type = Statistic::F;
  }
  if (dfOption->count() > 0) options.df = df;
  if (df2Option->count() > 0) options.df2 = df2;
  // A NaN passes every range check (each comparison is false): numbers are held finite here.
  for (auto [option, value] :
       {std::pair<CLI::Option *, double>{thresholdOption, threshold}, {pOption, p}, {alphaOption, alpha}}) {
    if (option->count() > 0 && !std::isfinite(value))
      return usageError(option->get_name() + " " + typed(option) + ": not a finite number");
  }
  if (thresholdOption->count() > 0) {
    // A value such as 1e39 is finite as a double and passes the test above, but no finite float
    // can hold it.
    if (std::fabs(threshold) > FLT_MAX)
      return usageError("--threshold " + typed(thresholdOption) + ": beyond the range of the host's float threshold (" +
                        shown(FLT_MAX) + ")");
    options.threshold = threshold;
    // Keeps the spelling beside the number, since the double no longer tells 3.10 from 3.1.
    options.thresholdText = typed(thresholdOption);
  }
  if (pOption->count() > 0) {
    // Both ends are excluded: a p of 0 has no finite threshold, and a p of 1 would cut nothing
    // away. The test is written so that a NaN would fail it as well.
    if (!(p > 0.0 && p < 1.0)) return usageError("--p " + typed(pOption) + ": a p must lie between 0 and 1");
    options.p = p;
    options.pText = typed(pOption);
  }
  if (volumeOption->count() > 0) options.volume = volume;
  if (resolutionOption->count() > 0) options.resolution = resolution;
  // Stored before runsPlugin(options.method) is first asked below. The option's check admits three
  // names, so whatever is not one of the two desktop ones is the engine.
  if (methodOption->count() > 0)
    options.method = methodText == "desktop"        ? Method::kDesktop
                     : methodText == "desktop-fast" ? Method::kDesktopFast
                                                    : Method::kEngine;
  // This cannot overwrite a typed --method, because the parser refuses the two together. "exact"
  // becomes the desktop method and "fast" the desktop-fast one.
  if (simulationOption->count() > 0)
    options.method = simulationText == "exact" ? Method::kDesktop : Method::kDesktopFast;
  // Written only when --null was typed, and ahead of the permutes(options) calls, so that they see
  // the choice.
  if (nullOption->count() > 0) options.permute = nullText == "permutation";
  if (noiseOption->count() > 0) options.mixedNoise = noiseText == "mixed";
  // Tests whether the option was typed, not its value: --noise-model gaussian is refused with a
  // desktop method too, although those methods simulate Gaussian noise anyway. The message then
  // names whichever reason applies, the method first.
  if (noiseOption->count() > 0 && (runsPlugin(options.method) || permutes(options)))
    return usageError("--noise-model applies to the engine's simulated null (--null simulation); " +
                      std::string(runsPlugin(options.method) ? "the desktop methods simulate Gaussian noise"
                                                             : "the permutation null has no noise model"));
  // Only the mixed model clashes with --fwhm; the gaussian one uses the given FWHM as its own
  // width.
  if (options.mixedNoise == true && fwhmOption->count() > 0)
    return usageError(
        "--noise-model mixed fits its own autocorrelation; --fwhm gives a Gaussian one (use "
        "--noise-model gaussian)");
  if (permutationsOption->count() > 0) options.permutations = permutations;
  // One refusal serves three options, and the message names the first one present in the order
  // tested. With --subjects and --permutations both typed, it names --subjects.
  if (runsPlugin(options.method) &&
      (!options.subjectsPath.empty() || nullOption->count() > 0 || permutationsOption->count() > 0))
    return usageError(std::string(!options.subjectsPath.empty() ? "--subjects"
                                  : nullOption->count() > 0     ? "--null"
                                                                : "--permutations") +
                      ": permutation inference is the engine's (--method engine); the desktop methods simulate");
  // Sign flips need a volume for each subject or observation, which a lone statistical map does
  // not hold.
  if (options.permute == true && options.subjectsPath.empty() && options.residualsPath.empty())
    return usageError(
        "--null permutation flips the signs of the subjects' maps or of the group model's residuals: "
        "give --subjects FILE or --residuals FILE");
  // Only --subjects is refused here. --residuals together with --null simulation passes, and the
  // residuals can then serve the smoothness estimate.
  if (options.permute == false && !options.subjectsPath.empty())
    return usageError("--null simulation: with --subjects the null comes from sign flips of the subjects' maps");
  // Asks permutes() and does not look for a typed --null, because the permutation null is also the
  // default when --subjects or --residuals is given. The next two checks rely on the same rule.
  if (tfceOption->count() > 0 && !permutes(options))
    return usageError("--tfce comes from the permutation null (--subjects, or --residuals of a group model)");
  if (permutationsOption->count() > 0 && !permutes(options))
    return usageError("--permutations applies to the permutation null (--subjects, or --residuals)");
  if (options.permutationBlock && !permutes(options))
    return usageError("--permutation-block splits the permutation null (--subjects, or --residuals)");
  // Each block is computed by a process of its own, and answers that differed from one to the next
  // would give parts that do not belong to one analysis.
  if (options.permutationBlock && options.interactive)
    return usageError(
        "--permutation-block: the blocks of one analysis are asked nothing; give every answer as an option");
  // The residuals are refused here for a second reason: with both files named, the sign flips
  // would have two possible sources.
  if (!options.subjectsPath.empty() &&
      (fwhmOption->count() > 0 || fwhmFromOption->count() > 0 || !options.residualsPath.empty()))
    return usageError(
        "--subjects: the permutation null needs no smoothness; --fwhm, --fwhm-from and --residuals do "
        "not apply");
  // Since the count is tested and not the number, even a typed --min-size 1, which is the default,
  // is refused with a desktop method. --connectivity 26 is treated the same way below.
  if (minSizeOption->count() > 0 && runsPlugin(options.method))
    return usageError("--min-size applies to --method engine; the desktop methods list the surviving clusters");
  if (connectivityOption->count() > 0 && runsPlugin(options.method))
    return usageError("--connectivity applies to --method engine; the desktop methods keep the plugin's clusters");
  if (fwhmOption->count() > 0) {
    std::vector<double> axes;
    std::size_t start = 0;
    // Cuts the text at its commas: "3,3.5,4" gives three parts and ends when no further comma is
    // found. A closing comma leaves one more, empty part.
    while (true) {
      const std::size_t comma = fwhmText.find(',', start);
      const std::string part = fwhmText.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      char *end = nullptr;
      const double value = std::strtod(part.c_str(), &end);
      // An empty part, as in "3,,4", is refused, and so is text left after the number, as in
      // "3mm". strtod also accepts "inf" and "nan", hence the last test.
      if (part.empty() || end == part.c_str() || *end != '\0' || !std::isfinite(value))
        return usageError("--fwhm " + fwhmText + ": give one number (every axis) or three separated by commas");
      axes.push_back(value);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Two values would leave the third axis open, so "3,4" is refused and not completed by a
    // guess.
    if (axes.size() != 1 && axes.size() != 3)
      return usageError("--fwhm " + fwhmText + ": give one number (every axis) or three separated by commas");
    // This limit holds for each axis and whatever the method; the narrower range of the desktop
    // methods is tested further down.
    for (double axis : axes)
      if (!(axis > 0.0) || axis > kEngineFwhmMax)
        return usageError("--fwhm " + fwhmText + ": the smoothness must lie above 0 and at most " +
                          shown(kEngineFwhmMax) + " voxels on each axis");
    if (axes.size() == 3 && runsPlugin(options.method))
      return usageError("--fwhm " + fwhmText +
                        ": the desktop methods take one FWHM; per-axis smoothness needs "
                        "--method engine");
    // With three values, fwhm holds the first axis only and fwhmAxes holds them all: "3,3.5,4"
    // stores 3 and the array 3, 3.5, 4, while "3" leaves fwhmAxes untouched. A reader of
    // options.fwhm alone would therefore miss a per-axis smoothness.
    fwhm = axes[0];
    if (axes.size() == 3) options.fwhmAxes = std::array<double, 3>{axes[0], axes[1], axes[2]};
    // These limits come from the plugin's dialog, so only the methods that run the plugin are held
    // to them. A desktop run has a single value by now, because three were refused above.
    if (runsPlugin(options.method) && (fwhm < kFwhmMin || fwhm > kFwhmMax))
      return usageError("--fwhm " + fwhmText + ": the desktop methods take " + shown(kFwhmMin) + " to " +
                        shown(kFwhmMax) + " voxels (the plugin's dialog); --method engine takes any smoothness");
    if (!(fwhm > 0.0) || fwhm > kEngineFwhmMax)
      return usageError("--fwhm " + fwhmText + ": the smoothness must lie above 0 and at most " +
                        shown(kEngineFwhmMax) + " voxels");
    options.fwhm = fwhm;
  }
  if (fwhmFromOption->count() > 0)
    options.fwhmFrom = fwhmFromText == "map"         ? FwhmSource::Map
                       : fwhmFromText == "residuals" ? FwhmSource::Residuals
                                                     : FwhmSource::Plugin;
  // An empty argument counts as typed but leaves the path empty, which the later tests would take
  // for no residuals at all.
  if (residualsOption->count() > 0 && options.residualsPath.empty())
    return usageError("--residuals: name the residuals file");
  // Depends on options.method being final, as --simulation may have chosen the desktop method
  // instead of --method.
  if (options.fwhmFrom == FwhmSource::Plugin && !runsPlugin(options.method))
    return usageError("--fwhm-from plugin: the plugin's estimate serves only the desktop methods (--method desktop)");
  if (options.fwhmFrom == FwhmSource::Residuals && options.residualsPath.empty())
    return usageError("--fwhm-from residuals needs the residuals: --residuals FILE");
  if (iterationsOption->count() > 0) options.iterations = iterations;
  if (alphaOption->count() > 0) options.alpha = alpha;
  // The option's check leaves three words, so anything but the two single tails is "both".
  if (tailOption->count() > 0)
    options.tail = tailText == "positive" ? Tail::Positive : tailText == "negative" ? Tail::Negative : Tail::Both;
  if (seedOption->count() > 0) options.seed = seed;
  if (threadsOption->count() > 0) options.threads = threads;
  // NaN slips through this option's range check as well. Its value goes straight into options and
  // is not part of the loop above, so it is tested separately, typed or not.
  if (!std::isfinite(options.peakDistanceMm)) return usageError("--peak-distance: not a number");
  // The checks below use mapPath to tell whether a map was named. The empty list is handled apart
  // because front() on an empty vector is undefined.
  options.mapPath = options.mapPaths.empty() ? std::string() : options.mapPaths.front();

  // Sees only a typed --type F. A type left to the NIfTI intent is not known at this point, since
  // no file is read here.
  if (options.type == Statistic::F && options.tail == Tail::Negative)
    return usageError("--tail negative: an F map has no negative tail");
  // The engine does not run the plugin, so an option that would have no effect is refused and not
  // quietly ignored. The next two checks follow the same rule for --plugin and --resolution.
  if (!runsPlugin(options.method) && options.hostFiles)
    return usageError("--host-files: the plugin's own files come only from the desktop methods (--method desktop)");
  if (!runsPlugin(options.method) && !options.pluginPath.empty())
    return usageError("--plugin: the plugin runs only for the desktop methods (--method desktop)");
  if (!runsPlugin(options.method) && options.resolution)
    return usageError("--resolution: the host's frame serves only the desktop methods (--method desktop)");
  if (options.noReport && !options.underlayPath.empty())
    return usageError("--underlay is drawn only on the results page, which --no-report leaves out");
  if (vmaxOption->count() > 0) {
    // No range was attached to this option at its declaration, so zero, negative numbers,
    // infinities and NaN are all stopped here.
    if (!std::isfinite(vmax) || !(vmax > 0.0))
      return usageError("--vmax " + typed(vmaxOption) + ": the colour range's end must be a number above 0");
    if (options.noReport) return usageError("--vmax sets the results page's colours, which --no-report leaves out");
    options.vmax = vmax;
  }
  // The demo brings its own t map, so whatever would name or describe another one is refused. The
  // demand for a threshold or a p sits in the other branch, so a demo may leave both out.
  if (options.demo) {
    if (!options.mapPath.empty())
      return usageError("--demo makes its own map; do not name a map file (" + options.mapPath + ")");
    if (options.tail == Tail::Negative) return usageError("--tail negative: the demo's clusters are positive");
    if (!options.subjectsPath.empty()) return usageError("--demo makes a map of its own; --subjects does not apply");
    if (options.type || options.df || options.df2 || options.volume || !options.residualsPath.empty())
      return usageError("--demo makes a t map of its own; --type, --df, --df2, --volume and --residuals do not apply");
  } else {
    // Has to come before the subjects' file is put in the map's place below; after that, mapPath
    // is filled whether or not the user named a map.
    if (!options.subjectsPath.empty() && !options.mapPath.empty())
      return usageError("--subjects: the group t map is computed from the subjects' maps; name no map (" +
                        options.mapPath + ")");
    if (!options.subjectsPath.empty() && (options.type || options.df || options.df2 || options.volume))
      return usageError(
          "--subjects: the group map is a one-sample t of n - 1 degrees of freedom; --type, --df, --df2 "
          "and --volume do not apply");
    // From here on the subjects' file stands in as the one map, both in the list and as its first
    // entry, so the test for a named map just below is met.
    if (!options.subjectsPath.empty()) options.mapPaths = {options.subjectsPath};
    if (!options.subjectsPath.empty()) options.mapPath = options.subjectsPath;
    if (options.mapPath.empty()) return usageError("no map given: orvalis-run [options] MAP.nii[.gz] (or --demo)");
    // Only an interactive engine run may leave both out. An interactive desktop run still has to
    // give one of them on the command line.
    if (!options.threshold && !options.p && !(options.interactive && !runsPlugin(options.method)))
      return usageError("give the voxel-level threshold: --threshold T or --p P");
    // The index is a single number, so with several files it would not be clear which of them it
    // selects from.
    if (options.mapPaths.size() > 1 && options.volume)
      return usageError("--volume applies to one map; name one 4D file with it");
  }
  return ParseOutcome{true, kExitSuccess};
}

}  // namespace runner
