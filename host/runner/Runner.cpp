#include "Runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Clusters.h"
#include "Demo.h"
#include "Dialogs.h"
#include "HelmaraPluginInterface.h"
#include "HostLayout.h"
#include "NiftiIntake.h"
#include "Outputs.h"
#include "PluginLoader.h"
#include "Progress.h"
#include "StandInHost.h"
#include "Staging.h"
#include "StatisticChoice.h"

namespace runner {

// The three suffixes are appended to the map's stem; the table and map set names are fixed, and
// the run looks for them in the staging folder once the plugin has ended.
const char kCorrectedSuffix[] = "_corrected";
const char kReportSuffix[] = "_clusters.tsv";
const char kPlotSuffix[] = "_correction.svg";
const char kTableFile[] = "Cluster Table.txt";
const char kMapSetFile[] = "ClusterLevelCorrected.vmp";
const char kDemoFolder[] = "orvalis-demo";
const char kDemoMapFile[] = "demo_tmap.nii.gz";

namespace {

// Compared with whole log lines, so if the plugin's wording changes, a finished run counts as
// failed.
const char kCompletedLine[] = "Plugin> Orvalis plugin completed!";
const char kSimulationModeVariable[] = "ORVALIS_SIMULATION";
const char kSimulationStartLine[] = "Orvalis> Starting Montecarlo simulations...";
const char kMaskHostFile[] = "mask.msk";
constexpr int kSummaryClusters = 10;  // clusters listed in the summary; the report has them all

// The plugin's lines that end a run early, with what the user can do about it.
struct EarlyEnd {
  // Must equal the plugin's log line character for character; a partial match is not tried.
  const char *line;
  const char *advice;
};
const EarlyEnd kEarlyEnds[] = {
    {"Orvalis> No functional clusters found in the current map. Please try a lower threshold.",
     "no voxel of the map lies above the threshold; lower --threshold or raise --p"},
    {"Orvalis>> Exiting plugin! Incorrect map, mask too small or threshold too high. Please try with a lower "
     "threshold ...",
     "at most one false-positive voxel is expected in the map (or mask) at this threshold; lower --threshold, "
     "raise --p or use a larger mask"},
    {"Orvalis>> Too many false positive voxels. Exiting plugin! Please try with a higher threshold ...",
     "more than 100 false-positive voxels are expected for each voxel above the threshold; raise --threshold or "
     "lower --p"},
    {"Orvalis> Warning. Too few entries in the table! Please use more iterations ...",
     "the correction table has fewer than 3 cluster sizes with alpha below 1; raise --iterations"},
    {"Orvalis> Mask not valid! Exiting plugin...", "the host could not load the mask"},
};

void warn(const std::string &message) { std::fprintf(stderr, "orvalis-run: warning: %s\n", message.c_str()); }

// Flushes stdout first, so output printed so far comes before the error when both streams go to
// the same place. Returns the status unchanged, so a caller can report and leave in one statement.
int fail(int status, const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "orvalis-run: error: %s\n", message.c_str());
  return status;
}

// A message that starts with an option's name blames the command line; any other, the input.
int statusFor(const std::string &message, int otherwise) {
  // A message shorter than two characters, even an empty one, compares as unequal and gives
  // `otherwise`.
  return message.compare(0, 2, "--") == 0 ? kExitUsage : otherwise;
}

// The steady clock keeps the figure right when the system time is changed during a run.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Any failure of stat counts as absent, including a dangling symbolic link or a parent folder that
// cannot be searched.
bool exists(const std::string &path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// For the root folder, "/" and "a" give "/a" rather than "//a". The check against replacing an
// input compares such strings, so the form matters.
std::string joined(const std::string &folder, const std::string &name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

// A requested folder is used as given, even if it exists. Otherwise the first free name is taken:
// orvalis-demo, then orvalis-demo-2, orvalis-demo-3 and so on, which leaves earlier demos alone.
std::string demoFolder(const std::string &requested) {
  if (!requested.empty()) return requested;
  std::string folder = kDemoFolder;
  for (int k = 2; exists(folder); k++) folder = std::string(kDemoFolder) + "-" + std::to_string(k);
  return folder;
}

// The rule is four characters longer than the text, for two spaces on each side: a text of 10
// characters gets a rule of 14.
void showMessageBox(const std::string &text) {
  std::string rule(text.size() + 4, '-');
  std::printf("+%s+\n|  %s  |\n+%s+\n", rule.c_str(), text.c_str(), rule.c_str());
}

// The current folder, restored when the plugin's run is over.
class FolderSwitch {
 public:
  // Holds the starting folder as an open descriptor, so the return works even if its path changes
  // meanwhile. Call it once per object, since a second call would overwrite the descriptor. If
  // chdir fails, the destructor still closes it.
  bool enter(const std::string &folder) {
    saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return saved_ >= 0 && ::chdir(folder.c_str()) == 0;
  }
  ~FolderSwitch() {
    if (saved_ >= 0) {
      if (::fchdir(saved_) != 0) warn("could not return to the starting folder");
      ::close(saved_);
    }
  }

 private:
  // Stays -1 until enter has opened the starting folder; the destructor then has nothing to
  // restore.
  int saved_ = -1;
};

// Tries the most specific source first: problems recorded with the answers, then a known early-end
// line in the log, then the host's first failure. Failing these, it quotes the last message seen.
std::string earlyEndMessage(const AnswerRecord &answers) {
  if (!answers.problems.empty()) {
    std::string text = answers.problems.front();
    for (std::size_t k = 1; k < answers.problems.size(); k++) text += "; " + answers.problems[k];
    return text;
  }
  std::vector<std::string> lines = standin::logLines();
  // The log is the outer loop, so the earliest matching line decides, whatever its place in
  // kEarlyEnds.
  for (const std::string &line : lines)
    for (const EarlyEnd &end : kEarlyEnds)
      if (line == end.line) return std::string("the analysis ended without a result: ") + end.advice;
  std::vector<std::string> boxes = standin::messageBoxes();
  std::vector<std::string> failures = standin::failures();
  if (!failures.empty()) return "the analysis ended without a result: " + failures.front();
  std::string last;
  // Empty lines and single spaces are passed over, as quoting them would tell the user nothing.
  for (const std::string &line : lines)
    if (line != " " && !line.empty()) last = line;
  // The last message box takes precedence over the last log line, unless it is this warning about
  // reliability, which does not explain a missing result.
  if (!boxes.empty() && boxes.back() != "Too few iterations. Alpha extrapolation may not be reliable!")
    last = boxes.back();
  return "the analysis ended without a result" + (last.empty() ? std::string() : " (last message: '" + last + "')");
}

}  // namespace

// Drops the folder and the image suffixes: "data/demo_tmap.nii.gz" gives "demo_tmap".
std::string mapStem(const std::string &mapPath) {
  std::size_t slash = mapPath.rfind('/');
  std::string name = slash == std::string::npos ? mapPath : mapPath.substr(slash + 1);
  auto strip = [&name](const char *suffix) {
    std::size_t n = std::strlen(suffix);
    // The strict comparison keeps a name that consists of the suffix alone: ".nii" stays ".nii".
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
      name.erase(name.size() - n);
      return true;
    }
    return false;
  };
  // The compression suffix has to go first, or ".nii" would not be at the end. After it at most
  // one image suffix is removed, so "a.img.nii" gives "a.img".
  strip(".gz");
  if (!strip(".nii")) {
    if (!strip(".hdr")) strip(".img");
  }
  // Stripping cannot empty the name, so the fallback serves a path that is empty or ends in a
  // slash.
  return name.empty() ? "map" : name;
}

// Takes the options by value because the demo fills in those left open. Options and inputs are
// checked before the output folder is made and the plugin is loaded, except that the demo must
// first write its own map. Each failure returns through fail with the exit status for its kind.
int runAnalysis(Options options) {
  const auto started = std::chrono::steady_clock::now();
  std::string error;

  if (options.demo) {
    options.outDir = demoFolder(options.outDir);
    if (!makeFolders(options.outDir, options.outDir, error)) return fail(kExitOutput, error);
    options.mapPath = joined(options.outDir, kDemoMapFile);
    if (!writeDemoMap(options.mapPath, error)) return fail(kExitOutput, error);
    // The default p is set only when neither a threshold nor a p was given, so it cannot compete
    // with the user's choice.
    if (!options.threshold && !options.p) options.p = kDemoP;
    if (!options.iterations) options.iterations = kDemoIterations;
    if (!options.fwhm) options.fwhm = kDemoNoiseFwhm;
    std::printf("orvalis-run: demo: a synthetic t map of %d x %d x %d voxels (df %d, noise FWHM %g voxels, planted "
                "blobs) in '%s'\n",
                kDemoEdge, kDemoEdge, kDemoEdge, kDemoDf, kDemoNoiseFwhm, options.mapPath.c_str());
  }

  // The map and what it holds.
  MapImage map;
  if (!readMap(options.mapPath, options.volume, map, error)) return fail(statusFor(error, kExitInput), error);
  for (const std::string &w : map.warnings) warn(w);
  if (map.nonFiniteCount > 0)
    warn("'" + map.path + "': " + std::to_string(map.nonFiniteCount) +
         " voxels are not finite numbers after scaling (scl_slope, scl_inter); they are taken as 0");
  StatisticChoice choice;
  std::vector<std::string> warnings;
  if (!chooseStatistic(options, map.path, map.intentCode, map.intentP1, map.intentP2, choice, warnings, error))
    return fail(statusFor(error, kExitInput), error);
  float threshold = 0;
  // Needs the statistic settled above, because the same p belongs to different thresholds for
  // different distributions.
  if (!chooseThreshold(options, choice, threshold, error)) return fail(kExitUsage, error);
  std::vector<unsigned char> mask;
  // An early check that the mask can be read and fits the map's dimensions. The bytes the run
  // works with are read again by prepareMask.
  if (!options.maskPath.empty() && !readMask(options.maskPath, map.dims, mask, error))
    return fail(kExitInput, "--mask: " + error);
  int resolution = 1;
  if (!chooseResolution(map, options.resolution, resolution, warnings, error))
    return fail(statusFor(error, kExitInput), error);
  // Held back until all choices have succeeded, so a failed choice reports its error without them.
  for (const std::string &w : warnings) warn(w);

  // Where the results go; never over an input.
  const std::string outFolder = absolutePath(options.outDir.empty() ? "." : options.outDir);
  std::string stem = mapStem(map.path);
  // Keeps the results of different volumes of one file apart: volume 3 of "a.nii" gives the stem
  // "a_vol3".
  if (map.volumeCount > 1) stem += "_vol" + std::to_string(map.volume);
  // The corrected map keeps the input's compression: "a.nii.gz" leads to "a_corrected.nii.gz".
  const std::string correctedName = stem + kCorrectedSuffix + (map.compressed ? ".nii.gz" : ".nii");
  const std::string reportName = stem + kReportSuffix;
  const std::string plotName = stem + kPlotSuffix;
  const std::vector<std::string> resultNames = {correctedName, reportName, plotName, kTableFile, kMapSetFile};
  {
    // Both sides of the comparison below are absolute paths, so different spellings of one folder
    // still match.
    std::vector<std::string> inputs = {absolutePath(map.path)};
    if (!options.maskPath.empty()) inputs.push_back(absolutePath(options.maskPath));
    // Runs before any folder is made, so a refused run leaves the output location as it was. All
    // five names are tried, including the plugin's two.
    for (const std::string &name : resultNames)
      for (const std::string &input : inputs)
        if (joined(outFolder, name) == input)
          return fail(kExitUsage, "--out '" + outFolder + "': the result '" + name +
                                      "' would replace the input of that name; choose another output folder");
  }
  // The absolute folder is the one created; the second argument is the user's own spelling, for
  // the messages.
  if (!makeFolders(outFolder, options.outDir.empty() ? "." : options.outDir, error)) return fail(kExitOutput, error);
  // From here on, an early return removes the working folder through this object's destructor.
  Staging staging;
  if (!staging.create(outFolder, error)) return fail(kExitOutput, error);

  LoadedPlugin loaded;
  const std::string pluginPath = pluginPathFor(options.pluginPath);
  if (!loaded.load(pluginPath, error)) return fail(kExitRun, error);

  std::printf("orvalis-run: map '%s': %d x %d x %d voxels of %g x %g x %g mm%s, %s\n", map.path.c_str(), map.dims[0],
              map.dims[1], map.dims[2], map.voxelMm[0], map.voxelMm[1], map.voxelMm[2],
              map.volumeCount > 1 ? (", volume " + std::to_string(map.volume)).c_str() : "", choice.describe().c_str());
  std::printf("orvalis-run: voxel-level threshold %s > %g (p %g, %s)\n", statisticName(choice.type), threshold,
              voxelP(choice, threshold), choice.type == Statistic::F ? "upper tail" : "two-sided");
  std::printf("orvalis-run: host frame: VMR %d cubed, map voxels of %d VMR voxels\n", kVmrEdge, resolution);
  std::printf("orvalis-run: plugin '%s'\n", pluginPath.c_str());
  // Puts these lines out before the progress display starts writing to stderr.
  std::fflush(stdout);

  // The stand-in host, laid out as the desktop host would hold the map.
  layOutWorkspace(map.dims, resolution, choice, threshold, map.values);
  Progress progress(stderr, progressStyleFor(stderr, options.quiet));
  // Log lines go to stdout and progress to stderr. Only when both are terminals can they disturb
  // each other on screen, so only then is progress suspended around a log line.
  const bool sharedTerminal = ::isatty(::fileno(stdout)) && ::isatty(::fileno(stderr));
  AnswerRecord answers;
  std::vector<unsigned char> maskUsed;
  // Taken before the working folder changes, so that a relative mask path still means the folder
  // the user started in.
  const std::string startFolder = absolutePath(".");
  // Reads a mask, checks it against the map's dimensions and writes it in the host's format into
  // the staging folder, returning that path in hostPath. On failure it returns false with the
  // reason in maskError.
  MaskPreparer prepareMask = [&](const std::string &userPath, std::string &hostPath, std::string &maskError) {
    std::string path = !userPath.empty() && userPath[0] == '/' ? userPath : joined(startFolder, userPath);
    std::vector<unsigned char> bytes;
    if (!readMask(path, map.dims, bytes, maskError)) return false;
    hostPath = staging.pathOf(kMaskHostFile);
    if (!standin::writeMaskFile(hostPath, map.dims[0], map.dims[1], map.dims[2], bytes)) {
      maskError = "'" + hostPath + "': the host's mask file cannot be written";
      return false;
    }
    // Kept only after the host's file was written, so the later correction uses the same mask the
    // plugin was given.
    maskUsed = std::move(bytes);
    return true;
  };
  AnswerPlan plan;
  plan.fwhm = options.fwhm;
  // Made absolute because the run takes place in the staging folder, where a relative path would
  // point elsewhere.
  plan.maskPath = options.maskPath.empty() ? "" : absolutePath(options.maskPath);
  plan.iterations = options.iterations;
  plan.alpha = options.alpha;
  plan.interactive = options.interactive;
  Terminal terminal;
  terminal.echo = options.interactive ? nullptr : stdout;
  standin::setResponder(makeResponder(plan, answers, prepareMask, terminal));
  // Captures locals by reference, progress and answers among them, so it must be released before
  // this function returns.
  standin::setEventSink([&](const standin::Event &event) {
    switch (event.kind) {
      case standin::EventKind::LogText: {
        if (sharedTerminal) progress.suspend();
        std::printf("%s\n", event.text.c_str());
        std::fflush(stdout);
        // The total comes from the recorded answers; 0 stands in when no iteration count was
        // recorded.
        if (event.text == kSimulationStartLine) progress.start(answers.iterations.value_or(0));
        int iteration = iterationOfLogLine(event.text);
        if (iteration > 0) progress.update(iteration);
        if (sharedTerminal) progress.resume();
        break;
      }
      case standin::EventKind::MessageBox:
        progress.suspend();
        showMessageBox(event.text);
        std::fflush(stdout);
        progress.resume();
        break;
      case standin::EventKind::Unsupported:
        warn("the plugin called the host function " + event.text + ", which the stand-in host does not provide");
        break;
      default:
        break;
    }
  });

  bool completed = false;
  {
    // The responder and the sink refer to this frame: the host lets go of them on every way out.
    struct HostCallbacksRelease {
      ~HostCallbacksRelease() {
        standin::setEventSink({});
        standin::setResponder({});
      }
    } releaseCallbacks;
    // Declared after releaseCallbacks and so destroyed before it: the starting folder is restored
    // first, then the callbacks go. While it lasts, files the plugin names without a folder land
    // in staging.
    FolderSwitch inStaging;
    if (!inStaging.enter(staging.folder())) return fail(kExitOutput, "cannot work in '" + staging.folder() + "'");
    HelmaraPluginInterface *plugin = loaded.plugin();
    if (!plugin->initPlugin()) {
      progress.finish();
      return fail(kExitRun, "the plugin refused the host (initPlugin failed)");
    }
    // The plugin reads its simulation mode at the start of each run.
    setenv(kSimulationModeVariable, options.simulation.c_str(), 1);
    // Gives no result here; success is worked out below from what the plugin left in the host.
    plugin->execute();
    progress.finish();
  }
  const NRVMPParameters &record = standin::workspace().maps.front().params;
  for (const std::string &line : standin::logLines())
    if (line == kCompletedLine) completed = true;
  // Both signs are required: the completion line in the log and the flag set in the map's record.
  // Either alone counts as an early end.
  completed = completed && record.ClusterSizeThresholdFlag == 1;
  if (!completed) return fail(kExitRun, earlyEndMessage(answers));
  if (!exists(staging.pathOf(kMapSetFile)) || !exists(staging.pathOf(kTableFile)))
    return fail(kExitOutput, "the plugin's files '" + std::string(kTableFile) + "' and '" + kMapSetFile +
                                 "' were not both written");

  // The runner's own results.
  const int minClusterSize = record.ClusterSizeThreshold;
  // The default applies when no alpha was recorded with the answers.
  const float maxAlpha = answers.alpha.value_or(static_cast<float>(kDefaultAlpha));
  // The recorded answers, not the command line, decide whether a mask applies; an empty vector is
  // passed for none.
  CorrectedMap corrected = correctMap(map, threshold, minClusterSize, answers.maskUsed ? maskUsed : std::vector<unsigned char>{});
  std::vector<TableEntry> table;
  // Must be read before publish, which moves the table out of staging.
  if (!readCorrectionTable(staging.pathOf(kTableFile), table))
    return fail(kExitOutput, "'" + std::string(kTableFile) + "': the plugin's correction table cannot be read");
  if (!writeCorrectedMap(staging.pathOf(correctedName), map, corrected.values, choice, minClusterSize, error))
    return fail(kExitOutput, error);
  // The message names the final path, since the staging path means nothing to the user and is soon
  // gone.
  if (!writeClusterReport(staging.pathOf(reportName), corrected.rows))
    return fail(kExitOutput, "'" + joined(outFolder, reportName) + "': cannot be written");
  if (!writeCorrectionPlot(staging.pathOf(plotName), table, maxAlpha, minClusterSize))
    return fail(kExitOutput, "'" + joined(outFolder, plotName) + "': cannot be written");
  if (!staging.publish(resultNames, outFolder, error)) return fail(kExitOutput, error);
  // Clears what publish did not move, such as the host's mask file.
  staging.remove();

  // Summary.
  const double voxelVolume = map.voxelMm[0] * map.voxelMm[1] * map.voxelMm[2];
  std::printf("\norvalis-run: done in %.1f s\n", secondsSince(started));
  // The volume is voxels times voxel size: 20 voxels of 3 x 3 x 3 mm make 540 mm3.
  std::printf("  minimum cluster size  %d voxels (%g mm3), maximum alpha %g, %d iterations, FWHM %g voxels%s\n",
              minClusterSize, minClusterSize * voxelVolume, maxAlpha, answers.iterations.value_or(0),
              answers.fwhm.value_or(0.0f), answers.maskUsed ? ", masked" : "");
  std::printf("  simulation            %s\n", options.simulation == "exact"
                                                   ? "exact (direct summation, the desktop method)"
                                                   : "fast (counter-based noise, separable smoothing)");
  std::printf("  surviving clusters    %zu of %d above %s > %g\n", corrected.rows.size(), corrected.clusterCount,
              statisticName(choice.type), threshold);
  for (std::size_t k = 0; k < corrected.rows.size() && k < static_cast<std::size_t>(kSummaryClusters); k++) {
    const ClusterRow &r = corrected.rows[k];
    std::printf("    cluster %d: %d voxels, peak %.2f at voxel (%d, %d, %d), (%.1f, %.1f, %.1f) mm\n", r.number, r.size,
                static_cast<double>(r.peak), r.peakVoxel[0], r.peakVoxel[1], r.peakVoxel[2], r.peakMm[0], r.peakMm[1],
                r.peakMm[2]);
  }
  // With 14 rows, 10 are listed and "4 more" is printed. The test also keeps the unsigned
  // subtraction from wrapping when there are fewer than 10.
  if (corrected.rows.size() > static_cast<std::size_t>(kSummaryClusters))
    std::printf("    ... %zu more in the cluster report\n", corrected.rows.size() - kSummaryClusters);
  std::printf("  corrected map         %s\n", joined(outFolder, correctedName).c_str());
  std::printf("  cluster report        %s\n", joined(outFolder, reportName).c_str());
  std::printf("  correction plot       %s\n", joined(outFolder, plotName).c_str());
  std::printf("  correction table      %s\n", joined(outFolder, kTableFile).c_str());
  std::printf("  host map set          %s\n", joined(outFolder, kMapSetFile).c_str());
  std::fflush(stdout);
  return kExitSuccess;
}

}  // namespace runner
