#include "Runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "AnalysisRegion.h"
#include "ClusterAlpha.h"
#include "MapClusters.h"
#include "Demo.h"
#include "EngineNull.h"
#include "EngineQuestions.h"
#include "MemorySize.h"
#include "PermutationBlocks.h"
#include "PermutationNull.h"
#include "StreamedNull.h"
#include "ResidualSeries.h"
#include "Dialogs.h"
#include "HelmaraPluginInterface.h"
#include "HostLayout.h"
#include "NiftiIntake.h"
#include "NormalDistribution.h"
#include "Outputs.h"
#include "PluginDialogue.h"
#include "PluginEnvironment.h"
#include "PluginLoader.h"
#include "Progress.h"
#include "ReportFromRecord.h"
#include "ReportPage.h"
#include "RunFailure.h"
#include "SmoothnessChoice.h"
#include "RunRecord.h"
#include "SliceExtraction.h"
#include "StandInHost.h"
#include "Staging.h"
#include "EnvironmentValues.h"
#include "OutputNames.h"
#include "StatisticChoice.h"
#include "TailClusters.h"
#include "Underlay.h"

namespace runner {

const char kCorrectedSuffix[] = "_corrected";
const char kReportSuffix[] = "_clusters.tsv";
const char kPlotSuffix[] = "_correction.svg";
const char kLabelsSuffix[] = "_cluster_labels";
const char kTableSuffix[] = "_correction_table.tsv";
const char kRecordSuffix[] = "_run.json";
const char kPageSuffix[] = "_report.html";
const char kGroupMapSuffix[] = "_group_t";
const char kVoxelPSuffix[] = "_voxel_fwe_p";
const char kTfceSuffix[] = "_tfce";
const char kTfcePSuffix[] = "_tfce_fwe_p";
const char kDemoFolder[] = "orvalis-demo";
const char kDemoMapFile[] = "demo_tmap.nii.gz";

namespace {

using dialogue::kCompletedLine;
using dialogue::kSimulationStartLine;
const char kMaskHostFile[] = "mask.msk";
const char kRegionHostFile[] = "region.msk";
// The plugin's environment: the noise stream's start, its smoothing workers and its mode.
constexpr const char *const kSeedVariable = plugin_environment::kSeed;
constexpr const char *const kThreadsVariable = plugin_environment::kThreads;
constexpr const char *const kSimulationModeVariable = plugin_environment::kSimulationMode;
constexpr int kSummaryClusters = 10;
constexpr int kFewestSubjects = 3;  // sign flips of fewer maps cannot reach any useful alpha
constexpr std::size_t kResidualAutocorrelationBytesPerVoxel = 25;  // ResidualAutocorrelation's passes
constexpr int kIntentPValue = 22;  // NIFTI_INTENT_PVAL  // clusters listed in the summary; the report has them all

// The plugin's lines that end a run early, with what the user can do about it.
struct EarlyEnd {
  const char *line;
  const char *advice;
};
using dialogue::kTooFewEntriesLine;
constexpr int kFewestTableSizes = 3;  // sizes with alpha below 1 the plugin's fit needs
const EarlyEnd kEarlyEnds[] = {
    // Nothing above the threshold is an answer, not a fault of the threshold: the engine gives it.
    {dialogue::kNoClustersLine,
     "no voxel of the map lies above the threshold, so no cluster survives; the desktop method stops here without "
     "a correction table, --method engine (the default) reports the result with its table and minimum size"},
    {dialogue::kTooFewFalsePositivesLine,
     "at most one false-positive voxel is expected in the map (or mask) at this threshold; lower --threshold, "
     "raise --p or use a larger mask"},
    {dialogue::kTooManyFalsePositivesLine,
     "more than 100 false-positive voxels are expected for each voxel above the threshold; raise --threshold or "
     "lower --p"},
    {dialogue::kTooFewEntriesLine, "the correction table has fewer than 3 cluster sizes with alpha below 1"},
    {dialogue::kMaskNotValidLine, "the host could not load the mask"},
};

void printWarning(const std::string &message) { std::fprintf(stderr, "orvalis-run: warning: %s\n", message.c_str()); }

std::string localTime() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[64] = "";
  if (::localtime_r(&now, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
  return text;
}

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

void showMessageBox(std::FILE *out, const std::string &text) {
  std::string rule(text.size() + 4, '-');
  std::fprintf(out, "+%s+\n|  %s  |\n+%s+\n", rule.c_str(), text.c_str(), rule.c_str());
}

// The shortest decimal text that reads back as the same float.
std::string numberText(float value) {
  char text[40];
  for (int digits = 6; digits <= 9; digits++) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  return text;
}

std::string doubleText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  for (int digits = 1; digits <= 17; digits++) {
    char shorter[40];
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

// The log file given with --log, closed at the end of the run.
struct LogFile {
  std::FILE *file = nullptr;
  ~LogFile() {
    if (file != nullptr) std::fclose(file);
  }
};

// The current folder, restored when the plugin's run is over.
class FolderSwitch {
 public:
  bool enter(const std::string &folder) {
    saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return saved_ >= 0 && ::chdir(folder.c_str()) == 0;
  }
  ~FolderSwitch() {
    if (saved_ >= 0) {
      if (::fchdir(saved_) != 0) printWarning("could not return to the starting folder");
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

// The table too short for the fit, in the user's terms: what was simulated, and what can help.
// More iterations help only while the run is short of the default; otherwise the simulated noise
// is too rough (or the threshold too strict) to make clusters of many sizes.
std::string tooFewEntriesMessage(const AnswerRecord &answers, const std::string &tablePath) {
  std::vector<TableEntry> table;
  readCorrectionTable(tablePath, table);
  int largest = 0, belowOne = 0;
  for (const TableEntry &e : table) {
    largest = std::max(largest, e.size);
    if (static_cast<float>(e.alpha) < 1.0f) belowOne++;
  }
  const int iterations = answers.iterations.value_or(0);
  const double fwhm = answers.fwhm.value_or(0.0f);
  char text[1024];
  std::snprintf(text, sizeof text,
                "the analysis ended without a result: the correction table needs at least %d cluster sizes with "
                "alpha below 1 and has %d; in %d simulated noise fields at FWHM %g voxels the largest cluster had %d "
                "voxels. ",
                kFewestTableSizes, belowOne, iterations, fwhm, largest);
  std::string message = text;
  if (iterations < kDefaultIterations) {
    message += "More fields sample larger clusters: raise --iterations (" + std::to_string(kDefaultIterations) +
               " or more, up to " + std::to_string(kIterationsMax) + ")";
  } else {
    std::snprintf(text, sizeof text,
                  "More iterations will not change this: at this smoothness and threshold the noise makes only small "
                  "clusters. If the map is smoother than FWHM %g voxels, give its smoothness with --fwhm F or "
                  "--residuals FILE; otherwise a less strict voxel threshold (a larger --p or a lower --threshold) "
                  "makes larger clusters",
                  fwhm);
    message += text;
  }
  return message;
}

std::string earlyEndMessage(const AnswerRecord &answers, const std::string &tablePath) {
  if (!answers.problems.empty()) {
    std::string text = answers.problems.front();
    for (std::size_t k = 1; k < answers.problems.size(); k++) text += "; " + answers.problems[k];
    return text;
  }
  std::vector<std::string> lines = standin::logLines();
  for (const std::string &line : lines)
    for (const EarlyEnd &end : kEarlyEnds)
      if (line == end.line) {
        if (line == kTooFewEntriesLine) return tooFewEntriesMessage(answers, tablePath);
        return std::string("the analysis ended without a result: ") + end.advice;
      }
  std::vector<std::string> boxes = standin::messageBoxes();
  std::vector<std::string> failures = standin::failures();
  if (!failures.empty()) return "the analysis ended without a result: " + failures.front();
  std::string last;
  for (const std::string &line : lines)
    if (line != " " && !line.empty()) last = line;
  if (!boxes.empty() && boxes.back() != dialogue::kTooFewIterationsBox) last = boxes.back();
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
  explicit AnalysisRun(Options options) : options_(std::move(options)), permutes_(permutes(options_)) {}
  bool permutation() const { return permutes_; }

  void makeDemoMap();
  void readMapAndStatistic();
  void readSubjects();
  void chooseNull();
  void runPermutation();
  // --permutation-block: the run ends once its block's partial null is written.
  bool blockOnly() const { return options_.permutationBlock.has_value(); }
  void printBlockSummary(double seconds) const;
  void takeMerged(std::shared_ptr<const MergedNull> merged) { merged_ = std::move(merged); }
  void chooseSeedAndThreads();
  void loadPlugin();
  void chooseThresholdMaskAndFrame();
  void prepareOutputs();
  void announce() const;
  void estimateSmoothness();
  void layOutHost();
  void runPlugin();
  void checkCompletion();
  void takePluginResults();
  void runEngine();
  void writeResults();
  void printSummary(double seconds);
  void abandon();
  int exitStatus() const { return alphaNotReached_ ? kExitAlphaNotReached : kExitSuccess; }

 private:
  std::string resultPath(const std::string &name) const { return joined(outFolder_, name); }
  bool prepareMask(const std::string &userPath, std::string &hostPath, std::string &maskError);
  void warn(const std::string &message);
  bool engine() const { return !runsPlugin(options_.method); }
  // The engine asks one tail's question of one tail alone: a one-sided p, a one-sided table.
  bool oneSided() const { return engine() && choice_.type != Statistic::F && options_.tail != Tail::Both; }
  const char *pSidedName() const {
    return choice_.type == Statistic::F ? "upper tail" : oneSided() ? "one-sided" : "two-sided";
  }
  double runVoxelP() const;
  double memoryBound();
  engine::NullMaxima nullRows(const PermutationQuestion &question);
  nlohmann::json nullAnalysis(const PermutationQuestion &question, long rows, bool exhaustive) const;
  std::string fwhmText() const;
  void askEngineQuestions();
  void fitNoiseModel();
  void openLog();
  void showEvent(const standin::Event &event);
  void chooseRegion();
  void keepHostFiles();
  void writeResultsPage();
  RunRecord record() const;

  Options options_;
  // The map and what it holds.
  MapImage map_;
  StatisticChoice choice_;
  std::vector<std::string> warnings_;  // shown once the inputs are all read
  float threshold_ = 0;
  std::vector<unsigned char> mask_;
  MapImage underlay_;  // --underlay, on the map's grid
  int resolution_ = 1;
  Tail tail_ = Tail::Both;
  // The analysis region without a mask: the map's finite non-zero voxels, or the whole box.
  std::vector<unsigned char> region_;
  long regionVoxels_ = 0;
  SmoothnessFacts smoothness_;
  long seed_ = 1;
  int threads_ = 0;
  // Where the results go.
  std::string outFolder_;
  std::string stem_;
  std::string correctedName_, labelsName_, reportName_, tableName_, plotName_, recordName_, pageName_;
  std::string hostTableName_, hostMapSetName_;
  std::vector<std::string> resultNames_;
  std::vector<std::string> createdFolders_;  // made by this run, removed again when it fails
  OutputLock lock_;
  LogFile log_;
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
  std::optional<double> alphaNotReached_;  // no size reached the maximum alpha: the minimum size's own alpha
  std::vector<TableEntry> table_;
  ClusterSet clusters_;
  // What the run used, whichever method made it.
  int iterations_ = 0;
  double fwhmAxis_[3] = {0, 0, 0};        // the smoothness simulated, per axis in map voxels
  std::vector<std::string> runWarnings_;  // every warning of the run, for the page and the record
  std::string maskTypedPath_;             // a mask named at the mask dialog's terminal prompt
  EngineNullAnswer engineNull_;
  std::optional<engine::MixedFit> mixedFit_;  // the long-tailed model fitted for the simulation
  // The permutation null: the subjects' maps or the residuals, and what it found.
  bool permutes_ = false;
  GroupMaps group_;
  StreamedSeries streamed_;  // the maps on disk, when they do not fit the memory bound
  std::optional<double> memoryBytes_;
  std::shared_ptr<const MergedNull> merged_;  // --merge: the blocks' rows
  std::string partPath_;                      // --permutation-block: the partial null written
  std::uint64_t blockFirst_ = 0;
  long blockRows_ = 0;
  PermutationAnswer permutation_;
  std::vector<float> voxelP_;
  std::string groupMapName_, voxelPName_, tfceName_, tfcePName_;
  std::vector<float> tfceP_;
  std::string plotSvg_;  // the correction plot, for its file and the page
  RunRecord record_;     // built once, for the record file and the page
};

void AnalysisRun::warn(const std::string &message) {
  printWarning(message);
  runWarnings_.push_back(message);
}

// The voxel p of the threshold: the loaded plugin's conversions for the desktop methods; the
// toolkit's for the engine, a z map's through the normal distribution itself.
double AnalysisRun::runVoxelP() const {
  const double twoSided = engine() && choice_.type == Statistic::Z
                              ? normalTwoSidedP(threshold_)
                              : voxelP(choice_, threshold_, engine() ? toolkitConversions() : loaded_.conversions());
  return oneSided() ? twoSided / 2.0 : twoSided;
}

// "2.5 voxels", or "2.1 x 2.3 x 2 voxels" where the axes differ.
std::string AnalysisRun::fwhmText() const {
  char text[96];
  if (mixedFit_) {
    std::snprintf(text, sizeof text, "%.3g mm (the mixed model's)", mixedFit_->model.fwhmMm());
    return text;
  }
  if (fwhmAxis_[0] == fwhmAxis_[1] && fwhmAxis_[1] == fwhmAxis_[2])
    std::snprintf(text, sizeof text, "%g voxels", static_cast<double>(static_cast<float>(fwhmAxis_[0])));
  else
    std::snprintf(text, sizeof text, "%.3g x %.3g x %.3g voxels", fwhmAxis_[0], fwhmAxis_[1], fwhmAxis_[2]);
  return text;
}

void AnalysisRun::makeDemoMap() {
  std::string error;
  options_.outDir = demoFolder(options_.outDir);
  if (!makeFolders(options_.outDir, options_.outDir, error, &createdFolders_)) throw RunFailure::output(error);
  options_.mapPath = joined(options_.outDir, kDemoMapFile);
  RunFailure failure;
  if (!writeDemoMap(options_.mapPath, failure)) throw failure;
  if (!options_.threshold && !options_.p) options_.p = kDemoP;
  if (!options_.iterations) options_.iterations = kDemoIterations;
  std::printf(
      "orvalis-run: demo: a synthetic t map of %d x %d x %d voxels (df %d, noise FWHM %g voxels, planted "
      "blobs) in '%s'\n",
      kDemoEdge, kDemoEdge, kDemoEdge, kDemoDf, kDemoNoiseFwhm, options_.mapPath.c_str());
}

// The map and the statistic it holds; the map's own warnings at once.
void AnalysisRun::readMapAndStatistic() {
  RunFailure failure;
  if (!options_.subjectsPath.empty()) {
    readSubjects();
    return;
  }
  if (!readMap(options_.mapPath, options_.volume, map_, failure)) throw failure;
  for (const std::string &w : map_.warnings) warn(w);
  if (map_.nonFiniteCount > 0)
    warn("'" + map_.path + "': " + std::to_string(map_.nonFiniteCount) +
         " voxels are not finite numbers after scaling (scl_slope, scl_inter); they are taken as 0");
  if (!chooseStatistic(options_, map_, choice_, warnings_, failure)) throw failure;
}

// Residuals make the permutation null only as the group model's: one volume a subject of a
// one-sample design, so that the map is a t of their number less one degrees of freedom. Others
// (a first-level model's time series, a design of more columns) are not exchangeable under sign
// flips; by default they serve the simulation instead, and asked for explicitly they are refused.
void AnalysisRun::chooseNull() {
  if (!permutes_ || options_.residualsPath.empty() || !options_.subjectsPath.empty()) return;
  ResidualSeries series;
  std::string error;
  if (!judgeResidualSeries(options_.residualsPath, map_, 0, series, error))
    throw RunFailure::input("--residuals: " + error);
  const bool groupModel = choice_.type == Statistic::T && choice_.df1 == series.volumes - 1;
  if (groupModel) return;
  char why[320];
  std::snprintf(why, sizeof why,
                "--residuals '%s' holds %d volumes, but the map is %s: sign flips need the residuals of a one-sample "
                "group model (a t map of %d degrees of freedom, one volume a subject)",
                options_.residualsPath.c_str(), series.volumes, choice_.describe().c_str(), series.volumes - 1);
  if (options_.permute == true) throw RunFailure::usage(std::string(why) + "; give --subjects FILE instead");
  permutes_ = false;
  warn(std::string(why) + "; they serve the simulated null instead (--null simulation)");
}

// The subjects' maps and their group t map, which stands for the map from here on.
void AnalysisRun::readSubjects() {
  RunFailure failure;
  if (!readMap(options_.subjectsPath, 0, map_, failure)) {
    failure.message = "--subjects: " + failure.message;
    throw failure;
  }
  std::string error;
  std::vector<float> groupT;
  if (!readFlipSeries(options_.subjectsPath, map_, true, memoryBound(), group_, streamed_, &groupT, error))
    throw RunFailure::input("--subjects: " + error);
  if (group_.subjects < kFewestSubjects)
    throw RunFailure::input("--subjects '" + options_.subjectsPath + "': " + std::to_string(group_.subjects) +
                            " subjects; sign flips need at least " + std::to_string(kFewestSubjects));
  if (group_.nonFiniteVoxels > 0)
    warn("--subjects '" + options_.subjectsPath + "': " + std::to_string(group_.nonFiniteVoxels) +
         " voxels are not finite numbers in some subject's map; they are left out of the analysis");
  map_.values = std::move(groupT);
  map_.volume = 0;
  map_.volumeCount = 1;
  map_.intentCode = kIntentTTest;
  map_.intentP1 = static_cast<float>(group_.subjects - 1);
  choice_.type = Statistic::T;
  choice_.df1 = group_.subjects - 1;
  choice_.df2 = 0;
}

// The plugin library, before the threshold: a --p becomes a threshold through the loaded
// plugin's own conversions, the ones that give the run's voxel p.
// The noise stream's start, the smoothing threads and the simulation mode reach the plugin
// through its environment.
void AnalysisRun::chooseSeedAndThreads() {
  // A value in the environment is the option's, held to the option's range.
  std::optional<long> inheritedSeed, inheritedThreads;
  std::string error;
  if ((!options_.seed && !wholeNumberFromEnvironment(kSeedVariable, kSeedLowest, kSeedHighest, inheritedSeed, error)) ||
      (!options_.threads &&
       !wholeNumberFromEnvironment(kThreadsVariable, kThreadsLowest, kThreadsHighest, inheritedThreads, error)))
    throw RunFailure::usage(error);
  seed_ = options_.seed ? *options_.seed : inheritedSeed.value_or(seed_);
  threads_ = options_.threads ? *options_.threads : static_cast<int>(inheritedThreads.value_or(0));
  if (threads_ == 0) threads_ = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void AnalysisRun::loadPlugin() {
  std::string error;
  ::setenv(kSeedVariable, std::to_string(seed_).c_str(), 1);
  if (options_.threads) ::setenv(kThreadsVariable, std::to_string(*options_.threads).c_str(), 1);
  ::setenv(kSimulationModeVariable, pluginSimulationMode(options_.method), 1);
  pluginPath_ = pluginPathFor(options_.pluginPath);
  if (!loaded_.load(pluginPath_, error)) throw RunFailure::run(error);
}

// The threshold, the mask and the host resolution; then the warnings of them all.
void AnalysisRun::chooseThresholdMaskAndFrame() {
  RunFailure failure;
  std::string error;
  if (engine() && options_.interactive && !options_.threshold && !options_.p)
    options_.p = askNumber(QuestionTerminal{}, std::string("Voxel-level p (") + pSidedName() + ")", kDefaultVoxelP, 0.0,
                           0.5, true);
  // A one-sided p is the two-sided p of twice its size, as far as the threshold goes.
  Options asked = options_;
  if (oneSided() && asked.p) {
    if (!(*asked.p < 0.5))
      throw RunFailure::usage("--p " + doubleText(*asked.p) + ": a one-sided p must lie below 0.5");
    asked.p = *asked.p * 2.0;
  }
  if (!chooseThreshold(asked, choice_, threshold_, error, engine() ? toolkitConversions() : loaded_.conversions()))
    throw RunFailure::usage(error);
  std::optional<Affine> maskAffine;
  if (!options_.maskPath.empty() && !readMask(options_.maskPath, map_.dims, mask_, error, &maskAffine))
    throw RunFailure::input("--mask: " + error);
  if (!options_.maskPath.empty() && !options_.maskAnyAffine &&
      !checkMaskGeometry(map_, options_.maskPath, maskAffine, error))
    throw RunFailure::input(error);
  if (!options_.underlayPath.empty() && !readUnderlay(options_.underlayPath, map_, underlay_, error))
    throw RunFailure::input(error);
  for (const std::string &w : underlay_.warnings) warn("--underlay: " + w);
  if (!engine() && !chooseResolution(map_, options_.resolution, resolution_, warnings_, failure)) throw failure;
  for (const std::string &w : warnings_) warn(w);
  // An F map has one tail; the others report what the option asks.
  tail_ = choice_.type == Statistic::F ? Tail::Positive : options_.tail;
  if (choice_.type == Statistic::F && options_.tail == Tail::Negative)
    throw RunFailure::usage("--tail negative: an F map has no negative tail");
  chooseRegion();
}

// Without a mask, a map that is 0 outside a region is analysed within it (unless --whole-box).
void AnalysisRun::chooseRegion() {
  if (!options_.maskPath.empty() || options_.wholeBox) return;
  automaticRegion(map_, region_, regionVoxels_);
}

// The result names, never over an input; the output folder and the staging folder inside it.
void AnalysisRun::prepareOutputs() {
  outFolder_ = absolutePath(options_.outDir.empty() ? "." : options_.outDir);
  stem_ = mapStem(map_.path);
  if (map_.volumeCount > 1) stem_ += "_vol" + std::to_string(map_.volume);
  const char *niftiSuffix = map_.compressed ? ".nii.gz" : ".nii";
  correctedName_ = stem_ + kCorrectedSuffix + niftiSuffix;
  labelsName_ = stem_ + kLabelsSuffix + niftiSuffix;
  reportName_ = stem_ + kReportSuffix;
  tableName_ = stem_ + kTableSuffix;
  plotName_ = stem_ + kPlotSuffix;
  recordName_ = stem_ + kRecordSuffix;
  hostTableName_ = stem_ + "_" + kTableFile;
  hostMapSetName_ = stem_ + "_" + kMapSetFile;
  pageName_ = stem_ + kPageSuffix;
  resultNames_ = {correctedName_, labelsName_, reportName_, tableName_, plotName_, recordName_};
  if (!options_.subjectsPath.empty()) {
    groupMapName_ = stem_ + kGroupMapSuffix + niftiSuffix;
    resultNames_.push_back(groupMapName_);
  }
  if (permutation()) {
    voxelPName_ = stem_ + kVoxelPSuffix + niftiSuffix;
    resultNames_.push_back(voxelPName_);
  }
  if (permutation() && options_.tfce) {
    tfceName_ = stem_ + kTfceSuffix + niftiSuffix;
    tfcePName_ = stem_ + kTfcePSuffix + niftiSuffix;
    resultNames_.push_back(tfceName_);
    resultNames_.push_back(tfcePName_);
  }
  if (!options_.noReport) resultNames_.push_back(pageName_);
  if (options_.hostFiles) {
    resultNames_.push_back(hostTableName_);
    resultNames_.push_back(hostMapSetName_);
  }
  std::vector<RunInput> inputs = {{options_.subjectsPath.empty() ? "the map" : "--subjects", map_.path}};
  if (!options_.maskPath.empty()) inputs.push_back({"--mask", options_.maskPath});
  if (!options_.underlayPath.empty()) inputs.push_back({"--underlay", options_.underlayPath});
  if (!options_.residualsPath.empty()) inputs.push_back({"--residuals", options_.residualsPath});
  if (!pluginPath_.empty()) inputs.push_back({"--plugin", pluginPath_});
  std::string error;
  if (!checkInputsAgainstOutputs(inputs, outFolder_, resultNames_, lackingResultNames(stem_, resultNames_),
                                 options_.logPath, error))
    throw RunFailure::usage(error);
  if (!checkResultNameLengths(outFolder_, resultNames_, map_.path, error)) throw RunFailure::input(error);
  if (!makeFolders(outFolder_, options_.outDir.empty() ? "." : options_.outDir, error, &createdFolders_))
    throw RunFailure::output(error);
  // The working folder is made under the folder's lock, so that no run cleaning up after dead runs
  // takes it for one of theirs; with --no-wait a folder another run is publishing into ends this one.
  if (!lock_.acquire(outFolder_, !options_.noWait, stderr, error)) throw RunFailure::output(error);
  // A run that died while publishing is undone first, whatever becomes of this one.
  for (const std::string &line : cleanLeftovers(outFolder_)) warn(line);
  const bool created = staging_.create(outFolder_, error);
  lock_.release();
  if (!created) throw RunFailure::output(error);
}

// A failed run leaves nothing: its staging folder, its lock and the folders it made go.
void AnalysisRun::abandon() {
  staging_.remove();
  lock_.release();
  removeCreatedFolders(createdFolders_);
}

void AnalysisRun::announce() const {
  std::printf("orvalis-run: map '%s': %d x %d x %d voxels of %g x %g x %g mm%s, %s\n", map_.path.c_str(), map_.dims[0],
              map_.dims[1], map_.dims[2], map_.voxelMm[0], map_.voxelMm[1], map_.voxelMm[2],
              map_.volumeCount > 1 ? (", volume " + std::to_string(map_.volume)).c_str() : "",
              choice_.describe().c_str());
  const bool bothSigns = choice_.type != Statistic::F;
  std::printf("orvalis-run: voxel-level threshold %s%s%s > %g (p %g, %s), clusters reported: %s\n",
              bothSigns ? "|" : "", statisticName(choice_.type), bothSigns ? "|" : "", threshold_, runVoxelP(),
              pSidedName(), tail_ == Tail::Both ? "both signs" : tailName(tail_));
  if (!region_.empty())
    std::printf(
        "orvalis-run: analysis region: the map's %ld finite non-zero voxels of %zu (no mask given; "
        "--whole-box analyses the whole box)\n",
        regionVoxels_, map_.values.size());
  if (permutation()) {
    std::printf("orvalis-run: method: engine, permutation null (sign flips of %s), %d-connected clusters\n",
                options_.subjectsPath.empty() ? "the group model's residuals" : "the subjects' maps",
                options_.connectivity);
  } else if (engine()) {
    std::printf("orvalis-run: method: engine (%s null fields of the map's smoothness, %d-connected clusters)\n",
                mixedNoise(options_) ? "long-tailed" : "Gaussian", options_.connectivity);
  } else {
    std::printf("orvalis-run: host frame: %d cubed anatomical frame, map voxels of %d frame voxels\n", kVmrEdge,
                resolution_);
    std::printf("orvalis-run: plugin '%s'\n", pluginPath_.c_str());
  }
  std::fflush(stdout);
}

// The runner's own smoothness estimate in the analysis region, unless --fwhm gives the answer.
void AnalysisRun::estimateSmoothness() {
  if (permutation()) return;  // sign flips need no model of the smoothness
  std::vector<std::string> warnings;
  RunFailure failure;
  if (!chooseSmoothness(options_, map_, !mask_.empty() ? mask_ : region_, smoothness_, warnings, failure,
                        errorDegreesOfFreedom(choice_)))
    throw failure;
  if (smoothness_.source == FwhmSource::Plugin)
    warn(
        "--fwhm-from plugin: the plugin's own estimate reads about half the true FWHM; in the validation runs "
        "answered with it had a familywise error of 21% to 100% at a nominal 5% (docs/validation.md). The runner's "
        "estimate, the default, keeps it near 5%");
  if (smoothness_.runner) std::printf("orvalis-run: %s\n", describeEstimate(smoothness_).c_str());
  std::fflush(stdout);
  for (const std::string &w : warnings) warn(w);
}

// The stand-in host, laid out as the desktop host would hold the map, with the progress display.
void AnalysisRun::layOutHost() {
  layOutWorkspace(map_.dims, resolution_, choice_, threshold_, map_.values);
  progress_.emplace(stderr, progressStyleFor(stderr, options_.quiet));
  sharedTerminal_ = ::isatty(::fileno(stdout)) && ::isatty(::fileno(stderr));
  startFolder_ = absolutePath(".");
  openLog();
}

void AnalysisRun::openLog() {
  if (!options_.logPath.empty()) {
    log_.file = std::fopen(options_.logPath.c_str(), options_.appendLog ? "a" : "w");
    if (log_.file == nullptr) throw RunFailure::output("--log '" + options_.logPath + "': cannot be written");
  }
}

// The mask the user names at the mask dialog, read for this map and written in the host's format.
bool AnalysisRun::prepareMask(const std::string &userPath, std::string &hostPath, std::string &maskError) {
  std::string path = !userPath.empty() && userPath[0] == '/' ? userPath : joined(startFolder_, userPath);
  std::vector<std::string> outputs = resultNames_;  // and the earlier results the set lacks, which go
  for (const std::string &name : lackingResultNames(stem_, resultNames_)) outputs.push_back(name);
  for (const std::string &name : outputs)
    if (resultPath(name) == absolutePath(path)) {
      maskError = "'" + userPath + "': the result '" + name +
                  "' would replace this mask; choose a mask outside the output folder or another --out";
      return false;
    }
  // The --mask and the automatic region are in memory already, read and judged; a mask typed at
  // the prompt is read here once.
  std::vector<unsigned char> bytes;
  if (path == staging_.pathOf(kRegionHostFile)) {
    hostPath = path;  // written for the host already
    maskUsed_ = region_;
    return true;
  }
  if (!mask_.empty() && absolutePath(path) == absolutePath(options_.maskPath)) {
    bytes = mask_;
  } else {
    std::optional<Affine> affine;
    if (!readMask(path, map_.dims, bytes, maskError, &affine)) return false;
    if (!options_.maskAnyAffine && !checkMaskGeometry(map_, path, affine, maskError)) return false;
    maskTypedPath_ = absolutePath(path);
  }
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
      if (log_.file != nullptr) std::fprintf(log_.file, "%s\n", event.text.c_str());
      if (std::optional<double> estimate = pluginEstimateOfLogLine(event.text)) answers_.pluginEstimate = estimate;
      if (options_.verbose) {
        if (sharedTerminal_) progress.suspend();
        std::printf("%s\n", event.text.c_str());
        std::fflush(stdout);
        if (sharedTerminal_) progress.resume();
      }
      if (event.text == kSimulationStartLine) progress.start(answers_.iterations.value_or(0));
      int iteration = iterationOfLogLine(event.text);
      if (iteration > 0) progress.update(iteration);
      break;
    }
    case standin::EventKind::MessageBox:
      progress.suspend();
      showMessageBox(stdout, event.text);
      if (log_.file != nullptr) showMessageBox(log_.file, event.text);
      std::fflush(stdout);
      progress.resume();
      break;
    case standin::EventKind::Unsupported:
      warn("the plugin called the host function " + event.text + ", which the stand-in host does not provide");
      break;
    default: break;
  }
}

// The plugin's run in the staging folder, its dialogs answered from the plan.
void AnalysisRun::runPlugin() {
  AnswerPlan plan;
  plan.fwhm = options_.fwhm;
  if (smoothness_.runner) plan.estimate = smoothness_.runner->combinedVoxels;
  plan.answerWithEstimate = smoothness_.source == FwhmSource::Map || smoothness_.source == FwhmSource::Residuals;
  plan.maskPath = options_.maskPath.empty() ? "" : absolutePath(options_.maskPath);
  if (!region_.empty()) {
    plan.maskPath = staging_.pathOf(kRegionHostFile);
    if (!standin::writeMaskFile(plan.maskPath, map_.dims[0], map_.dims[1], map_.dims[2], region_))
      throw RunFailure::output("'" + plan.maskPath + "': the analysis region cannot be written");
  }
  plan.iterations = options_.iterations;
  plan.alpha = options_.alpha;
  plan.interactive = options_.interactive;
  Terminal terminal;
  terminal.echo = options_.interactive ? nullptr : options_.verbose ? stdout : log_.file;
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
void AnalysisRun::checkCompletion() {
  smoothness_.pluginEstimate = answers_.pluginEstimate;
  if (answers_.fwhm) {
    smoothness_.used = *answers_.fwhm;
    for (double &axis : fwhmAxis_) axis = *answers_.fwhm;
  }
  iterations_ = answers_.iterations.value_or(0);
  // What the dialogue's answers assumed was printed as it happened; the page and the record keep it.
  runWarnings_.insert(runWarnings_.end(), answers_.warnings.begin(), answers_.warnings.end());
  smoothness_.standsInForPlugin = answers_.estimateForNaN;
  if (options_.interactive) smoothness_.source = FwhmSource::Terminal;
  const NRVMPParameters &record = standin::workspace().maps.front().params;
  bool completed = false;
  for (const std::string &line : standin::logLines())
    if (line == kCompletedLine) completed = true;
  completed = completed && record.ClusterSizeThresholdFlag == 1;
  if (!completed) throw RunFailure::run(earlyEndMessage(answers_, staging_.pathOf(kTableFile)));
  if (!exists(staging_.pathOf(kMapSetFile)) || !exists(staging_.pathOf(kTableFile)))
    throw RunFailure::output("the plugin's files '" + std::string(kTableFile) + "' and '" + kMapSetFile +
                             "' were not both written");
}

// The plugin's answer: the minimum size in the map's record, the table from its file.
void AnalysisRun::takePluginResults() {
  const NRVMPParameters &record = standin::workspace().maps.front().params;
  minClusterSize_ = record.ClusterSizeThreshold;
  maxAlpha_ = answers_.alpha.value_or(static_cast<float>(kDefaultAlpha));
  if (!readCorrectionTable(staging_.pathOf(kTableFile), table_))
    throw RunFailure::output("'" + std::string(kTableFile) + "': the plugin's correction table cannot be read");
  // No size reaching the maximum alpha leaves the plugin's minimum at the largest simulated size.
  for (const TableEntry &e : table_)
    if (e.size == minClusterSize_ && static_cast<float>(e.alpha) > maxAlpha_) alphaNotReached_ = e.alpha;
  if (!answers_.maskUsed) maskUsed_.clear();
}

// The permutation null: sign flips of the subjects' maps (their group t map is the map), or of the
// group model's residuals beside the group map, thresholded and labelled as the map is.
void AnalysisRun::runPermutation() {
  openLog();
  maxAlpha_ = static_cast<float>(options_.alpha.value_or(kDefaultAlpha));
  const long asked = options_.permutations.value_or(kDefaultPermutations);
  if (options_.interactive) {
    iterations_ = static_cast<int>(asked);
    iterations_ = askWhole(QuestionTerminal{}, "Sign flips of the permutation null", iterations_,
                           static_cast<int>(kPermutationsMin), static_cast<int>(kPermutationsMax));
    maxAlpha_ = static_cast<float>(askNumber(QuestionTerminal{}, "Familywise alpha for the minimum cluster size",
                                             maxAlpha_, kAlphaMin, kAlphaMax, false));
  } else {
    iterations_ = static_cast<int>(asked);
  }
  if (options_.subjectsPath.empty()) {
    if (choice_.type != Statistic::T)
      throw RunFailure::usage("--residuals: sign flips of residuals make the null of a one-sample t map; this map is " +
                              std::string(statisticName(choice_.type)) +
                              " (use --null simulation for its smoothness alone)");
    std::string error;
    if (!readFlipSeries(options_.residualsPath, map_, false, memoryBound(), group_, streamed_, nullptr, error))
      throw RunFailure::input("--residuals: " + error);
    if (group_.nonFiniteVoxels > 0)
      warn("--residuals '" + options_.residualsPath + "': " + std::to_string(group_.nonFiniteVoxels) +
           " voxels are not finite numbers in some volume; they read 0 in every volume");
  }
  maskUsed_ = !mask_.empty() ? mask_ : region_;
  PermutationQuestion question;
  for (int a = 0; a < 3; a++) question.dims[a] = map_.dims[a];
  question.region = maskUsed_;
  question.threshold = threshold_;
  question.tails = tail_ == Tail::Positive   ? engine::Tails::kPositive
                   : tail_ == Tail::Negative ? engine::Tails::kNegative
                                             : engine::Tails::kBoth;
  engine::connectivityOf(options_.connectivity, question.connectivity);
  question.permutations = iterations_;
  question.seed = static_cast<std::uint64_t>(seed_);
  question.threads = threads_;
  question.observed = &map_.values;
  question.tfce = options_.tfce;
  progress_.emplace(stderr, progressStyleFor(stderr, options_.quiet));
  try {
    engine::NullMaxima rows = nullRows(question);
    if (blockOnly()) return;
    permutation_ = permutationAnswerOf(std::move(rows), question, maxAlpha_, group_.subjects);
  } catch (const std::bad_alloc &) {
    progress_->finish();
    throw RunFailure::run("not enough memory for the permutation null of " + std::to_string(group_.subjects) + " maps");
  }
  progress_->finish();
  iterations_ = static_cast<int>(permutation_.permutations);
  minClusterSize_ = permutation_.minClusterSize;
  table_ = permutation_.tableRows;
  voxelP_ = voxelFamilywiseP(map_.values, maskUsed_, permutation_.peaks);
  if (options_.tfce) tfceP_ = voxelFamilywiseP(permutation_.tfceMap, maskUsed_, permutation_.tfcePeaks);
  if (log_.file != nullptr || options_.verbose) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "engine: %ld sign flips%s of %d %s, threshold |t| > %g, largest null cluster %ld voxels, minimum "
                  "cluster size %d at alpha %g",
                  permutation_.permutations, permutation_.exhaustive ? " (every sign vector)" : "", group_.subjects,
                  options_.subjectsPath.empty() ? "residual maps" : "subjects' maps", static_cast<double>(threshold_),
                  permutation_.largestNullCluster, minClusterSize_, static_cast<double>(maxAlpha_));
    if (log_.file != nullptr) std::fprintf(log_.file, "%s\n", line);
    if (options_.verbose) std::printf("%s\n", line);
  }
}

// --memory, else the machine's default (said once, when the maps do not fit it).
double AnalysisRun::memoryBound() {
  if (!memoryBytes_) {
    std::string basis;
    memoryBytes_ = options_.memoryBytes ? *options_.memoryBytes : defaultMemoryBound(basis);
  }
  return *memoryBytes_;
}

// What makes this run's null the null it is, as a partial null names it.
nlohmann::json AnalysisRun::nullAnalysis(const PermutationQuestion &question, long rows, bool exhaustive) const {
  NullFacts facts;
  facts.arguments = analysisWords(options_.words);
  facts.folder = absolutePath(".");
  facts.inputs.push_back({options_.subjectsPath.empty() ? "the map" : "--subjects", absolutePath(map_.path)});
  if (!options_.residualsPath.empty()) facts.inputs.push_back({"--residuals", absolutePath(options_.residualsPath)});
  if (!options_.maskPath.empty()) facts.inputs.push_back({"--mask", absolutePath(options_.maskPath)});
  if (!options_.underlayPath.empty()) facts.inputs.push_back({"--underlay", absolutePath(options_.underlayPath)});
  facts.null = options_.subjectsPath.empty() ? "sign flips of the residuals" : "sign flips of the subjects' maps";
  facts.subjects = group_.subjects;
  facts.region = question.region;
  facts.gridVoxels = static_cast<long>(map_.values.size());
  facts.threshold = question.threshold;
  facts.tails = tailName(tail_);
  facts.connectivity = options_.connectivity;
  facts.seed = question.seed;
  facts.permutations = rows;
  facts.exhaustive = exhaustive;
  facts.tfce = question.tfce;
  facts.tfceE = question.tfceOptions.extent;
  facts.tfceH = question.tfceOptions.height;
  facts.tfceStep = question.tfceOptions.step;
  nlohmann::json analysis;
  std::string error;
  if (!analysisJson(facts, analysis, error)) throw RunFailure::input(error);
  return analysis;
}

// The null's rows: every one made here; one block of them, written as a partial null (the run
// ends there); or the blocks' rows, merged, once the inputs are shown to be those the blocks read.
engine::NullMaxima AnalysisRun::nullRows(const PermutationQuestion &question) {
  bool exhaustive = false;
  const long rows = permutationRowsOf(group_.subjects, question.permutations, exhaustive);
  auto update = [this](long done) { progress_->update(static_cast<int>(done)); };
  auto streamedNote = [this]() {
    if (!streamed_.active) return;
    std::printf("orvalis-run: %s\n", streamed_.plan.c_str());
    std::fflush(stdout);
  };
  if (merged_) {
    std::string difference;
    if (!sameAnalysis(merged_->analysis, nullAnalysis(question, rows, exhaustive), difference))
      throw RunFailure::input("--merge: the parts are not of this analysis as its inputs now stand: " + difference);
    return merged_->rows;
  }
  if (!blockOnly()) {
    progress_->start(static_cast<int>(rows));
    engine::NullMaxima all = permutationRows(group_, streamed_, map_, question, 0, rows, memoryBound(), update);
    progress_->finish();
    streamedNote();
    return all;
  }
  const auto [index, blocks] = *options_.permutationBlock;
  if (blocks > rows - 1)
    throw RunFailure::usage("--permutation-block " + std::to_string(index) + "/" + std::to_string(blocks) + ": the " +
                            std::to_string(rows - 1) + " sign flips of the null cannot make " + std::to_string(blocks) +
                            " blocks");
  const nlohmann::json analysis = nullAnalysis(question, rows, exhaustive);
  blockRows(rows, index, blocks, blockFirst_, blockRows_);
  std::string error;
  const std::string folder = absolutePath(options_.outDir.empty() ? "." : options_.outDir);
  if (!makeFolders(folder, options_.outDir.empty() ? "." : options_.outDir, error)) throw RunFailure::output(error);
  partPath_ = joined(folder, partialNullName(stem_.empty() ? mapStem(map_.path) : stem_, index, blocks));
  progress_->start(static_cast<int>(blockRows_));
  engine::NullMaxima block =
      permutationRows(group_, streamed_, map_, question, blockFirst_, blockRows_, memoryBound(), update);
  progress_->finish();
  streamedNote();
  if (!writePartialNull(partPath_, analysis, index, blocks, block, error)) throw RunFailure::output(error);
  return block;
}

void AnalysisRun::printBlockSummary(double seconds) const {
  const auto [index, blocks] = *options_.permutationBlock;
  std::printf("\norvalis-run: block %d of %d done in %.1f s: sign flips %llu to %llu\n", index, blocks, seconds,
              static_cast<unsigned long long>(blockFirst_),
              static_cast<unsigned long long>(blockFirst_) + static_cast<unsigned long long>(blockRows_) - 1);
  std::printf("  partial null          %s\n", partPath_.c_str());
  std::printf(
      "  with every block's    orvalis-run --merge %s [--out DIR]\n",
      joined(partPath_.substr(0, partPath_.rfind('/')),
             (stem_.empty() ? mapStem(map_.path) : stem_) + "_null_block_*_of_" + std::to_string(blocks) + ".json")
          .c_str());
  std::fflush(stdout);
}

// The long-tailed noise model: the empirical autocorrelation of the residuals (or of the map, in
// its region) fitted by the mixed model, whose null fields the engine then simulates.
void AnalysisRun::fitNoiseModel() {
  engine::Grid grid;
  for (int a = 0; a < 3; a++) grid.dims[a] = map_.dims[a];
  const engine::Region region(maskUsed_.begin(), maskUsed_.end());
  engine::EmpiricalAutocorrelation empirical;
  std::string error;
  bool made = false;
  std::string source;
  if (!options_.residualsPath.empty()) {
    source = "the residuals '" + options_.residualsPath + "'";
    ResidualSeries series;
    if (!judgeResidualSeries(options_.residualsPath, map_, kResidualAutocorrelationBytesPerVoxel, series, error))
      throw RunFailure::input("--residuals: " + error);
    // The model's own degrees of freedom where it has fewer than the volumes less one, as for the
    // smoothness estimate.
    const double modelDf = errorDegreesOfFreedom(choice_);
    const double df = modelDf > 0 && modelDf < series.volumes - 1 ? modelDf : 0;
    engine::ResidualAutocorrelation pooled(grid, map_.voxelMm, series.volumes, region, df,
                                           engine::kAutocorrelationRadiusMm, threads_);
    for (int pass = 0; pass < pooled.passesNeeded(); pass++)
      if (!readResidualVolumes(
              series, [&](int, const float *volume) { pooled.addVolume(pass, volume); }, error))
        throw RunFailure::input("--residuals: " + error);
    made = pooled.finish(empirical, error);
  } else {
    source = "the map";
    made = engine::mapAutocorrelation(map_.values, grid, map_.voxelMm, region, empirical, error,
                                      engine::kAutocorrelationRadiusMm, threads_);
  }
  engine::MixedFit fit;
  if (!made || !engine::fitMixedAutocorrelation(empirical, fit, error))
    throw RunFailure::input("the autocorrelation of " + source + " cannot be fitted (" + error +
                            "); give --noise-model gaussian, or the smoothness with --fwhm F");
  mixedFit_ = fit;
  char line[320];
  std::snprintf(line, sizeof line,
                "orvalis-run: noise model fitted to %s: a %.3g, b %.3g mm, c %.3g mm (model FWHM %.3g mm, as a "
                "kernel's %.3g mm)",
                source.c_str(), fit.model.a, fit.model.b, fit.model.c, fit.model.fwhmMm(), fit.model.kernelFwhmMm());
  std::printf("%s\n", line);
  std::fflush(stdout);
  if (options_.residualsPath.empty())
    warn(
        "the smoothness comes from the map alone, which cannot show whether it varies across the brain; where it "
        "does, null fields of one smoothness misjudge the smoother regions' clusters. The subjects' maps "
        "(--subjects) or the group model's residuals (--residuals) give permutation inference, which does not "
        "depend on it");
}

// The engine's own questions at the terminal; each answer is the run's, so the record and its
// command line carry it.
void AnalysisRun::askEngineQuestions() {
  QuestionTerminal terminal;
  if (!mixedFit_) {  // the long-tailed model is fitted, not asked
    const std::array<double, 3> fwhm = askFwhm(terminal, {fwhmAxis_[0], fwhmAxis_[1], fwhmAxis_[2]}, kEngineFwhmMax);
    for (int a = 0; a < 3; a++) fwhmAxis_[a] = fwhm[static_cast<std::size_t>(a)];
  }
  iterations_ = askWhole(terminal, "Null fields to simulate", iterations_, kIterationsMin, kIterationsMax);
  maxAlpha_ = static_cast<float>(
      askNumber(terminal, "Familywise alpha for the minimum cluster size", maxAlpha_, kAlphaMin, kAlphaMax, false));
}

// The engine's answer: Gaussian null fields of the map's own per-axis smoothness in the region the
// map's clusters are counted in, thresholded at the map's voxel p.
void AnalysisRun::runEngine() {
  openLog();
  if (options_.fwhmAxes)
    for (int a = 0; a < 3; a++) fwhmAxis_[a] = (*options_.fwhmAxes)[static_cast<std::size_t>(a)];
  else if (options_.fwhm)
    for (double &axis : fwhmAxis_) axis = *options_.fwhm;
  else if (smoothness_.runner)
    for (int a = 0; a < 3; a++) fwhmAxis_[a] = smoothness_.runner->axisVoxels[a];
  iterations_ = options_.iterations.value_or(kDefaultIterations);
  maxAlpha_ = static_cast<float>(options_.alpha.value_or(kDefaultAlpha));
  maskUsed_ = !mask_.empty() ? mask_ : region_;
  if (mixedNoise(options_)) fitNoiseModel();
  if (options_.interactive) askEngineQuestions();
  if (!mixedFit_ && (!(fwhmAxis_[0] >= 0 && fwhmAxis_[1] >= 0 && fwhmAxis_[2] >= 0) ||
                     fwhmAxis_[0] + fwhmAxis_[1] + fwhmAxis_[2] <= 0))
    throw RunFailure::input("the map's smoothness could not be estimated; give it with --fwhm F or --residuals FILE");
  smoothness_.used = std::cbrt(fwhmAxis_[0] * fwhmAxis_[1] * fwhmAxis_[2]);

  EngineNullQuestion question;
  for (int a = 0; a < 3; a++) {
    question.dims[a] = map_.dims[a];
    question.fwhmVoxels[a] = fwhmAxis_[a];
  }
  question.region = maskUsed_;
  if (mixedFit_) {
    question.mixed = mixedFit_->model;
    for (int a = 0; a < 3; a++) question.voxelMm[a] = map_.voxelMm[a];
  }
  question.voxelP = runVoxelP();
  question.tails = choice_.type == Statistic::F || tail_ == Tail::Positive ? engine::Tails::kPositive
                   : tail_ == Tail::Negative                               ? engine::Tails::kNegative
                                                                           : engine::Tails::kBoth;
  engine::connectivityOf(options_.connectivity, question.connectivity);
  question.iterations = iterations_;
  question.seed = static_cast<std::uint64_t>(seed_);
  question.threads = threads_;
  // The engine's log: to --log, and live with --verbose.
  auto logLine = [this](const std::string &line) {
    if (log_.file != nullptr) std::fprintf(log_.file, "%s\n", line.c_str());
    if (options_.verbose) std::printf("%s\n", line.c_str());
  };
  char line[512];
  std::snprintf(line, sizeof line, "engine: %d Gaussian null fields, FWHM %s, z threshold for voxel p %g, %d-connected",
                iterations_, fwhmText().c_str(), question.voxelP, options_.connectivity);
  logLine(line);
  progress_.emplace(stderr, progressStyleFor(stderr, options_.quiet));
  progress_->start(iterations_);
  try {
    engineNull_ =
        simulateEngineNull(question, maxAlpha_, [this](long done) { progress_->update(static_cast<int>(done)); });
  } catch (const std::bad_alloc &) {
    progress_->finish();
    throw RunFailure::run("not enough memory to simulate null fields of this grid and smoothness (FWHM " + fwhmText() +
                          ")");
  }
  progress_->finish();
  minClusterSize_ = engineNull_.minClusterSize;
  table_ = engineNull_.tableRows;
  std::snprintf(line, sizeof line,
                "engine: z threshold %g, largest null cluster %ld voxels, minimum cluster size %d at "
                "alpha %g",
                static_cast<double>(engineNull_.zThreshold), engineNull_.largestNullCluster, minClusterSize_,
                static_cast<double>(maxAlpha_));
  logLine(line);
}

// The runner's own results beside the plugin's, all published together.
void AnalysisRun::writeResults() {
  // A write that fails because the file size limit cut it short says so.
  auto failed = [this](const std::string &name, const std::string &message) {
    return staging_.cutShort(name)
               ? RunFailure::output("'" + resultPath(name) + "': cut short by the file size limit (ulimit -f)")
               : RunFailure::output(message);
  };
  const int iterations = iterations_;
  const ClusterPartition partition = engine() ? ClusterPartition{true, options_.connectivity} : kPluginPartition;
  // The engine lists every cluster (from --min-size) with its corrected p; the desktop methods, as
  // they always did, the survivors alone.
  const int listFrom = engine() ? std::min(options_.listFrom, minClusterSize_) : minClusterSize_;
  clusters_ = findClusters(map_, threshold_, minClusterSize_, listFrom, maskUsed_, tail_, partition);
  findSubPeaks(map_, options_.peakDistanceMm, kSubPeaksPerCluster, clusters_);
  for (ClusterRow &row : clusters_.rows) row.correctedP = correctedPText(alphaAtSize(table_, row.size), iterations);

  std::string error;
  if (!writeCorrectedMap(staging_.pathOf(correctedName_), map_, clusters_.values, choice_, minClusterSize_, error))
    throw failed(correctedName_, error);
  if (!writeLabelMap(staging_.pathOf(labelsName_), map_, clusters_.labels, error)) throw failed(labelsName_, error);
  if (!groupMapName_.empty() &&
      !writeFloatMap(staging_.pathOf(groupMapName_), map_, map_.values, kIntentTTest, static_cast<float>(choice_.df1),
                     "Orvalis one-sample t of " + std::to_string(group_.subjects) + " subjects", error))
    throw failed(groupMapName_, error);
  if (!voxelPName_.empty() &&
      !writeFloatMap(staging_.pathOf(voxelPName_), map_, voxelP_, kIntentPValue, 0.0f,
                     "Orvalis voxel-level familywise p, " + std::to_string(iterations_) + " sign flips", error))
    throw failed(voxelPName_, error);
  if (!tfceName_.empty() &&
      (!writeFloatMap(staging_.pathOf(tfceName_), map_, permutation_.tfceMap, 0, 0.0f,
                      "Orvalis TFCE (E 0.5, H 2), negative for the negative tail", error) ||
       !writeFloatMap(staging_.pathOf(tfcePName_), map_, tfceP_, kIntentPValue, 0.0f,
                      "Orvalis TFCE familywise p, " + std::to_string(iterations_) + " sign flips", error)))
    throw failed(tfceName_, error);
  if (!writeClusterReport(staging_.pathOf(reportName_), clusters_.rows, engine()))
    throw failed(reportName_, "'" + resultPath(reportName_) + "': cannot be written");
  if (!writeTableTsv(staging_.pathOf(tableName_), table_))
    throw failed(tableName_, "'" + resultPath(tableName_) + "': cannot be written");
  PlotTitle title;
  title.map = mapStem(map_.path) + (map_.volumeCount > 1 ? " volume " + std::to_string(map_.volume) : "");
  title.statistic = statisticName(choice_.type);
  title.threshold = threshold_;
  title.p = static_cast<float>(runVoxelP());
  title.fwhmVoxels = static_cast<float>(smoothness_.used.value_or(0.0));
  title.iterations = iterations;
  title.alphaNotReached = alphaNotReached_;
  // The plot is drawn once: its file and the page's figure are the same text.
  plotSvg_ = correctionPlotSvg(table_, maxAlpha_, minClusterSize_, title);
  if (!writeWholeFile(staging_.pathOf(plotName_), plotSvg_))
    throw failed(plotName_, "'" + resultPath(plotName_) + "': cannot be written");
  record_ = record();
  {
    const std::string json = runRecordJson(record_);
    std::FILE *file = std::fopen(staging_.pathOf(recordName_).c_str(), "w");
    const bool written = file != nullptr && std::fwrite(json.data(), 1, json.size(), file) == json.size();
    if (file == nullptr || std::fclose(file) != 0 || !written)
      throw failed(recordName_, "'" + resultPath(recordName_) + "': cannot be written");
  }
  if (!options_.noReport) writeResultsPage();
  // The host's map set must read back with the record the run ended with.
  if (!engine()) {
    standin::SavedMapSet saved;
    if (!standin::readMapSetFile(staging_.pathOf(kMapSetFile), saved) || saved.maps.empty() ||
        saved.maps.front().params.ClusterSizeThreshold != minClusterSize_)
      throw failed(kMapSetFile, "'" + resultPath(kMapSetFile) + "': the host's map set could not be saved whole");
    keepHostFiles();
  }
  if (!staging_.checkComplete(resultNames_, outFolder_, error)) throw RunFailure::output(error);
  // The log is part of the run: when standard output cannot take it, nothing is published.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw RunFailure::output("standard output cannot be written: the plugin's log is incomplete");
  if (!closeChecked(log_.file, error))
    throw RunFailure::output("--log '" + options_.logPath + "': cannot be written (" + error + ")");
  // One run at a time puts its set in place; what dead runs left in the folder goes first.
  if (!lock_.acquire(outFolder_, !options_.noWait, stderr, error)) throw RunFailure::output(error);
  for (const std::string &line : cleanLeftovers(outFolder_)) warn(line);
  if (!staging_.publish(resultNames_, outFolder_, error, lackingResultNames(stem_, resultNames_)))
    throw RunFailure::output(error);
  staging_.remove();
  lock_.release();
}

// With --host-files, the plugin's two files go out under the map's name like the others.
void AnalysisRun::keepHostFiles() {
  if (!options_.hostFiles) return;
  const std::pair<const char *, const std::string *> files[] = {{kTableFile, &hostTableName_},
                                                                {kMapSetFile, &hostMapSetName_}};
  for (const auto &file : files)
    if (std::rename(staging_.pathOf(file.first).c_str(), staging_.pathOf(*file.second).c_str()) != 0)
      throw RunFailure::output("'" + resultPath(*file.second) + "': cannot be written");
}

// The results page: the run record's facts with the run's warnings, drawn over the map itself
// or the underlay.
void AnalysisRun::writeResultsPage() {
  ReportFacts facts = reportFactsOf(record_);
  facts.mapName = map_.path;
  facts.underlayName = options_.underlayPath;
  facts.plotSvg = plotSvg_;
  facts.run.push_back({"voxel axes", axisCodes(voxelAxes(map_.voxelToMm))});
  facts.run.push_back(
      {"underlay", options_.underlayPath.empty() ? "none: the analysis region in grey" : options_.underlayPath});
  if (options_.vmax) facts.vmax = *options_.vmax;
  if (!engine()) facts.run.push_back({"plugin", pluginPath_});
  facts.run.push_back({"finished", localTime()});
  facts.warnings = runWarnings_;
  if (alphaNotReached_) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "no simulated cluster size reaches the maximum alpha %g: the minimum cluster size %d is the largest "
                  "simulated size, and its alpha is %g",
                  maxAlpha_, minClusterSize_, *alphaNotReached_);
    facts.warnings.push_back(text);
  }
  if (!engine()) {
    for (const std::string &line : standin::logLines())
      if (line.find("Warning") != std::string::npos) facts.warnings.push_back("plugin: " + line);
    for (const std::string &box : standin::messageBoxes()) facts.warnings.push_back("plugin: " + box);
  }

  ReportVolumes volumes;
  for (int a = 0; a < 3; a++) {
    volumes.dims[a] = map_.dims[a];
    volumes.voxelMm[a] = map_.voxelMm[a];
  }
  volumes.voxelToMm = map_.voxelToMm;
  volumes.corrected = &clusters_.values;
  volumes.underlay = options_.underlayPath.empty() ? nullptr : &underlay_.values;
  volumes.statistic = &map_.values;
  volumes.labels = &clusters_.labels;
  volumes.region = maskUsed_.empty() ? nullptr : &maskUsed_;
  std::string error;
  if (!writeReportPage(staging_.pathOf(pageName_), facts, volumes, error))
    throw RunFailure::output(
        "'" + resultPath(pageName_) +
        "': " + (staging_.cutShort(pageName_) ? "cut short by the file size limit (ulimit -f)" : "cannot be written"));
}

RunRecord AnalysisRun::record() const {
  RunRecord r;
  r.version = programVersion();
  r.inputPath = absolutePath(map_.path);
  if (!fileCrc32(map_.path, r.inputCrc32)) r.inputCrc32.clear();
  r.volume = map_.volume;
  r.volumeCount = map_.volumeCount;
  for (int a = 0; a < 3; a++) {
    r.dims[a] = map_.dims[a];
    r.voxelMm[a] = map_.voxelMm[a];
  }
  r.statistic = statisticName(choice_.type);
  r.df1 = choice_.type == Statistic::Z ? 0 : choice_.df1;
  r.df2 = choice_.type == Statistic::F ? choice_.df2 : 0;
  r.pluginStatistic = choice_.type == Statistic::Z ? "t" : statisticName(choice_.type);
  r.pluginDf1 = choice_.recordDf1();
  r.pluginDf2 = choice_.recordDf2();
  r.threshold = std::strtod(numberText(threshold_).c_str(), nullptr);
  r.voxelP = engine() ? runVoxelP() : std::strtod(numberText(static_cast<float>(runVoxelP())).c_str(), nullptr);
  r.pSided = pSidedName();
  r.tail = tailName(tail_);
  const float fwhm = answers_.fwhm.value_or(0.0f);
  r.fwhmVoxels = engine() ? smoothness_.used.value_or(0.0) : std::strtod(numberText(fwhm).c_str(), nullptr);
  for (int a = 0; a < 3; a++) {
    r.fwhmAxisVoxels[a] = engine() ? fwhmAxis_[a] : r.fwhmVoxels;
    r.fwhmMm[a] = r.fwhmAxisVoxels[a] * map_.voxelMm[a];
  }
  r.fwhmSource = fwhmSourceRecord(smoothness_);
  // A value given with --fwhm by a repeated run keeps where the first run found it.
  if (smoothness_.source == FwhmSource::Option && !options_.fwhmOrigin.empty()) r.fwhmSource = options_.fwhmOrigin;
  if (smoothness_.pluginEstimate)
    r.pluginEstimateVoxels = *smoothness_.pluginEstimate;  // NaN, when the plugin's is not a number, reads null
  else if (answers_.fwhmEstimate)
    r.pluginEstimateVoxels = std::strtod(numberText(*answers_.fwhmEstimate).c_str(), nullptr);
  if (smoothness_.runner) {
    r.runnerEstimateVoxels = smoothness_.runner->combinedVoxels;
    for (int a = 0; a < 3; a++) r.runnerEstimateAxisMm[a] = smoothness_.axisMm[a];
  }
  // The region the run used: the desktop methods use the mask the dialogue answered with (the
  // --mask, one typed at the prompt, the automatic region, or none for "no").
  const bool answeredNo = !engine() && !answers_.maskUsed;
  if (!maskTypedPath_.empty() && !answeredNo) {
    r.region = "mask";
    r.maskPath = maskTypedPath_;
  } else if (!options_.maskPath.empty() && !answeredNo) {
    r.region = "mask";
    r.maskPath = absolutePath(options_.maskPath);
  } else {
    r.region = region_.empty() || answeredNo ? "whole box" : "non-zero voxels";
  }
  long inside = 0;
  for (unsigned char b : maskUsed_) inside += b != 0;
  r.regionVoxels = !maskUsed_.empty() ? inside : static_cast<long>(map_.values.size());
  r.iterations = iterations_;
  r.seed = seed_;
  r.threads = threads_;
  r.method = methodName(options_.method);
  r.simulation = permutation() ? (options_.subjectsPath.empty() ? "sign flips of the residuals"
                                                                : "sign flips of the subjects' maps")
                 : mixedFit_   ? "mixed"
                 : engine()    ? "gaussian"
                               : pluginSimulationMode(options_.method);
  if (mixedFit_) {
    r.mixedModel = {mixedFit_->model.a, mixedFit_->model.b, mixedFit_->model.c, mixedFit_->model.fwhmMm()};
    r.assumptions =
        "null fields of one autocorrelation everywhere (stationary), its shape the mixed model fitted to "
        "the data; the map's voxel values Gaussian under the null";
  }
  if (permutation()) {
    r.fwhmSource = "not used (permutation)";
    r.assumptions =
        "under the null hypothesis each subject's map (or residual) is symmetric about zero and the "
        "subjects are exchangeable";
    r.exhaustive = permutation_.exhaustive;
    r.subjects = group_.subjects;
  }
  if (engine()) {
    r.connectivity = options_.connectivity;
    r.nullThresholdZ = engineNull_.zThreshold;
  }
  r.maxAlphaRequested = std::strtod(numberText(maxAlpha_).c_str(), nullptr);
  r.maxAlphaReached = alphaAtSize(table_, minClusterSize_);
  r.minClusterSize = minClusterSize_;
  r.minClusterVolumeMm3 = minClusterSize_ * map_.voxelMm[0] * map_.voxelMm[1] * map_.voxelMm[2];
  r.table = table_;
  r.clusters = clusters_.rows;
  for (const ClusterRow &row : clusters_.rows) r.clusterP.push_back(row.correctedP);
  r.files = resultNames_;
  // Every warning of the run, as printed; the plugin's own warning lines for the desktop methods.
  r.warnings = runWarnings_;
  if (alphaNotReached_) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "no simulated cluster size reaches the maximum alpha %g: the minimum cluster size %d is the largest "
                  "simulated size, and its alpha is %g",
                  maxAlpha_, minClusterSize_, *alphaNotReached_);
    r.warnings.push_back(text);
  }
  if (!engine())
    for (const std::string &line : standin::logLines())
      if (line.find("Warning") != std::string::npos) r.warnings.push_back("plugin: " + line);

