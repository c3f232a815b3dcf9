// orvalis-run end to end on the smoothness it answers with (its own estimate from the map or the
// residuals, --fwhm, the plugin's), a plugin estimate that is not a number, a maximum alpha that
// no size reaches, and a table too short for the fit; and the interactive defaults.
#include <gtest/gtest.h>
#include <nifti1_io.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Dialogs.h"
#include "NiftiHeader.h"
#include "NullFields.h"
#include "RunnerOptions.h"
#include "runner_test_support.h"

namespace fs = std::filesystem;
using namespace runner;

using namespace runnertest;

namespace {

// Gives 24 * 24 * 24 = 13824 voxels, the count the expected messages quote.
constexpr int kEdge = 24;
const int kDims[3] = {kEdge, kEdge, kEdge};
// The value itself fits a float, so the voxel still counts as finite; its square, 1e40, is beyond
// the float maximum of about 3.4e38 but fits a double.
constexpr float kOverflowingValue = 1e20f;  // its square overflows the plugin's float sums

// A float32 t map (df 1000, 2 mm voxels), or a 4D series when `volumes` > 1.
void writeImage(const std::string &path, const std::vector<float> &values, int volumes = 1) {
  // The first entry is the number of dimensions; the fourth axis holds the volumes.
  int dims[8] = {volumes > 1 ? 4 : 3, kEdge, kEdge, kEdge, volumes, 1, 1, 1};
  // The last argument asks for no voxel buffer, as the values are attached further down.
  nifti_image *image = nifti_make_new_nim(dims, DT_FLOAT32, 0);
  ASSERT_NE(image, nullptr);
  NiftiHeader owner(image);
  // The NIfTI structure keeps voxel sizes both in named fields and in pixdim, so both are set to
  // agree.
  image->dx = image->dy = image->dz = 2.0f;
  image->pixdim[1] = image->pixdim[2] = image->pixdim[3] = 2.0f;
  image->xyz_units = NIFTI_UNITS_MM;
  // Only a map is marked as a t statistic with its degrees of freedom; a residual series carries
  // no intent.
  image->intent_code = volumes > 1 ? 0 : NIFTI_INTENT_TTEST;
  image->intent_p1 = volumes > 1 ? 0.0f : 1000.0f;
  ASSERT_EQ(nifti_set_filenames(image, path.c_str(), 0, image->byteorder), 0);
  // The image needs a pointer to writable data, which the const argument cannot give.
  std::vector<float> copy(values);
  image->data = copy.data();
  nifti_image_write(image);
  // Detaches the vector's memory before the function ends. The vector is destroyed before owner,
  // and its memory must not be freed a second time through the image.
  image->data = nullptr;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The files of one case: a null map smoothed to FWHM 2, the same with one overflowing voxel,
// a sparse map of two blocks (too few voxels to estimate from) with one, and residuals.
class SmoothnessRun : public testing::Test {
 protected:
  // Runs once for all tests of the fixture, which share these input files and write their results
  // to output folders of their own.
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    std::vector<float> field = validation::gaussianNullField(kDims, 2.0, 7);
    writeImage(*folder_ / "null.nii", field);
    // Changed only after null.nii is written, so the two files differ in this one voxel.
    field[static_cast<std::size_t>(12 + kEdge * (12 + kEdge * 12))] = kOverflowingValue;
    writeImage(*folder_ / "overflow.nii", field);
    std::vector<float> sparse(field.size(), 0.0f);
    // Indices 3 to 5 on each axis make 27 voxels with 18 pairs per axis, too few for the runner's
    // map estimate.
    for (int z = 3; z <= 5; z++)
      for (int y = 3; y <= 5; y++)
        for (int x = 3; x <= 5; x++) sparse[static_cast<std::size_t>(x + kEdge * (y + kEdge * z))] = 5.0f;
    // Overwrites the block's middle voxel, which was already non-zero, so the region stays at 27
    // voxels.
    sparse[static_cast<std::size_t>(4 + kEdge * (4 + kEdge * 4))] = kOverflowingValue;
    writeImage(*folder_ / "sparse_overflow.nii", sparse);
    std::vector<float> series;
    // Smoothed to FWHM 3 where the map has 2, so the number printed shows which file the estimate
    // came from.
    for (int t = 0; t < 12; t++) {
      std::vector<float> volume = validation::gaussianNullField(kDims, 3.0, 100 + t);
      series.insert(series.end(), volume.begin(), volume.end());
    }
    writeImage(*folder_ / "res4d.nii", series, 12);
  }
  static void TearDownTestSuite() {
    // With the variable set, the folder object is left undeleted and its path printed, so the
    // files can be looked at afterwards.
    if (std::getenv("ORVALIS_KEEP_TEST_FILES") != nullptr)
      std::printf("kept %s\n", folder_->path().c_str());
    else
      delete folder_;
    folder_ = nullptr;
  }
  // Static because googletest builds a new fixture object for each test, while the folder has to
  // outlast them all.
  static TempFolder *folder_;
};
TempFolder *SmoothnessRun::folder_ = nullptr;

TEST_F(SmoothnessRun, AnswersWithTheChosenSource) {
  // Each part must occur somewhere in its stream, out or err; parts are not checked for order, and
  // text beyond them is allowed.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::vector<const char *> outParts, errParts;
  };
  // The map's true FWHM is 2 and the runner reads 1.96321; the residuals' is 3 and it reads
  // 2.99438. The plugin's own 0.67924 is below 1, so that case answers with 1. The sparse map
  // fails in two ways: as the default source its estimate has to answer, so the run ends with the
  // input status, while with --fwhm-from plugin the small region is only reported and the run
  // fails later, once the plugin's value turns out not to be a number.
  const Case cases[] = {
      {"default: the map's estimate",
       {"null.nii"},
       kExitSuccess,
       {"orvalis-run: smoothness estimate from the map (13824 voxels): FWHM ",
        "? Full width at half maximum (FWHM, in unit of functional voxels): 1.96321",
        "  smoothness            FWHM 1.96321 voxels, the runner's estimate from the map; the plugin's estimate "
        "0.67924"},
       {}},
      {"residuals",
       {"null.nii", "--residuals", "res4d.nii"},
       kExitSuccess,
       {"smoothness estimate from the residuals 'res4d.nii' (13824 voxels, 12 volumes)",
        "  smoothness            FWHM 2.99438 voxels, the runner's estimate from the residuals; the plugin's estimate"},
       {}},
      {"--fwhm-from map leaves the residuals aside",
       {"null.nii", "--residuals", "res4d.nii", "--fwhm-from", "map"},
       kExitSuccess,
       {"  smoothness            FWHM 1.96321 voxels, the runner's estimate from the map"},
       {"warning: --residuals 'res4d.nii' is not used: --fwhm-from map estimates from the map"}},
      {"--fwhm as before",
       {"null.nii", "--fwhm", "1.5"},
       kExitSuccess,
       {"? Full width at half maximum (FWHM, in unit of functional voxels): 1.5",
        "  smoothness            FWHM 1.5 voxels, given with --fwhm; the plugin's estimate 0."},
       {}},
      {"the plugin's estimate as before: too rough for a table here",
       {"null.nii", "--fwhm-from", "plugin"},
       kExitRun,
       {"Orvalis> Estimated FWHM < 1 voxels. FWHM set to 1 ...",
        "? Full width at half maximum (FWHM, in unit of functional voxels): 1\n"},
       {"in 40 simulated noise fields at FWHM 1 voxels the largest cluster had "}},
      {"plugin's estimate not a number: the runner's from the residuals",
       {"overflow.nii", "--fwhm-from", "plugin", "--residuals", "res4d.nii"},
       kExitSuccess,
       {"Orvalis> Absnormal value for smoothness. Please set this manually...",
        "? Full width at half maximum (FWHM, in unit of functional voxels): 2.99438",
        "  smoothness            FWHM 2.99438 voxels, the runner's estimate from the residuals, since the plugin's "
        "was not a number; the plugin's estimate nan"},
       {"warning: the plugin's smoothness estimate is not a number; the runner's estimate 2.99 voxels is used"}},
      {"plugin's estimate not a number and none of the runner's",
       {"sparse_overflow.nii", "--fwhm-from", "plugin"},
       kExitRun,
       {"Orvalis> Absnormal value for smoothness. Please set this manually..."},
       {"region (27 voxels) is too small", "orvalis-run: error: the plugin's smoothness estimate is not a number",
        "give the smoothness with --fwhm F"}},
      {"region too small for the default",
       {"sparse_overflow.nii"},
       kExitInput,
       {},
       {"orvalis-run: error: 'sparse_overflow.nii': the analysis region (27 voxels) is too small to estimate the "
        "smoothness",
        "give the smoothness with --fwhm F"}},
      {"residuals of a single volume",
       {"null.nii", "--residuals", "sparse_overflow.nii"},
       kExitInput,
       {},
       {"orvalis-run: error: --residuals: the residuals hold a single volume"}},
  };
  // Numbers the output folders out0, out1 and so on, so that no case finds another's results.
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--method", "desktop-fast"});
    // --out has to stay last in this list, because its value is appended by the next statement.
    for (const char *a : {"--p", "0.001", "--iterations", "40", "--verbose", "--quiet", "--out"}) args.push_back(a);
    args.push_back("out" + std::to_string(k++));
    RunResult run = runRunner(*folder_, args);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const char *part : c.outParts) EXPECT_TRUE(contains(run.out, part)) << part << "\n" << run.out;
    for (const char *part : c.errParts) EXPECT_TRUE(contains(run.err, part)) << part << "\n" << run.err;
  }
}

