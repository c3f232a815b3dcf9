// One map's analysis, its last steps: the clusters and every result file, the page, the run
// record and its command line, the summary.
#include "AnalysisRun.h"

namespace runner {
namespace steps {

// The runner's own results beside the plugin's, all published together.
void AnalysisRun::writeResults() {
  // A write that fails because the file size limit cut it short says so.
  auto failed = [this](const std::string &name, const std::string &message) {
    // The staged file is checked first, because a writer that hits the limit can only report its
    // own general message. The lambda returns the failure and each caller throws it, so a message
    // passed in is used only when the file was not cut short.
    return staging_.cutShort(name)
               ? RunFailure::output("'" + resultPath(name) + "': cut short by the file size limit (ulimit -f)")
               : RunFailure::output(message);
  };
  const int iterations = iterations_;
  // Only the engine follows --connectivity; the desktop methods keep the plugin's own partition
  // whatever the option says.
  const ClusterPartition partition = engine() ? ClusterPartition{true, options_.connectivity} : kPluginPartition;
  // The engine lists every cluster (from --min-size) with its corrected p; the desktop methods, as
  // they always did, the survivors alone.
  const int listFrom = engine() ? std::min(options_.listFrom, minClusterSize_) : minClusterSize_;
  // The std::min in listFrom keeps the listing limit at or below the minimum size: with a minimum
  // of 40, a --min-size of 10 lists from 10, while a --min-size of 60 still lists from 40, so the
  // limit cannot hide a survivor. The maps, report, page, record and summary below all read the
  // clusters_ filled here.
  clusters_ = findClusters(map_, threshold_, minClusterSize_, listFrom, maskUsed_, tail_, partition);
  findSubPeaks(map_, options_.peakDistanceMm, kSubPeaksPerCluster, clusters_);
  // The corrected p is kept as text and must be set before the cluster report and record() below,
  // which both take it from the rows.
  for (ClusterRow &row : clusters_.rows) row.correctedP = correctedPText(alphaAtSize(table_, row.size), iterations);

  std::string error;
  // Every writer gets a staging path, so a throw anywhere before publish() leaves no half-made set
  // under the result names in the output folder.
  if (!writeCorrectedMap(staging_.pathOf(correctedName_), map_, clusters_.values, choice_, minClusterSize_, error))
    throw failed(correctedName_, error);
  if (!writeLabelMap(staging_.pathOf(labelsName_), map_, clusters_.labels, error)) throw failed(labelsName_, error);
  // An empty name means the run has no such map. The degrees of freedom go along as the parameter
  // of the t intent; the p maps below have no parameter and pass 0.
  if (!groupMapName_.empty() &&
      !writeFloatMap(staging_.pathOf(groupMapName_), map_, map_.values, kIntentTTest, static_cast<float>(choice_.df1),
                     "Orvalis one-sample t of " + std::to_string(group_.subjects) + " subjects", error))
    throw failed(groupMapName_, error);
  if (!voxelPName_.empty() &&
      !writeFloatMap(staging_.pathOf(voxelPName_), map_, voxelP_, kIntentPValue, 0.0f,
                     "Orvalis voxel-level familywise p, " + std::to_string(iterations_) + " sign flips", error))
    throw failed(voxelPName_, error);
  // One name switches both TFCE maps: tfcePName_ is not tested by itself, and the p map is tried
  // only after the first map was written.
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
  // The volume number is added only for a file of several volumes, where the stem alone would not
  // tell which one was analysed.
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
  // The record copies the clusters, their corrected p and the result names, so it is built after
  // those are final and before the page, which takes its facts from it.
  record_ = record();
  {
    const std::string json = runRecordJson(record_);
    std::FILE *file = std::fopen(staging_.pathOf(recordName_).c_str(), "w");
    const bool written = file != nullptr && std::fwrite(json.data(), 1, json.size(), file) == json.size();
    // A successful fwrite may have only filled the buffer, so the result of fclose counts too: a
    // full disk can first show there. The order of the tests matters: a null file is never closed,
    // and an open one is closed even when the write was short.
    if (file == nullptr || std::fclose(file) != 0 || !written)
      throw failed(recordName_, "'" + resultPath(recordName_) + "': cannot be written");
  }
  // Needs plotSvg_ and record_, both set above; called earlier it would draw a page without the
  // plot and the run's facts.
  if (!options_.noReport) writeResultsPage();
  // The host's map set must read back with the record the run ended with.
  if (!engine()) {
    standin::SavedMapSet saved;
    // The empty test guards front(). The file must be read here, before keepHostFiles() may rename
    // it away from kMapSetFile.
    if (!standin::readMapSetFile(staging_.pathOf(kMapSetFile), saved) || saved.maps.empty() ||
        saved.maps.front().params.ClusterSizeThreshold != minClusterSize_)
      throw failed(kMapSetFile, "'" + resultPath(kMapSetFile) + "': the host's map set could not be saved whole");
    keepHostFiles();
  }
  // Comes after keepHostFiles(), so that host files which were asked for already stand under the
  // names they are published with.
  if (!staging_.checkComplete(resultNames_, outFolder_, error)) throw RunFailure::output(error);
  // The log is part of the run: when standard output cannot take it, nothing is published.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw RunFailure::output("standard output cannot be written: the plugin's log is incomplete");
  // The log is closed before the lock is taken, so a log that cannot be completed stops the run
  // while the earlier results in the folder are still untouched.
  if (!closeChecked(log_.file, error))
    throw RunFailure::output("--log '" + options_.logPath + "': cannot be written (" + error + ")");
  // One run at a time puts its set in place; what dead runs left in the folder goes first.
  if (!lock_.acquire(outFolder_, !options_.noWait, stderr, error)) throw RunFailure::output(error);
  for (const std::string &line : cleanLeftovers(outFolder_)) warn(line);
  if (!staging_.publish(resultNames_, outFolder_, error, lackingResultNames(stem_, resultNames_)))
    throw RunFailure::output(error);
  // The staging folder goes while the lock is still held. Other runs clean the output folder only
  // under the same lock, so they do not meet this one half removed.
  staging_.remove();
  lock_.release();
}

// With --host-files, the plugin's two files go out under the map's name like the others.
void AnalysisRun::keepHostFiles() {
  // Without the option both files stay in staging under the plugin's names and are not renamed for
  // publishing.
  if (!options_.hostFiles) return;
  const std::pair<const char *, const std::string *> files[] = {{kTableFile, &hostTableName_},
                                                                {kMapSetFile, &hostMapSetName_}};
  // Both paths lie in the staging folder, so this is a plain rename and not yet the publishing.
  // The first failure throws and leaves the second file as it was.
  for (const auto &file : files)
    if (std::rename(staging_.pathOf(file.first).c_str(), staging_.pathOf(*file.second).c_str()) != 0)
      throw RunFailure::output("'" + resultPath(*file.second) + "': cannot be written");
}

// The results page: the run record's facts with the run's warnings, drawn over the map itself
// or the underlay.
void AnalysisRun::writeResultsPage() {
  // The page starts from the stored record, not from a fresh one, so its facts match the JSON file
  // written just before. Only what the record does not carry in this form is added below.
  ReportFacts facts = reportFactsOf(record_);
  facts.mapName = map_.path;
  facts.underlayName = options_.underlayPath;
  facts.plotSvg = plotSvg_;
  facts.run.push_back({"voxel axes", axisCodes(voxelAxes(map_.voxelToMm))});
  facts.run.push_back(
      {"underlay", options_.underlayPath.empty() ? "none: the analysis region in grey" : options_.underlayPath});
  // When --vmax was not given, facts.vmax keeps the default of ReportFacts.
  if (options_.vmax) facts.vmax = *options_.vmax;
  if (!engine()) facts.run.push_back({"plugin", pluginPath_});
  facts.run.push_back({"finished", localTime()});
  // This assignment replaces the whole list, so it has to come before the warnings appended below.
  facts.warnings = runWarnings_;
  if (alphaNotReached_) {
    char text[256];
    // The sentence is added here because runWarnings_ does not get it from this function:
    // printSummary() is where it is handed to warn(). record() appends the same words, and the
    // three texts should be changed together.
    std::snprintf(text, sizeof text,
                  "no simulated cluster size reaches the maximum alpha %g: the minimum cluster size %d is the largest "
                  "simulated size, and its alpha is %g",
                  maxAlpha_, minClusterSize_, *alphaNotReached_);
    facts.warnings.push_back(text);
  }
  if (!engine()) {
    // The search is case-sensitive and takes a line with "Warning" anywhere in it. Message boxes
    // are added without a filter and appear on the page only; record() keeps just the log lines.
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
  // The volumes are passed as pointers to this object's own data, without copying, so those
  // vectors must not change until writeReportPage() returns. A null underlay or region tells it
  // that the run had none.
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

// Gathers the facts from the finished run without changing it, then builds the command that
// repeats it. Later blocks overwrite earlier fields on purpose, so their order matters:
// fwhmSource, for example, is set up to three times and the last setting wins.
RunRecord AnalysisRun::record() const {
  RunRecord r;
  r.version = programVersion();
  r.inputPath = absolutePath(map_.path);
  // A checksum that cannot be computed does not fail the run; the field is emptied so that no
  // partial value is recorded.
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
  // A Z map is given to the plugin as t, so the plugin's statistic and degrees of freedom are
  // recorded apart from the map's own, where Z has none and only F has a second.
  r.pluginStatistic = choice_.type == Statistic::Z ? "t" : statisticName(choice_.type);
  r.pluginDf1 = choice_.recordDf1();
  r.pluginDf2 = choice_.recordDf2();
  // The float goes through its printed text to become a double. Widened directly, a float 0.1
  // would be recorded as 0.10000000149; read back from text, it is the decimal that the text
  // shows. The same text follows --threshold in the command below.
  r.threshold = std::strtod(numberText(threshold_).c_str(), nullptr);
  r.voxelP = engine() ? runVoxelP() : std::strtod(numberText(static_cast<float>(runVoxelP())).c_str(), nullptr);
  r.pSided = pSidedName();
  r.tail = tailName(tail_);
  const float fwhm = answers_.fwhm.value_or(0.0f);
  // The engine keeps its smoothness as doubles with one value per axis. The desktop methods have a
  // single answer, which the loop copies to all three axes. In mm, 2.5 voxels along an axis of 3
  // mm voxels become 7.5.
  r.fwhmVoxels = engine() ? smoothness_.used.value_or(0.0) : std::strtod(numberText(fwhm).c_str(), nullptr);
  for (int a = 0; a < 3; a++) {
    r.fwhmAxisVoxels[a] = engine() ? fwhmAxis_[a] : r.fwhmVoxels;
    r.fwhmMm[a] = r.fwhmAxisVoxels[a] * map_.voxelMm[a];
  }
  r.fwhmSource = fwhmSourceRecord(smoothness_);
  // A value given with --fwhm by a repeated run keeps where the first run found it.
  if (smoothness_.source == FwhmSource::Option && !options_.fwhmOrigin.empty()) r.fwhmSource = options_.fwhmOrigin;
  // The estimate held with the smoothness comes first; the one from the dialogue's answers is only
  // the fallback. With neither, the field is left unset here.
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
  // A mask typed at the prompt wins over --mask, and a "no" in the dialogue overrides both. For
  // the engine answeredNo is always false, so its masks are not dropped here.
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
  // Each non-zero byte counts as one voxel, whatever its value. An empty mask means no
  // restriction, and then the map's full voxel count is recorded.
  for (unsigned char b : maskUsed_) inside += b != 0;
  r.regionVoxels = !maskUsed_.empty() ? inside : static_cast<long>(map_.values.size());
  r.iterations = iterations_;
  r.seed = seed_;
  r.threads = threads_;
  r.method = methodName(options_.method);
  // The special cases are tested before the general one: with engine() first, a permutation or
  // mixed-model run would be recorded as "gaussian".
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
  // Comes after the smoothness source was set above, because a permutation run replaces it.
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
  // For example, 40 voxels of 3 x 3 x 3 mm give 40 * 27 = 1080 mm3.
  r.minClusterVolumeMm3 = minClusterSize_ * map_.voxelMm[0] * map_.voxelMm[1] * map_.voxelMm[2];
  r.table = table_;
  r.clusters = clusters_.rows;
  // clusterP runs parallel to clusters: entry k belongs to row k, so neither may be sorted or
  // filtered alone.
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
  // The group form names the subjects' input and carries no --type, --df or --df2; the single-map
  // form must state them. Paths are made absolute so the command does not depend on the folder it
  // is run from.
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
  // One number is enough when the three axes are exactly equal; otherwise all three are given, as
  // in "2.5,2.5,3". The desktop methods always give one.
  if (engine() && !(fwhmAxis_[0] == fwhmAxis_[1] && fwhmAxis_[1] == fwhmAxis_[2]))
    fwhmAnswer += "," + doubleText(fwhmAxis_[1]) + "," + doubleText(fwhmAxis_[2]);
  if (permutation()) {
    // Asked for as many as the run took: every sign vector again where it took them all.
    c.insert(c.end(), {"--null", "permutation", "--permutations", std::to_string(r.iterations)});
    if (options_.tfce) c.push_back("--tfce");
    if (options_.subjectsPath.empty()) c.insert(c.end(), {"--residuals", absolutePath(options_.residualsPath)});
  } else {
    // A mixed-model run repeats its fit instead of pinning --fwhm. Beside --residuals the null is
    // spelled out as "simulation", since the permutation command above passes --residuals as well.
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
  // Written only for commands that carry --fwhm. The repeated run would otherwise record its
  // smoothness as coming from the option; with the origin passed on, record() restores the first
  // source. A value that did come from --fwhm needs no origin.
  if (!permutation() && !mixedFit_ && r.fwhmSource != "--fwhm") c.insert(c.end(), {"--fwhm-origin", r.fwhmSource});
  if (!r.maskPath.empty()) c.insert(c.end(), {"--mask", r.maskPath});
  if (options_.maskAnyAffine) c.push_back("--mask-any-affine");
  // Also added when a non-zero region was found but the dialogue's answer was "no": without the
  // flag, the command would not say that this region was turned down.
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
    // The smallest non-zero alpha that n iterations can show is 1/n. With 1000 iterations that is
    // 0.001, so a maximum of 0.0005 gets the extra hint while 0.01 does not. The first test keeps
    // the division from a zero count.
    if (iterations > 0 && 1.0 / iterations > maxAlpha_) {
      std::snprintf(text, sizeof text, " (%d iterations cannot show an alpha below %g; raise --iterations)", iterations,
                    1.0 / iterations);
      // The buffer is used twice; this is sound because message already holds its own copy of the
      // first text.
      message += text;
    }
    warn(message);
    std::printf(
        "  minimum cluster size  %d voxels (%g mm3), alpha %g, NOT below the maximum %g, %d iterations, FWHM "
        "%s%s\n",
        minClusterSize_, minClusterSize_ * voxelVolume, *alphaNotReached_, maxAlpha_, iterations, fwhmText().c_str(),
        within);
  } else {
    // A permutation run leaves out the FWHM, here and in the smoothness line below, because its
    // null does not use one.
    if (permutation())
      std::printf("  minimum cluster size  %d voxels (%g mm3), maximum alpha %g, %d sign flips%s\n", minClusterSize_,
                  minClusterSize_ * voxelVolume, maxAlpha_, iterations, within);
    else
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
  // Survivors are counted by their flag, since the engine's rows may also hold clusters below the
  // minimum size.
  for (const ClusterRow &r : clusters_.rows) surviving += r.survives ? 1 : 0;
  // F has no sign, so its name is printed without bars, while t and Z appear as "|t|" or "|Z|".
  // The temporary string behind c_str() lives until printf returns; moving the pointer into a
  // variable first would leave it dangling.
  std::printf("  surviving clusters    %zu of %d %s %s > %g\n", surviving, clusters_.clusterCount,
              tail_ == Tail::Both       ? "of either sign beyond"
              : tail_ == Tail::Positive ? "above"
                                        : "below minus",
              bothSigns ? ("|" + std::string(statisticName(choice_.type)) + "|").c_str() : statisticName(choice_.type),
              threshold_);
  if (surviving == 0)
    std::printf("    no cluster survives: none of the map's clusters has %d voxels or more\n", minClusterSize_);
  // The first rows are taken as the survivors without testing the flag again, so this relies on
  // findClusters() putting them ahead of the smaller clusters.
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
    // Starts at 1, the largest value a p can have, so an empty map would print 1.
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
  // The two labels are padded to the same width, which keeps the path in the column of the lines
  // above.
  if (!options_.logPath.empty())
    std::printf("  %s %s\n", engine() ? "run log              " : "plugin's log         ",
                absolutePath(options_.logPath).c_str());
  std::fflush(stdout);
}

}  // namespace steps
}  // namespace runner
