// One map's analysis, its first steps: the map (or the subjects' maps) and its statistic, the
// seed and threads, the threshold, mask and region, the null's source, the output names, the
// announcement and the smoothness estimate.
#include "AnalysisRun.h"

namespace runner {
namespace steps {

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
  // A merge takes the blocks' rows: it scans the maps for the group map alone, never holds them.
  if (!readFlipSeries(options_.subjectsPath, map_, true, merged_ ? 0.0 : memoryBound(), group_, streamed_, &groupT,
                      error))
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

void AnalysisRun::openLog() {
  if (!options_.logPath.empty()) {
    log_.file = std::fopen(options_.logPath.c_str(), options_.appendLog ? "a" : "w");
    if (log_.file == nullptr) throw RunFailure::output("--log '" + options_.logPath + "': cannot be written");
  }
}

}  // namespace steps
}  // namespace runner