// Uses a fixed FWHM, so the outcome does not hang on an estimate. The run has its own exit status
// for this, yet still writes its plot and cluster table.
TEST_F(SmoothnessRun, MaximumAlphaNotReachedIsSaid) {
  // 40 iterations cannot show an alpha below 0.025: no size reaches the smallest maximum alpha.
  RunResult run = runRunner(*folder_, {"--method", "desktop-fast", "null.nii", "--p", "0.001", "--fwhm", "2",
                                       "--iterations", "40", "--alpha", "0.00045", "--quiet", "--out", "alpha"});
  EXPECT_EQ(run.status, kExitAlphaNotReached) << run.err;
  EXPECT_TRUE(contains(run.err,
                       "orvalis-run: warning: no simulated cluster size reaches the maximum alpha 0.00045: "
                       "the minimum cluster size "))
      << run.err;
  EXPECT_TRUE(contains(run.err, "(40 iterations cannot show an alpha below 0.025; raise --iterations)")) << run.err;
  EXPECT_TRUE(contains(run.out, "NOT below the maximum 0.00045")) << run.out;
  // The summary must not state the maximum as if it had been met; its wording is the NOT below
  // line checked above.
  EXPECT_FALSE(contains(run.out, "maximum alpha 0.00045")) << run.out;
  EXPECT_TRUE(contains(readFile(*folder_ / "alpha/null_correction.svg"), "maximum alpha 0.00045 not reached"));
  EXPECT_TRUE(fs::exists(*folder_ / "alpha/null_clusters.tsv"));
}

