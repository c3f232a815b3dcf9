/*
 * Turns a set of options into a finished analysis and an exit status. runAnalysis first settles
 * the options, which for a merge come from the partial nulls, then hands them to one AnalysisRun
 * that holds the state between steps. The steps run in a fixed order, from map to threshold to
 * null to results, and split three ways in the middle: plugin, permutation or simulation. Failures
 * inside the steps arrive as exceptions and leave as one message and a status.
 */
#include "Runner.h"

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "AnalysisRun.h"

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

std::string mapStem(const std::string &mapPath) {
  std::size_t slash = mapPath.rfind('/');
  std::string name = slash == std::string::npos ? mapPath : mapPath.substr(slash + 1);
  // The strict comparison keeps a name that is nothing but the suffix, so ".nii" stays ".nii" and
  // never becomes empty here.
  auto strip = [&name](const char *suffix) {
    std::size_t n = std::strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
      name.erase(name.size() - n);
      return true;
    }
    return false;
  };
  // The compression suffix goes first so that the image suffix is then at the end:
  // "maps/sub.nii.gz" becomes "sub.nii", then "sub". At most one image suffix is removed, so
  // "a.img.nii" gives "a.img".
  strip(".gz");
  if (!strip(".nii")) {
    if (!strip(".hdr")) strip(".img");
  }
  // Empty only when the path is empty or ends in a slash.
  return name.empty() ? "map" : name;
}

int runAnalysis(Options options) {
  using steps::AnalysisRun;
  using steps::fail;
  using steps::secondsSince;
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
  // Both flags are read before the options are moved into the run below.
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
    // Buffered output may fail only when flushed, so the check comes last. It returns without
    // abandon(), because the results are already written.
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
