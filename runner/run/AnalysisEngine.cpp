// One map's analysis by the engine: the permutation null (whole, in blocks or streamed), the
// long-tailed noise model's fit, the engine's questions at the terminal, the simulated null.
#include "AnalysisRun.h"

namespace runner {
namespace steps {

// The permutation null: sign flips of the subjects' maps (their group t map is the map), or of the
// group model's residuals beside the group map, thresholded and labelled as the map is.
void AnalysisRun::runPermutation() {
  // A log that cannot be written throws here, before the user is asked anything or a sign flip is
  // made.
  openLog();
  maxAlpha_ = static_cast<float>(options_.alpha.value_or(kDefaultAlpha));
  const long asked = options_.permutations.value_or(kDefaultPermutations);
  // The interactive answers replace both the count and the alpha, so they must be in place before
  // the question is filled and before the null is turned into a minimum size.
  if (options_.interactive) {
    iterations_ = static_cast<int>(asked);
    iterations_ = askWhole(QuestionTerminal{}, "Sign flips of the permutation null", iterations_,
                           static_cast<int>(kPermutationsMin), static_cast<int>(kPermutationsMax));
    maxAlpha_ = static_cast<float>(askNumber(QuestionTerminal{}, "Familywise alpha for the minimum cluster size",
                                             maxAlpha_, kAlphaMin, kAlphaMax, false));
  } else {
    iterations_ = static_cast<int>(asked);
  }
  // With --subjects the series is in place already: readSubjects filled group_ and streamed_ and
  // set the statistic to a t. Only residuals are still to be read here, and the map beside them is
  // the user's own, so its statistic has to be checked first.
  if (options_.subjectsPath.empty()) {
    if (choice_.type != Statistic::T)
      throw RunFailure::usage("--residuals: sign flips of residuals make the null of a one-sample t map; this map is " +
                              std::string(statisticName(choice_.type)) +
                              " (use --null simulation for its smoothness alone)");
    std::string error;
    // A merge takes the blocks' rows: it scans the series for the region alone, never holds it.
    if (!readFlipSeries(options_.residualsPath, map_, false, merged_ ? 0.0 : memoryBound(), group_, streamed_, nullptr,
                        error))
      throw RunFailure::input("--residuals: " + error);
    if (group_.nonFiniteVoxels > 0)
      warn("--residuals '" + options_.residualsPath + "': " + std::to_string(group_.nonFiniteVoxels) +
           " voxels are not finite numbers in some volume; they read 0 in every volume");
  }
  // A given mask wins over the automatic region. With --whole-box and no mask both are empty, and
  // the empty region is passed on as it is. The same maskUsed_ serves the null and the p maps
  // below, so observed and null values cover the same voxels.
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
  // The question borrows the map's values by pointer, so map_.values must not be replaced or
  // resized while the question is in use. For --subjects these values are the group t map that
  // readSubjects moved in.
  question.observed = &map_.values;
  question.tfce = options_.tfce;
  // nullRows and its progress callback dereference progress_, so the display has to exist before
  // the call.
  progress_.emplace(stderr, progressStyleFor(stderr, options_.quiet));
  try {
    engine::NullMaxima rows = nullRows(question);
    // In a block run nullRows has already written the partial null and finished the display. One
    // block's rows cannot give the minimum size, the table or the p maps, so those members are
    // left untouched.
    if (blockOnly()) return;
    permutation_ = permutationAnswerOf(std::move(rows), question, maxAlpha_, group_.subjects);
  } catch (const std::bad_alloc &) {
    progress_->finish();
    throw RunFailure::run("not enough memory for the permutation null of " + std::to_string(group_.subjects) + " maps");
  }
  // A whole null has finished its display in nullRows already and a merge never started one, so
  // this call can be a second finish or one without a start.
  progress_->finish();
  // The count asked for gives way to the count the answer holds: permutationRowsOf settles the
  // number of rows from the subjects as well as the request, and the null may be exhaustive. What
  // reads iterations_ later gets the real number.
  iterations_ = static_cast<int>(permutation_.permutations);
  minClusterSize_ = permutation_.minClusterSize;
  table_ = permutation_.tableRows;
  // Each p map pairs an observed map with the null peaks of the same quantity: t values with
  // peaks, TFCE values with tfcePeaks. The two are on different scales, so crossing them would
  // give meaningless p values.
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
  // The bound is settled at the first call and kept, so reading the series and making the rows
  // work to the same figure. --memory takes precedence, and the machine's default is then not
  // worked out.
  if (!memoryBytes_) {
    std::string basis;
    memoryBytes_ = options_.memoryBytes ? *options_.memoryBytes : defaultMemoryBound(basis);
  }
  return *memoryBytes_;
}

// What makes this run's null the null it is, as a partial null names it.
nlohmann::json AnalysisRun::nullAnalysis(const PermutationQuestion &question, long rows, bool exhaustive) const {
  // These facts serve twice: a block run writes them into its partial null, and a merge builds
  // them afresh and compares them with the parts'. A fact added or changed here therefore affects
  // both what is stored and which parts are accepted.
  NullFacts facts;
  facts.arguments = analysisWords(options_.words);
  facts.folder = absolutePath(".");
  // Paths are made absolute, so an input is named the same way from whichever folder a block was
  // started. Optional inputs are listed only when given.
  facts.inputs.push_back({options_.subjectsPath.empty() ? "the map" : "--subjects", absolutePath(map_.path)});
  if (!options_.residualsPath.empty()) facts.inputs.push_back({"--residuals", absolutePath(options_.residualsPath)});
  if (!options_.maskPath.empty()) facts.inputs.push_back({"--mask", absolutePath(options_.maskPath)});
  if (!options_.underlayPath.empty()) facts.inputs.push_back({"--underlay", absolutePath(options_.underlayPath)});
  facts.null = options_.subjectsPath.empty() ? "sign flips of the residuals" : "sign flips of the subjects' maps";
  facts.subjects = group_.subjects;
  // Region, threshold, seed and TFCE settings are taken from the question and not from the
  // options, so the record states what the rows are really made with.
  facts.region = question.region;
  facts.gridVoxels = static_cast<long>(map_.values.size());
  facts.threshold = question.threshold;
  facts.tails = tailName(tail_);
  facts.connectivity = options_.connectivity;
  facts.seed = question.seed;
  // This is the settled size of the whole null, not the number asked for and not one block's
  // share, so every block of a null records the same figure.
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
  // Called only after the display has finished, so that the note does not land in the middle of a
  // progress line. It prints nothing when the series is held in memory.
  auto streamedNote = [this]() {
    if (!streamed_.active) return;
    std::printf("orvalis-run: %s\n", streamed_.plan.c_str());
    std::fflush(stdout);
  };
  // A merge makes no rows: it describes the present inputs as a block would and takes the parts'
  // rows only if the descriptions agree. Otherwise rows from another map, mask or seed would be
  // judged against this map.
  if (merged_) {
    std::string difference;
    if (!sameAnalysis(merged_->analysis, nullAnalysis(question, rows, exhaustive), difference))
      throw RunFailure::input("--merge: the parts are not of this analysis as its inputs now stand: " + difference);
    return merged_->rows;
  }
  // The whole null is rows 0 to rows - 1 in one call. A block calls the same function with its own
  // first row and count, under the same seed and the same row numbering.
  if (!blockOnly()) {
    progress_->start(static_cast<int>(rows));
    engine::NullMaxima all = permutationRows(group_, streamed_, map_, question, 0, rows, memoryBound(), update);
    progress_->finish();
    streamedNote();
    return all;
  }
  const auto [index, blocks] = *options_.permutationBlock;
  // One of the rows is not counted as a sign flip: 1000 rows hold 999 flips and can make at most
  // 999 blocks. With more, some block would have none.
  if (blocks > rows - 1)
    throw RunFailure::usage("--permutation-block " + std::to_string(index) + "/" + std::to_string(blocks) + ": the " +
                            std::to_string(rows - 1) + " sign flips of the null cannot make " + std::to_string(blocks) +
                            " blocks");
  // The description, the block's range, the folder and the file name are all settled before the
  // long computation, so a failure in any of them costs no sign flips. Only the writing of the
  // file can still fail afterwards.
  const nlohmann::json analysis = nullAnalysis(question, rows, exhaustive);
  // Fills blockFirst_ and blockRows_, which printBlockSummary reads once the run is over.
  blockRows(rows, index, blocks, blockFirst_, blockRows_);
  std::string error;
  const std::string folder = absolutePath(options_.outDir.empty() ? "." : options_.outDir);
  if (!makeFolders(folder, options_.outDir.empty() ? "." : options_.outDir, error)) throw RunFailure::output(error);
  // The stem from prepareOutputs is used when there is one, since it also carries the volume
  // number of a map with several volumes; otherwise the name is made from the map's path.
  partPath_ = joined(folder, partialNullName(stem_.empty() ? mapStem(map_.path) : stem_, index, blocks));
  progress_->start(static_cast<int>(blockRows_));
  engine::NullMaxima block =
      permutationRows(group_, streamed_, map_, question, blockFirst_, blockRows_, memoryBound(), update);
  progress_->finish();
  streamedNote();
  if (!writePartialNull(partPath_, analysis, index, blocks, block, error)) throw RunFailure::output(error);
  return block;
}

// Valid only after nullRows has made a block, which sets the range and partPath_.
void AnalysisRun::printBlockSummary(double seconds) const {
  const auto [index, blocks] = *options_.permutationBlock;
  // The range is printed with both ends included: a first flip of 251 and 250 rows read as 251 to
  // 500.
  std::printf("\norvalis-run: block %d of %d done in %.1f s: sign flips %llu to %llu\n", index, blocks, seconds,
              static_cast<unsigned long long>(blockFirst_),
              static_cast<unsigned long long>(blockFirst_) + static_cast<unsigned long long>(blockRows_) - 1);
  std::printf("  partial null          %s\n", partPath_.c_str());
  // The pattern has to match the names partialNullName gives, with the same fallback for the stem:
  // for a stem "map" and 4 blocks it is map_null_block_*_of_4.json, in the folder of this block's
  // own file.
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
  // The fit is confined to maskUsed_, so runEngine must have chosen the region before calling
  // this.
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
    // For 200 volumes, a model with 190 degrees of freedom passes 190, while one with 199 or more,
    // or with none known, passes 0 and so gives no figure of its own.
    const double df = modelDf > 0 && modelDf < series.volumes - 1 ? modelDf : 0;
    engine::ResidualAutocorrelation pooled(grid, map_.voxelMm, series.volumes, region, df,
                                           engine::kAutocorrelationRadiusMm, threads_);
    // Each pass reads the volumes from the file again and hands them on one at a time, so the
    // series is not held here. finish comes only after the last pass.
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
  // The fit is not tried when the autocorrelation failed, so the message keeps the first reason.
  if (!made || !engine::fitMixedAutocorrelation(empirical, fit, error))
    throw RunFailure::input("the autocorrelation of " + source + " cannot be fitted (" + error +
                            "); give --noise-model gaussian, or the smoothness with --fwhm F");
  // From here on the run is a long-tailed one: the width is not asked for, the check of the
  // per-axis widths is skipped, fwhmText answers in millimetres, and the simulation is given the
  // model.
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
  // The most specific source wins: widths for each axis, then one width for all three, then the
  // runner's own estimate. With none of them fwhmAxis_ stays as it was, and the check below
  // decides.
  if (options_.fwhmAxes)
    for (int a = 0; a < 3; a++) fwhmAxis_[a] = (*options_.fwhmAxes)[static_cast<std::size_t>(a)];
  else if (options_.fwhm)
    for (double &axis : fwhmAxis_) axis = *options_.fwhm;
  else if (smoothness_.runner)
    for (int a = 0; a < 3; a++) fwhmAxis_[a] = smoothness_.runner->axisVoxels[a];
  iterations_ = options_.iterations.value_or(kDefaultIterations);
  maxAlpha_ = static_cast<float>(options_.alpha.value_or(kDefaultAlpha));
  maskUsed_ = !mask_.empty() ? mask_ : region_;
  // The order matters: the fit needs the region chosen above, and the questions look at mixedFit_
  // to decide whether to ask for a width.
  if (mixedNoise(options_)) fitNoiseModel();
  if (options_.interactive) askEngineQuestions();
  // Written as a negated "at least 0" so that NaN, which fails every comparison, is refused along
  // with negative widths. A single zero axis passes, as in 2 x 2 x 0, but 0 x 0 x 0 does not.
  if (!mixedFit_ && (!(fwhmAxis_[0] >= 0 && fwhmAxis_[1] >= 0 && fwhmAxis_[2] >= 0) ||
                     fwhmAxis_[0] + fwhmAxis_[1] + fwhmAxis_[2] <= 0))
    throw RunFailure::input("the map's smoothness could not be estimated; give it with --fwhm F or --residuals FILE");
  // The one figure for the smoothness is the geometric mean, which keeps the product of the
  // widths: 2 x 4 x 8 voxels give 4.
  smoothness_.used = std::cbrt(fwhmAxis_[0] * fwhmAxis_[1] * fwhmAxis_[2]);

  EngineNullQuestion question;
  for (int a = 0; a < 3; a++) {
    question.dims[a] = map_.dims[a];
    question.fwhmVoxels[a] = fwhmAxis_[a];
  }
  question.region = maskUsed_;
  // The mixed model's widths are in millimetres while the Gaussian ones are in voxels, so only the
  // model needs the voxel size beside it.
  if (mixedFit_) {
    question.mixed = mixedFit_->model;
    for (int a = 0; a < 3; a++) question.voxelMm[a] = map_.voxelMm[a];
  }
  // The null fields are z fields whatever the map's statistic, so the threshold is carried over as
  // a p value and not as a number. runVoxelP halves it for a one-sided run: a two-sided 0.002
  // becomes 0.001, which must go with the matching single tail below.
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
  // Logged before the display starts, so the line does not cut into it under --verbose.
  logLine(line);
  progress_.emplace(stderr, progressStyleFor(stderr, options_.quiet));
  progress_->start(iterations_);
  try {
    engineNull_ =
        simulateEngineNull(question, maxAlpha_, [this](long done) { progress_->update(static_cast<int>(done)); });
  } catch (const std::bad_alloc &) {
    // The display is closed before the failure is thrown, as on the ordinary way out.
    progress_->finish();
    throw RunFailure::run("not enough memory to simulate null fields of this grid and smoothness (FWHM " + fwhmText() +
                          ")");
  }
  progress_->finish();
  // The minimum size and the table are copied to the members the permutation null and the plugin's
  // run also fill, so later steps can read them whatever the method.
  minClusterSize_ = engineNull_.minClusterSize;
  table_ = engineNull_.tableRows;
  std::snprintf(line, sizeof line,
                "engine: z threshold %g, largest null cluster %ld voxels, minimum cluster size %d at "
                "alpha %g",
                static_cast<double>(engineNull_.zThreshold), engineNull_.largestNullCluster, minClusterSize_,
                static_cast<double>(maxAlpha_));
  logLine(line);
}

}  // namespace steps
}  // namespace runner
