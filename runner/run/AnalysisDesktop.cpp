// One map's analysis by a desktop method: the plugin loaded, the map laid out in the stand-in
// host, the dialogue answered, and the plugin's table and minimum size taken back.
#include "AnalysisRun.h"

namespace runner {
namespace steps {

void AnalysisRun::loadPlugin() {
  std::string error;
  ::setenv(kSeedVariable, std::to_string(seed_).c_str(), 1);
  if (options_.threads) ::setenv(kThreadsVariable, std::to_string(*options_.threads).c_str(), 1);
  ::setenv(kSimulationModeVariable, pluginSimulationMode(options_.method), 1);
  pluginPath_ = pluginPathFor(options_.pluginPath);
  if (!loaded_.load(pluginPath_, error)) throw RunFailure::run(error);
}

// The stand-in host, laid out as the desktop host would hold the map, with the progress display.
void AnalysisRun::layOutHost() {
  layOutWorkspace(map_.dims, resolution_, choice_, threshold_, map_.values);
  progress_.emplace(stderr, progressStyleFor(stderr, options_.quiet));
  sharedTerminal_ = ::isatty(::fileno(stdout)) && ::isatty(::fileno(stderr));
  startFolder_ = absolutePath(".");
  openLog();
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

}  // namespace steps
}  // namespace runner
