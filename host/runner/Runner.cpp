#include "Runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "Clusters.h"
#include "Demo.h"
#include "Dialogs.h"
#include "HelmaraPluginInterface.h"
#include "HostLayout.h"
#include "NiftiIntake.h"
#include "Outputs.h"
#include "PluginDialogue.h"
#include "PluginLoader.h"
#include "Progress.h"
#include "RunFailure.h"
#include "StandInHost.h"
#include "Staging.h"
#include "StatisticChoice.h"

namespace runner {

const char kCorrectedSuffix[] = "_corrected";
const char kReportSuffix[] = "_clusters.tsv";
const char kPlotSuffix[] = "_correction.svg";
const char kDemoFolder[] = "orvalis-demo";
const char kDemoMapFile[] = "demo_tmap.nii.gz";

namespace {

using dialogue::kCompletedLine;
using dialogue::kSimulationStartLine;
const char kMaskHostFile[] = "mask.msk";
constexpr int kSummaryClusters = 10;  // clusters listed in the summary; the report has them all

// The plugin's lines that end a run early, with what the user can do about it.
struct EarlyEnd {
  const char *line;
  const char *advice;
};
const EarlyEnd kEarlyEnds[] = {
    {dialogue::kNoClustersLine, "no voxel of the map lies above the threshold; lower --threshold or raise --p"},
    {dialogue::kTooFewFalsePositivesLine,
     "at most one false-positive voxel is expected in the map (or mask) at this threshold; lower --threshold, "
     "raise --p or use a larger mask"},
    {dialogue::kTooManyFalsePositivesLine,
     "more than 100 false-positive voxels are expected for each voxel above the threshold; raise --threshold or "
     "lower --p"},
    {dialogue::kTooFewEntriesLine,
     "the correction table has fewer than 3 cluster sizes with alpha below 1; raise --iterations"},
    {dialogue::kMaskNotValidLine, "the host could not load the mask"},
};

void warn(const std::string &message) { std::fprintf(stderr, "orvalis-run: warning: %s\n", message.c_str()); }

int fail(const RunFailure &failure) {
  std::fflush(stdout);
  std::fprintf(stderr, "orvalis-run: error: %s\n", failure.message.c_str());
  return failure.status;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool exists(const std::string &path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string joined(const std::string &folder, const std::string &name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

std::string demoFolder(const std::string &requested) {
  if (!requested.empty()) return requested;
  std::string folder = kDemoFolder;
  for (int k = 2; exists(folder); k++) folder = std::string(kDemoFolder) + "-" + std::to_string(k);
  return folder;
}

void showMessageBox(const std::string &text) {
  std::string rule(text.size() + 4, '-');
  std::printf("+%s+\n|  %s  |\n+%s+\n", rule.c_str(), text.c_str(), rule.c_str());
}

// The current folder, restored when the plugin's run is over.
class FolderSwitch {
 public:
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
  int saved_ = -1;
};

std::string earlyEndMessage(const AnswerRecord &answers) {
  if (!answers.problems.empty()) {
    std::string text = answers.problems.front();
    for (std::size_t k = 1; k < answers.problems.size(); k++) text += "; " + answers.problems[k];
    return text;
  }
  std::vector<std::string> lines = standin::logLines();
  for (const std::string &line : lines)
    for (const EarlyEnd &end : kEarlyEnds)
      if (line == end.line) return std::string("the analysis ended without a result: ") + end.advice;
  std::vector<std::string> boxes = standin::messageBoxes();
  std::vector<std::string> failures = standin::failures();
  if (!failures.empty()) return "the analysis ended without a result: " + failures.front();
  std::string last;
  for (const std::string &line : lines)
    if (line != " " && !line.empty()) last = line;
  if (!boxes.empty() && boxes.back() != dialogue::kTooFewIterationsBox)
    last = boxes.back();
  return "the analysis ended without a result" + (last.empty() ? std::string() : " (last message: '" + last + "')");
}

}  // namespace

std::string mapStem(const std::string &mapPath) {
  std::size_t slash = mapPath.rfind('/');
  std::string name = slash == std::string::npos ? mapPath : mapPath.substr(slash + 1);
  auto strip = [&name](const char *suffix) {
    std::size_t n = std::strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
      name.erase(name.size() - n);
      return true;
    }
    return false;
  };
  strip(".gz");
  if (!strip(".nii")) {
    if (!strip(".hdr")) strip(".img");
  }
  return name.empty() ? "map" : name;
}

namespace {

// One run, step by step. A step that cannot go on throws the failure; whatever the run holds
// (the staging folder, the loaded plugin, the host's callbacks) is let go of on the way out.
class AnalysisRun {
 public:
  explicit AnalysisRun(Options options) : options_(std::move(options)) {}

  void makeDemoMap();
  void readMapAndStatistic();
  void loadPlugin();
  void chooseThresholdMaskAndFrame();
  void prepareOutputs();
  void announce() const;
  void layOutHost();
  void runPlugin();
  void checkCompletion() const;
  void writeResults();
  void printSummary(double seconds) const;

 private:
  std::string resultPath(const std::string &name) const { return joined(outFolder_, name); }
  bool prepareMask(const std::string &userPath, std::string &hostPath, std::string &maskError);
  void showEvent(const standin::Event &event);

  Options options_;
  // The map and what it holds.
  MapImage map_;
  StatisticChoice choice_;
  std::vector<std::string> warnings_;  // shown once the inputs are all read
  float threshold_ = 0;
  std::vector<unsigned char> mask_;
  int resolution_ = 1;
  // Where the results go.
  std::string outFolder_;
  std::string correctedName_, reportName_, plotName_;
  std::vector<std::string> resultNames_;
  Staging staging_;
  // The plugin and its dialogue with the host.
  LoadedPlugin loaded_;
  std::string pluginPath_;
  std::optional<Progress> progress_;
  bool sharedTerminal_ = false;
  AnswerRecord answers_;
  std::vector<unsigned char> maskUsed_;
  std::string startFolder_;
  // What the plugin found.
  int minClusterSize_ = 0;
  float maxAlpha_ = 0;
  CorrectedMap corrected_;
};

void AnalysisRun::makeDemoMap() {
  std::string error;
  options_.outDir = demoFolder(options_.outDir);
  if (!makeFolders(options_.outDir, options_.outDir, error)) throw RunFailure::output(error);
  options_.mapPath = joined(options_.outDir, kDemoMapFile);
  if (!writeDemoMap(options_.mapPath, error)) throw RunFailure::output(error);
  if (!options_.threshold && !options_.p) options_.p = kDemoP;
  if (!options_.iterations) options_.iterations = kDemoIterations;
  if (!options_.fwhm) options_.fwhm = kDemoNoiseFwhm;
  std::printf("orvalis-run: demo: a synthetic t map of %d x %d x %d voxels (df %d, noise FWHM %g voxels, planted "
              "blobs) in '%s'\n",
              kDemoEdge, kDemoEdge, kDemoEdge, kDemoDf, kDemoNoiseFwhm, options_.mapPath.c_str());
}

// The map and the statistic it holds; the map's own warnings at once.
void AnalysisRun::readMapAndStatistic() {
  RunFailure failure;
  if (!readMap(options_.mapPath, options_.volume, map_, failure)) throw failure;
  for (const std::string &w : map_.warnings) warn(w);
  if (map_.nonFiniteCount > 0)
    warn("'" + map_.path + "': " + std::to_string(map_.nonFiniteCount) +
         " voxels are not finite numbers after scaling (scl_slope, scl_inter); they are taken as 0");
  if (!chooseStatistic(options_, map_.path, map_.intentCode, map_.intentP1, map_.intentP2, choice_, warnings_,
                       failure))
    throw failure;
}

// The plugin library, before the threshold: a --p becomes a threshold through the loaded
// plugin's own conversions, the ones that give the run's voxel p.
void AnalysisRun::loadPlugin() {
  std::string error;
  pluginPath_ = pluginPathFor(options_.pluginPath);
  if (!loaded_.load(pluginPath_, error)) throw RunFailure::run(error);
}

// The threshold, the mask and the host resolution; then the warnings of them all.
void AnalysisRun::chooseThresholdMaskAndFrame() {
  RunFailure failure;
  std::string error;
  if (!chooseThreshold(options_, choice_, threshold_, error, loaded_.conversions())) throw RunFailure::usage(error);
  if (!options_.maskPath.empty() && !readMask(options_.maskPath, map_.dims, mask_, error))
    throw RunFailure::input("--mask: " + error);
  if (!chooseResolution(map_, options_.resolution, resolution_, warnings_, failure)) throw failure;
  for (const std::string &w : warnings_) warn(w);
}

// The result names, never over an input; the output folder and the staging folder inside it.
void AnalysisRun::prepareOutputs() {
  outFolder_ = absolutePath(options_.outDir.empty() ? "." : options_.outDir);
  std::string stem = mapStem(map_.path);
  if (map_.volumeCount > 1) stem += "_vol" + std::to_string(map_.volume);
  correctedName_ = stem + kCorrectedSuffix + (map_.compressed ? ".nii.gz" : ".nii");
  reportName_ = stem + kReportSuffix;
  plotName_ = stem + kPlotSuffix;
  resultNames_ = {correctedName_, reportName_, plotName_, kTableFile, kMapSetFile};
  std::vector<std::string> inputs = {absolutePath(map_.path)};
  if (!options_.maskPath.empty()) inputs.push_back(absolutePath(options_.maskPath));
  for (const std::string &name : resultNames_)
    for (const std::string &input : inputs)
      if (resultPath(name) == input)
        throw RunFailure::usage("--out '" + outFolder_ + "': the result '" + name +
                                "' would replace the input of that name; choose another output folder");
  std::string error;
  if (!makeFolders(outFolder_, options_.outDir.empty() ? "." : options_.outDir, error))
    throw RunFailure::output(error);
  if (!staging_.create(outFolder_, error)) throw RunFailure::output(error);
}

void AnalysisRun::announce() const {
  std::printf("orvalis-run: map '%s': %d x %d x %d voxels of %g x %g x %g mm%s, %s\n", map_.path.c_str(),
              map_.dims[0], map_.dims[1], map_.dims[2], map_.voxelMm[0], map_.voxelMm[1], map_.voxelMm[2],
              map_.volumeCount > 1 ? (", volume " + std::to_string(map_.volume)).c_str() : "",
              choice_.describe().c_str());
  std::printf("orvalis-run: voxel-level threshold %s > %g (p %g, %s)\n", statisticName(choice_.type), threshold_,
              voxelP(choice_, threshold_, loaded_.conversions()),
              choice_.type == Statistic::F ? "upper tail" : "two-sided");
  std::printf("orvalis-run: host frame: %d cubed anatomical frame, map voxels of %d frame voxels\n", kVmrEdge,
              resolution_);
  std::printf("orvalis-run: plugin '%s'\n", pluginPath_.c_str());
  std::fflush(stdout);
}

// The stand-in host, laid out as the desktop host would hold the map, with the progress display.
void AnalysisRun::layOutHost() {
  layOutWorkspace(map_.dims, resolution_, choice_, threshold_, map_.values);
  progress_.emplace(stderr, progressStyleFor(stderr, options_.quiet));
  sharedTerminal_ = ::isatty(::fileno(stdout)) && ::isatty(::fileno(stderr));
  startFolder_ = absolutePath(".");
}

// The mask the user names at the mask dialog, read for this map and written in the host's format.
bool AnalysisRun::prepareMask(const std::string &userPath, std::string &hostPath, std::string &maskError) {
  std::string path = !userPath.empty() && userPath[0] == '/' ? userPath : joined(startFolder_, userPath);
  std::vector<unsigned char> bytes;
  if (!readMask(path, map_.dims, bytes, maskError)) return false;
  hostPath = staging_.pathOf(kMaskHostFile);
  if (!standin::writeMaskFile(hostPath, map_.dims[0], map_.dims[1], map_.dims[2], bytes)) {
    maskError = "'" + hostPath + "': the host's mask file cannot be written";
    return false;
  }
  maskUsed_ = std::move(bytes);
  return true;
}

// The plugin's log on standard output, its message boxes drawn, the progress kept up to date.
void AnalysisRun::showEvent(const standin::Event &event) {
  Progress &progress = *progress_;
  switch (event.kind) {
    case standin::EventKind::LogText: {
      if (sharedTerminal_) progress.suspend();
      std::printf("%s\n", event.text.c_str());
      std::fflush(stdout);
      if (event.text == kSimulationStartLine) progress.start(answers_.iterations.value_or(0));
      int iteration = iterationOfLogLine(event.text);
      if (iteration > 0) progress.update(iteration);
      if (sharedTerminal_) progress.resume();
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
}

// The plugin's run in the staging folder, its dialogs answered from the plan.
void AnalysisRun::runPlugin() {
  AnswerPlan plan;
  plan.fwhm = options_.fwhm;
  plan.maskPath = options_.maskPath.empty() ? "" : absolutePath(options_.maskPath);
  plan.iterations = options_.iterations;
  plan.alpha = options_.alpha;
  plan.interactive = options_.interactive;
  Terminal terminal;
  terminal.echo = options_.interactive ? nullptr : stdout;
  MaskPreparer prepare = [this](const std::string &userPath, std::string &hostPath, std::string &maskError) {
    return prepareMask(userPath, hostPath, maskError);
  };
  standin::setResponder(makeResponder(plan, answers_, prepare, terminal));
  standin::setEventSink([this](const standin::Event &event) { showEvent(event); });
  // The responder and the sink refer to this run: the host lets go of them on every way out.
  struct HostCallbacksRelease {
    ~HostCallbacksRelease() {
      standin::setEventSink({});
      standin::setResponder({});
    }
  } releaseCallbacks;
  FolderSwitch inStaging;
  if (!inStaging.enter(staging_.folder())) throw RunFailure::output("cannot work in '" + staging_.folder() + "'");
  HelmaraPluginInterface *plugin = loaded_.plugin();
  if (!plugin->initPlugin()) {
    progress_->finish();
    throw RunFailure::run("the plugin refused the host (initPlugin failed)");
  }
  plugin->execute();
  progress_->finish();
}

// A result needs the plugin's completion line, the minimum cluster size in the map's record and
// both of the plugin's files.
void AnalysisRun::checkCompletion() const {
  const NRVMPParameters &record = standin::workspace().maps.front().params;
  bool completed = false;
  for (const std::string &line : standin::logLines())
    if (line == kCompletedLine) completed = true;
  completed = completed && record.ClusterSizeThresholdFlag == 1;
  if (!completed) throw RunFailure::run(earlyEndMessage(answers_));
  if (!exists(staging_.pathOf(kMapSetFile)) || !exists(staging_.pathOf(kTableFile)))
    throw RunFailure::output("the plugin's files '" + std::string(kTableFile) + "' and '" + kMapSetFile +
                             "' were not both written");
}

// The runner's own results beside the plugin's, all published together.
void AnalysisRun::writeResults() {
  const NRVMPParameters &record = standin::workspace().maps.front().params;
  minClusterSize_ = record.ClusterSizeThreshold;
  maxAlpha_ = answers_.alpha.value_or(static_cast<float>(kDefaultAlpha));
  corrected_ = correctMap(map_, threshold_, minClusterSize_,
                          answers_.maskUsed ? maskUsed_ : std::vector<unsigned char>{});
  std::vector<TableEntry> table;
  if (!readCorrectionTable(staging_.pathOf(kTableFile), table))
    throw RunFailure::output("'" + std::string(kTableFile) + "': the plugin's correction table cannot be read");
  std::string error;
  if (!writeCorrectedMap(staging_.pathOf(correctedName_), map_, corrected_.values, choice_, minClusterSize_, error))
    throw RunFailure::output(error);
  if (!writeClusterReport(staging_.pathOf(reportName_), corrected_.rows))
    throw RunFailure::output("'" + resultPath(reportName_) + "': cannot be written");
  if (!writeCorrectionPlot(staging_.pathOf(plotName_), table, maxAlpha_, minClusterSize_))
    throw RunFailure::output("'" + resultPath(plotName_) + "': cannot be written");
  if (!staging_.publish(resultNames_, outFolder_, error)) throw RunFailure::output(error);
  staging_.remove();
}

void AnalysisRun::printSummary(double seconds) const {
  const double voxelVolume = map_.voxelMm[0] * map_.voxelMm[1] * map_.voxelMm[2];
  std::printf("\norvalis-run: done in %.1f s\n", seconds);
  std::printf("  minimum cluster size  %d voxels (%g mm3), maximum alpha %g, %d iterations, FWHM %g voxels%s\n",
              minClusterSize_, minClusterSize_ * voxelVolume, maxAlpha_, answers_.iterations.value_or(0),
              answers_.fwhm.value_or(0.0f), answers_.maskUsed ? ", masked" : "");
  std::printf("  surviving clusters    %zu of %d above %s > %g\n", corrected_.rows.size(), corrected_.clusterCount,
              statisticName(choice_.type), threshold_);
  for (std::size_t k = 0; k < corrected_.rows.size() && k < static_cast<std::size_t>(kSummaryClusters); k++) {
    const ClusterRow &r = corrected_.rows[k];
    std::printf("    cluster %d: %d voxels, peak %.2f at voxel (%d, %d, %d), (%.1f, %.1f, %.1f) mm\n", r.number, r.size,
                static_cast<double>(r.peak), r.peakVoxel[0], r.peakVoxel[1], r.peakVoxel[2], r.peakMm[0], r.peakMm[1],
                r.peakMm[2]);
  }
  if (corrected_.rows.size() > static_cast<std::size_t>(kSummaryClusters))
    std::printf("    ... %zu more in the cluster report\n", corrected_.rows.size() - kSummaryClusters);
  std::printf("  corrected map         %s\n", resultPath(correctedName_).c_str());
  std::printf("  cluster report        %s\n", resultPath(reportName_).c_str());
  std::printf("  correction plot       %s\n", resultPath(plotName_).c_str());
  std::printf("  correction table      %s\n", resultPath(kTableFile).c_str());
  std::printf("  host map set          %s\n", resultPath(kMapSetFile).c_str());
  std::fflush(stdout);
}

}  // namespace

int runAnalysis(Options options) {
  const auto started = std::chrono::steady_clock::now();
  const bool demo = options.demo;
  AnalysisRun run(std::move(options));
  try {
    if (demo) run.makeDemoMap();
    run.readMapAndStatistic();
    run.loadPlugin();
    run.chooseThresholdMaskAndFrame();
    run.prepareOutputs();
    run.announce();
    run.layOutHost();
    run.runPlugin();
    run.checkCompletion();
    run.writeResults();
    run.printSummary(secondsSince(started));
    return kExitSuccess;
  } catch (const RunFailure &failure) {
    return fail(failure);
  }
}

}  // namespace runner