TEST_F(SmoothnessRun, TooFewTableEntriesExplained) {
  // The iteration count is kept as text because it serves as an argument, in the output folder's
  // name and in the expected message.
  struct Case {
    const char *iterations;
    const char *advicePart;
    const char *notPart;
  };
  // The two kinds of advice exclude each other: with 10 iterations more may help, with 1000 they
  // will not. Each case therefore also checks that the other's wording is absent.
  const Case cases[] = {
      {"10", "raise --iterations (1000 or more", "will not change"},
      {"1000", "More iterations will not change this", "raise --iterations"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.iterations);
    // Rough simulated noise makes clusters of a few voxels at most, however many fields are drawn.
    RunResult run =
        runRunner(*folder_, {"--method", "desktop-fast", "null.nii", "--p", "0.001", "--fwhm", "1", "--iterations",
                             c.iterations, "--quiet", "--out", std::string("few") + c.iterations});
    EXPECT_EQ(run.status, kExitRun) << run.err;
    EXPECT_TRUE(contains(run.err, "the correction table needs at least 3 cluster sizes with alpha below 1 and has "))
        << run.err;
    EXPECT_TRUE(contains(run.err, std::string("in ") + c.iterations +
                                      " simulated noise fields at FWHM 1 voxels the "
                                      "largest cluster had "))
        << run.err;
    EXPECT_TRUE(contains(run.err, c.advicePart)) << run.err;
    EXPECT_FALSE(contains(run.err, c.notPart)) << run.err;
  }
}