  // The command line that repeats the run: every answer pinned.
  std::vector<std::string> &c = r.reproduce;
  if (!options_.subjectsPath.empty()) {
    c = {"orvalis-run", "--subjects", r.inputPath};
  } else {
    c = {"orvalis-run", r.inputPath, "--type", statisticName(choice_.type)};
    if (choice_.type != Statistic::Z) c.insert(c.end(), {"--df", std::to_string(choice_.df1)});
    if (choice_.type == Statistic::F) c.insert(c.end(), {"--df2", std::to_string(choice_.df2)});
  }
  if (map_.volumeCount > 1) c.insert(c.end(), {"--volume", std::to_string(map_.volume)});
  c.insert(c.end(), {"--threshold", numberText(threshold_)});
  if (!engine()) c.insert(c.end(), {"--resolution", std::to_string(resolution_)});
  std::string fwhmAnswer = engine() ? doubleText(fwhmAxis_[0]) : numberText(fwhm);
  if (engine() && !(fwhmAxis_[0] == fwhmAxis_[1] && fwhmAxis_[1] == fwhmAxis_[2]))
    fwhmAnswer += "," + doubleText(fwhmAxis_[1]) + "," + doubleText(fwhmAxis_[2]);
  if (permutation()) {
    // Asked for as many as the run took: every sign vector again where it took them all.
    c.insert(c.end(), {"--null", "permutation", "--permutations", std::to_string(r.iterations)});
    if (options_.tfce) c.push_back("--tfce");
    if (options_.subjectsPath.empty()) c.insert(c.end(), {"--residuals", absolutePath(options_.residualsPath)});
  } else {
    if (mixedFit_) {
      c.insert(c.end(), {"--noise-model", "mixed", "--iterations", std::to_string(r.iterations)});
      if (!options_.residualsPath.empty())
        c.insert(c.end(), {"--residuals", absolutePath(options_.residualsPath), "--null", "simulation"});
    } else {
      c.insert(c.end(), {"--fwhm", fwhmAnswer, "--iterations", std::to_string(r.iterations)});
    }
  }
  c.insert(c.end(), {"--alpha", numberText(maxAlpha_), "--seed", std::to_string(seed_), "--tail", tailName(tail_),
                     "--peak-distance", doubleText(options_.peakDistanceMm), "--method", methodName(options_.method)});
  if (engine()) c.insert(c.end(), {"--connectivity", std::to_string(options_.connectivity)});
  if (!permutation() && !mixedFit_ && r.fwhmSource != "--fwhm") c.insert(c.end(), {"--fwhm-origin", r.fwhmSource});
  if (!r.maskPath.empty()) c.insert(c.end(), {"--mask", r.maskPath});
  if (options_.maskAnyAffine) c.push_back("--mask-any-affine");
  if (options_.wholeBox || (r.region == "whole box" && !region_.empty())) c.push_back("--whole-box");
  if (!options_.underlayPath.empty()) c.insert(c.end(), {"--underlay", absolutePath(options_.underlayPath)});
  if (options_.noReport) c.push_back("--no-report");
  if (options_.vmax) c.insert(c.end(), {"--vmax", doubleText(*options_.vmax)});
  return r;
}

void AnalysisRun::printSummary(double seconds) {
  const double voxelVolume = map_.voxelMm[0] * map_.voxelMm[1] * map_.voxelMm[2];
  const int iterations = iterations_;
  std::printf("\norvalis-run: done in %.1f s\n", seconds);
  const char *within = !options_.maskPath.empty() ? ", masked"
                       : !region_.empty()         ? ", within the map's non-zero voxels"
                                                  : "";
  if (alphaNotReached_) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "no simulated cluster size reaches the maximum alpha %g: the minimum cluster size %d is the largest "
                  "simulated size, and its alpha is %g",
                  maxAlpha_, minClusterSize_, *alphaNotReached_);
    std::string message = text;
    if (iterations > 0 && 1.0 / iterations > maxAlpha_) {
      std::snprintf(text, sizeof text, " (%d iterations cannot show an alpha below %g; raise --iterations)", iterations,
                    1.0 / iterations);
      message += text;
    }
    warn(message);
    std::printf(
        "  minimum cluster size  %d voxels (%g mm3), alpha %g, NOT below the maximum %g, %d iterations, FWHM "
        "%s%s\n",
        minClusterSize_, minClusterSize_ * voxelVolume, *alphaNotReached_, maxAlpha_, iterations, fwhmText().c_str(),
        within);
  } else {
    std::printf("  minimum cluster size  %d voxels (%g mm3), maximum alpha %g, %d iterations, FWHM %s%s\n",
                minClusterSize_, minClusterSize_ * voxelVolume, maxAlpha_, iterations, fwhmText().c_str(), within);
  }
  std::printf("  statistic             %s\n", choice_.summary().c_str());
  if (!permutation()) std::printf("  smoothness            %s\n", describeSmoothnessUsed(smoothness_).c_str());
  if (mixedFit_)
    std::printf(
        "  method                engine: long-tailed null fields (mixed model a %.3g, b %.3g mm, c %.3g mm; "
        "model FWHM %.3g mm), %d-connected clusters\n",
        mixedFit_->model.a, mixedFit_->model.b, mixedFit_->model.c, mixedFit_->model.fwhmMm(), options_.connectivity);
  else if (permutation())
    std::printf(
        "  method                engine: permutation null, %d sign flips%s of %d %s, %d-connected clusters; it "
        "assumes each subject's map symmetric about zero under the null and the subjects exchangeable\n",
        iterations_, permutation_.exhaustive ? " (every sign vector)" : "", group_.subjects,
        options_.subjectsPath.empty() ? "residual maps" : "subjects' maps", options_.connectivity);
  else if (engine())
    std::printf("  method                engine: Gaussian null fields, FWHM %s, %d-connected clusters\n",
                fwhmText().c_str(), options_.connectivity);
  else
    std::printf("  simulation            %s\n", options_.method == Method::kDesktop
                                                    ? "exact (direct summation, the desktop method)"
                                                    : "fast (counter-based noise, separable smoothing)");
  const bool bothSigns = choice_.type != Statistic::F;
  std::size_t surviving = 0;
  for (const ClusterRow &r : clusters_.rows) surviving += r.survives ? 1 : 0;
  std::printf("  surviving clusters    %zu of %d %s %s > %g\n", surviving, clusters_.clusterCount,
              tail_ == Tail::Both       ? "of either sign beyond"
              : tail_ == Tail::Positive ? "above"
                                        : "below minus",
              bothSigns ? ("|" + std::string(statisticName(choice_.type)) + "|").c_str() : statisticName(choice_.type),
              threshold_);
  if (surviving == 0)
    std::printf("    no cluster survives: none of the map's clusters has %d voxels or more\n", minClusterSize_);
  for (std::size_t k = 0; k < surviving && k < static_cast<std::size_t>(kSummaryClusters); k++) {
    const ClusterRow &r = clusters_.rows[k];
    std::printf(
        "    cluster %d: %d voxels, %s, corrected p %s, peak %.2f at voxel (%d, %d, %d), (%.1f, %.1f, %.1f) mm\n",
        r.number, r.size, r.sign > 0 ? "positive" : "negative", r.correctedP.c_str(), static_cast<double>(r.peak),
        r.peakVoxel[0], r.peakVoxel[1], r.peakVoxel[2], r.peakMm[0], r.peakMm[1], r.peakMm[2]);
  }
  if (surviving > static_cast<std::size_t>(kSummaryClusters))
    std::printf("    ... %zu more in the cluster report\n", surviving - kSummaryClusters);
  if (clusters_.rows.size() > surviving)
    std::printf("    %zu smaller clusters are listed in the cluster report with their corrected p\n",
                clusters_.rows.size() - surviving);
  if (!runWarnings_.empty())
    std::printf("  warnings              %zu, printed above; the record and the results page keep them\n",
                runWarnings_.size());
  if (!groupMapName_.empty()) std::printf("  group t map           %s\n", resultPath(groupMapName_).c_str());
  if (!voxelPName_.empty()) std::printf("  voxel-level FWE p     %s\n", resultPath(voxelPName_).c_str());
  if (!tfceName_.empty()) {
    float smallest = 1;
    for (float p : tfceP_) smallest = std::min(smallest, p);
    std::printf("  TFCE                  %s (smallest familywise p %g)\n", resultPath(tfceName_).c_str(),
                static_cast<double>(smallest));
    std::printf("  TFCE FWE p            %s\n", resultPath(tfcePName_).c_str());
  }
  std::printf("  corrected map         %s\n", resultPath(correctedName_).c_str());
  std::printf("  cluster labels        %s\n", resultPath(labelsName_).c_str());
  std::printf("  cluster report        %s\n", resultPath(reportName_).c_str());
  std::printf("  correction table      %s\n", resultPath(tableName_).c_str());
  std::printf("  correction plot       %s\n", resultPath(plotName_).c_str());
  std::printf("  run record            %s\n", resultPath(recordName_).c_str());
  if (!options_.noReport) std::printf("  results page          %s\n", resultPath(pageName_).c_str());
  if (options_.hostFiles) {
    std::printf("  plugin's table        %s\n", resultPath(hostTableName_).c_str());
    std::printf("  plugin's map set      %s\n", resultPath(hostMapSetName_).c_str());
  }
  if (!options_.logPath.empty())
    std::printf("  %s %s\n", engine() ? "run log              " : "plugin's log         ",
                absolutePath(options_.logPath).c_str());
  std::fflush(stdout);
}

}  // namespace

