// One map's analysis as the run's state and its steps, shared by the run room's files (inputs,
// desktop, engine, results): a step that cannot go on throws the run's failure; whatever the run
// holds is let go of on the way out. Private to runner/run.
#pragma once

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
#include "Runner.h"

namespace runner {
namespace steps {

using dialogue::kCompletedLine;
using dialogue::kSimulationStartLine;
const char kMaskHostFile[] = "mask.msk";
const char kRegionHostFile[] = "region.msk";
// The plugin's environment: the noise stream's start, its smoothing workers and its mode.
constexpr const char *const kSeedVariable = plugin_environment::kSeed;
constexpr const char *const kThreadsVariable = plugin_environment::kThreads;
constexpr const char *const kSimulationModeVariable = plugin_environment::kSimulationMode;
constexpr int kSummaryClusters = 10;  // clusters listed in the summary; the report has them all
constexpr int kFewestSubjects = 3;    // sign flips of fewer maps cannot reach any useful alpha
constexpr std::size_t kResidualAutocorrelationBytesPerVoxel = 25;  // ResidualAutocorrelation's passes
constexpr int kIntentPValue = 22;                                  // NIFTI_INTENT_PVAL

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

inline void printWarning(const std::string &message) {
  std::fprintf(stderr, "orvalis-run: warning: %s\n", message.c_str());
}

inline std::string localTime() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[64] = "";
  if (::localtime_r(&now, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
  return text;
}

inline int fail(const RunFailure &failure) {
  std::fflush(stdout);
  std::fprintf(stderr, "orvalis-run: error: %s\n", failure.message.c_str());
  return failure.status;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline bool exists(const std::string &path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

inline std::string joined(const std::string &folder, const std::string &name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

inline std::string demoFolder(const std::string &requested) {
  if (!requested.empty()) return requested;
  std::string folder = kDemoFolder;
  for (int k = 2; exists(folder); k++) folder = std::string(kDemoFolder) + "-" + std::to_string(k);
  return folder;
}

inline void showMessageBox(std::FILE *out, const std::string &text) {
  std::string rule(text.size() + 4, '-');
  std::fprintf(out, "+%s+\n|  %s  |\n+%s+\n", rule.c_str(), text.c_str(), rule.c_str());
}

// The shortest decimal text that reads back as the same float.
inline std::string numberText(float value) {
  char text[40];
  for (int digits = 6; digits <= 9; digits++) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  return text;
}

inline std::string doubleText(double value) {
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
inline std::string tooFewEntriesMessage(const AnswerRecord &answers, const std::string &tablePath) {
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

inline std::string earlyEndMessage(const AnswerRecord &answers, const std::string &tablePath) {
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

}  // namespace steps
}  // namespace runner