// Answers each dialog with a bare Enter and checks the default and range shown in the prompt.
TEST(SmoothnessDialogs, InteractiveDefaultsAreTheBatchAnswers) {
  using standin::DialogKind;
  struct Case {
    AnswerPlan plan;
    std::optional<double> pluginEstimate;
    standin::Dialog dialog;
    const char *shown;
  };
  // The base plan, whose 2.37 lies inside the dialog's range of 1 to 8 and is offered as it
  // stands.
  AnswerPlan estimate;
  estimate.interactive = true;
  estimate.estimate = 2.37;
  estimate.answerWithEstimate = true;
  // An estimate of 0.4 lies under the dialog's minimum, so the default shown is 1.
  AnswerPlan rough = estimate;
  rough.estimate = 0.4;
  // Still carries the 2.37, which is offered only when the plugin's own estimate is not a number.
  AnswerPlan plugin = estimate;
  plugin.answerWithEstimate = false;
  // Has no estimate; it serves the iterations dialog, where the runner offers 1000 instead of the
  // 10 the dialog came with.
  AnswerPlan plain;
  plain.interactive = true;
  const Case cases[] = {
      {plain,
       {},
       standin::Dialog{DialogKind::Integer, kIterationsPrompt, 10, 10, 10000, {}},
       "[default 1000; 10 to 10000]"},
      {estimate, 0.8, standin::Dialog{DialogKind::Float, kFwhmPrompt, 1, 1, 8, {}}, "[default 2.37; 1 to 8]"},
      {rough, 0.8, standin::Dialog{DialogKind::Float, kFwhmPrompt, 1, 1, 8, {}}, "[default 1; 1 to 8]"},
      {plugin, 1.6, standin::Dialog{DialogKind::Float, kFwhmPrompt, 1.6, 1, 8, {}}, "[default 1.6; 1 to 8]"},
      {plugin, std::nan(""), standin::Dialog{DialogKind::Float, kFwhmPrompt, 1, 1, 8, {}}, "[default 2.37; 1 to 8]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    const char typed[] = "\n";
    // One byte, the newline without the string's closing zero. The stream is opened for reading
    // only, so the const array is not written to.
    std::FILE *in = fmemopen(const_cast<char *>(typed), sizeof typed - 1, "r");
    std::FILE *prompts = std::tmpfile();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(prompts, nullptr);
    AnswerRecord record;
    // The plugin's estimate travels in the record, not in the plan, so it is filled in before the
    // responder is made.
    record.pluginEstimate = c.pluginEstimate;
    standin::Responder respond = makeResponder(c.plan, record, {}, Terminal{in, prompts, nullptr});
    EXPECT_TRUE(respond(c.dialog));
    // The stream was written to, and C requires repositioning before it is read.
    std::rewind(prompts);
    std::string shown;
    // Kept as int so that EOF stays distinct from each possible byte.
    for (int ch; (ch = std::fgetc(prompts)) != EOF;) shown += static_cast<char>(ch);
    EXPECT_TRUE(contains(shown, c.shown)) << shown;
    std::fclose(in);
    std::fclose(prompts);
  }
}

// Separates a log line without an estimate, which gives no value, from one whose estimate is
// unusable, which gives NaN.
TEST(SmoothnessDialogs, PluginEstimateFromItsLogLine) {
  struct Case {
    const char *line;
    bool isEstimate;
    double value;  // NaN: not a number
  };
  // Infinity is read as NaN as well, so callers have a single unusable value to test for. The last
  // line is about smoothness too but reports no number.
  const Case cases[] = {
      {"Orvalis> Estimated FWHM (in unit of functional voxels) : 1.385312", true, 1.385312},
      {"Orvalis> Estimated FWHM (in unit of functional voxels) : nan", true, std::nan("")},
      {"Orvalis> Estimated FWHM (in unit of functional voxels) : -nan", true, std::nan("")},
      {"Orvalis> Estimated FWHM (in unit of functional voxels) : inf", true, std::nan("")},
      {"Orvalis> Estimating the smoothness of the map...", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<double> value = pluginEstimateOfLogLine(c.line);
    // Stops here on a mismatch, so the value is not dereferenced when it is absent.
    ASSERT_EQ(value.has_value(), c.isEstimate);
    if (!c.isEstimate) continue;
    // NaN compares unequal even to itself, so it needs its own check.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*value));
    } else {
      EXPECT_DOUBLE_EQ(*value, c.value);
    }
  }
}

}  // namespace