int runAnalysis(Options options) {
  const auto started = std::chrono::steady_clock::now();
  // --merge: the analysis is the parts', read where the blocks read it.
  std::shared_ptr<MergedNull> merged;
  if (!options.mergeParts.empty()) {
    merged = std::make_shared<MergedNull>();
    Options analysis;
    RunFailure failure;
    if (!readPartialNulls(options.mergeParts, *merged, failure) ||
        !mergedRunOptions(options, *merged, analysis, failure))
      return fail(failure);
    std::printf("orvalis-run: merging the %d blocks of a null of %ld rows from %zu partial nulls\n", merged->blocks,
                static_cast<long>(merged->rows.peak.size()), merged->parts.size());
    options = std::move(analysis);
  }
  const bool demo = options.demo;
  const bool desktop = runsPlugin(options.method);
  installSignalHandling();
  AnalysisRun run(std::move(options));
  run.takeMerged(merged);
  try {
    if (demo) run.makeDemoMap();
    run.readMapAndStatistic();
    run.chooseSeedAndThreads();
    if (desktop) run.loadPlugin();
    run.chooseThresholdMaskAndFrame();
    run.chooseNull();
    if (run.blockOnly()) {
      // A block writes its partial null alone: no result, no staging folder.
      if (!run.permutation())
        throw RunFailure::usage("--permutation-block splits a permutation null; this analysis's null is simulated");
      run.announce();
      run.runPermutation();
      run.printBlockSummary(secondsSince(started));
      return kExitSuccess;
    }
    run.prepareOutputs();
    run.announce();
    run.estimateSmoothness();
    if (desktop) {
      run.layOutHost();
      run.runPlugin();
      run.checkCompletion();
      run.takePluginResults();
    } else if (run.permutation()) {
      run.runPermutation();
    } else {
      run.runEngine();
    }
    run.writeResults();
    run.printSummary(secondsSince(started));
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      return fail(
          RunFailure::output("standard output cannot be written: the summary is incomplete (the results "
                             "are in place)"));
    return run.exitStatus();
  } catch (const RunFailure &failure) {
    run.abandon();
    return fail(failure);
  } catch (const std::bad_alloc &) {
    // An allocation that fails anywhere ends the run as a failure of its inputs' size, not an abort.
    run.abandon();
    return fail(RunFailure::input(
        "not enough memory for this run's inputs: the process may not allocate more (ulimit -v, or the "
        "machine's memory)"));
  } catch (const std::exception &problem) {
    run.abandon();
    return fail(RunFailure::run(std::string("the analysis ended without a result: ") + problem.what()));
  }
}

}  // namespace runner
