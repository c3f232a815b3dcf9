// Every way a run can end before it completes, driven through the stand-in host: the scripted
// answers, the message boxes, the last log lines and the result, and that no map was changed.
#include <climits>
#include <functional>

#include "run_test_support.h"

using namespace runtest;
using standin::Answer;
using standin::floatAnswer;
using standin::integerAnswer;
using standin::yesNoAnswer;

namespace {

constexpr int kDim = 12;
constexpr int kVoxels = kDim * kDim * kDim;

const char kNoVMR[] =
    "This plugin requires a VMR to operate. Make sure that a VMR is open and that its window is selected.";
const char kWrongVMR[] = "This plugin requires a VMR with \"256\" dimensions, preferentially a VMR in Talairach space.";
const char kNoMaps[] = "Orvalis>  Could not get a statistical map!";
const char kNotSelected[] = "Map not selected!";
const char kInvalidType[] = "Invalid map type!";
const char kNoClusters[] = "Orvalis> No functional clusters found in the current map. Please try a lower threshold.";
const char kMaskNotValid[] = "Orvalis> Mask not valid! Exiting plugin...";
const char kTooFewIterations[] = "Too few iterations. Alpha extrapolation may not be reliable!";
const char kTooFewFalsePositives[] =
    "Orvalis>> Exiting plugin! Incorrect map, mask too small or threshold too high. Please try with a lower threshold "
    "...";
const char kTooManyFalsePositives[] =
    "Orvalis>> Too many false positive voxels. Exiting plugin! Please try with a higher threshold ...";
const char kTooFewEntries[] = "Orvalis> Warning. Too few entries in the table! Please use more iterations ...";
const char kTableNotWritten[] =
    "Orvalis> Warning. The correction table could not be written to \"Cluster Table.txt\"; it is only in this log.";
const char kResolutionLine[] = "Orvalis> Resolution of the VMPs : 1";
// The base map's values are uncorrelated, so the estimate is not a number.
const char kNanEstimate[] = "~Orvalis> Estimated FWHM \\(in unit of functional voxels\\) : -?nan";
const char kAbnormal[] = "Orvalis> Absnormal value for smoothness. Please set this manually...";

// The base map: uncorrelated values in [-1, 1] with a 12-voxel and a 5-voxel cluster above the
// threshold 3 of a t map with 100 degrees of freedom (voxel p 0.003408, 5 expected false
// positives in 1728 voxels); two more maps stand beside it.
std::vector<float> baseValues() {
  std::vector<float> v = noiseValues(kVoxels, -1.0f, 1.0f, 11);
  fillBox(v, kDim, kDim, 2, 2, 2, 2, 2, 3, 5.0f);
  fillBox(v, kDim, kDim, 2, 8, 8, 5, 1, 1, 4.0f);
  return v;
}

void mapSet(const NRVMPParameters &record, const std::vector<float> &values, int dim = kDim) {
  standin::setMapExtent(dim, dim, dim, 1);
  standin::addMap(record, values);
  standin::addMap(patternedRecord(4, 2.0f, 3, 40), std::vector<float>(values.size(), 0.5f));
  standin::addMap(patternedRecord(2, 0.3f, 30), std::vector<float>(values.size(), -0.5f));
}

void baseMapSet() { mapSet(patternedRecord(1, 3.0f, 100), baseValues()); }

// A t map at threshold 0 (voxel p exactly 1) with three positive values: the expected number of
// false positives is then the mask's voxel count, and 100 x activeCount is 300.
void thresholdZeroMapSet() {
  std::vector<float> v(kVoxels, -0.5f);
  v[flatIndex(5, 5, 5, kDim, kDim)] = 1.0f;
  v[flatIndex(6, 5, 5, kDim, kDim)] = 1.0f;
  v[flatIndex(9, 9, 9, kDim, kDim)] = 1.0f;
  mapSet(patternedRecord(1, 0.0f, 100), v);
}

// A mask file with `inside` voxels of value `byte` (the first ones in flat order), 0 elsewhere.
void maskFile(const char *name, int inside, unsigned char byte = 1, int dim = kDim) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(dim * dim * dim), 0);
  for (int k = 0; k < inside; k++) bytes[static_cast<std::size_t>(k)] = byte;
  ASSERT_TRUE(standin::writeMaskFile(name, dim, dim, dim, bytes));
}

// One voxel above the threshold 1.29 of a t map (voxel p about 0.2) under a mask byte of 255:
// 51 expected false positives. A field of one voxel has no variance (0 / 0), so every simulated
// field is not a number: no entry ever passes and no cluster is found.
void singleVoxelUnderHeavyMask() {
  mapSet(patternedRecord(1, 1.29f, 100), {2.0f}, 1);
  maskFile("single.msk", 1, 255, 1);
}

std::vector<Answer> throughMask(float fwhm = 1.0f) { return {integerAnswer(1), floatAnswer(fwhm), yesNoAnswer(0)}; }
std::vector<Answer> withMask(const char *file) {
  return {integerAnswer(1), floatAnswer(1.0f), yesNoAnswer(1), standin::fileAnswer(file)};
}
std::vector<Answer> plus(std::vector<Answer> a, const std::vector<Answer> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Ending {
  const char *name;
  std::function<void()> setup;  // runs inside the test's folder
  std::vector<Answer> answers;
  std::vector<std::string> boxes;  // every message box of the run, in order
  // The last log lines, in order; an entry starting with '~' is a regular expression.
  std::vector<std::string> tail;
  bool result;
};

// Test names instead of byte dumps in the listing.
void PrintTo(const Ending &row, std::ostream *out) { *out << row.name; }

const Ending kEndings[] = {
    {"NoVMR", [] { standin::workspace().hasVMR = false; }, {}, {kNoVMR}, {" "}, false},
    {"ThirdDimension255", [] { standin::workspace().vmrDims[2] = 255; }, {}, {kWrongVMR}, {" "}, false},
    {"ThirdDimension128", [] { standin::workspace().vmrDims[2] = 128; }, {}, {kWrongVMR}, {" "}, false},
    {"FirstDimension512", [] { standin::workspace().vmrDims[0] = 512; }, {}, {kWrongVMR}, {" "}, false},
    {"NoMapSet", [] { standin::workspace().hasMapSet = false; }, {}, {}, {kNoMaps}, false},
    {"MapSetWithoutMaps", [] { standin::setMapExtent(kDim, kDim, kDim); }, {}, {}, {kNoMaps}, false},
    // Mended: an unusable bounding box or resolution is refused before anything is asked.
    {"ResolutionZero",
     [] {
       baseMapSet();
       standin::workspace().header.Resolution = 0;
     },
     {},
     {"The statistical maps give a resolution of 0; a map voxel must measure at least 1 VMR voxel. The maps cannot "
      "be used."},
     {" "},
     false},
    {"ResolutionNegative",
     [] {
       baseMapSet();
       standin::workspace().header.Resolution = -3;
     },
     {},
     {"The statistical maps give a resolution of -3; a map voxel must measure at least 1 VMR voxel. The maps cannot "
      "be used."},
     {" "},
     false},
    {"BoxEndBelowStart",
     [] {
       baseMapSet();
       standin::workspace().header.YStart = 100;
       standin::workspace().header.YEnd = 40;
     },
     {},
     {"The bounding box of the statistical maps ends before it starts on the y axis (start 100, end 40). The maps "
      "cannot be used."},
     {" "},
     false},
    {"VoxelCountBeyondInt",
     [] {
       baseMapSet();
       NRVMPsHeader &h = standin::workspace().header;
       h.XStart = h.YStart = h.ZStart = -2000;
       h.XEnd = h.YEnd = h.ZEnd = 2000;
     },
     {},
     {"The bounding box of the statistical maps holds more map voxels (4000 x 4000 x 4000) than can be counted. The "
      "maps cannot be used."},
     {" "},
     false},
    {"MapChoiceZero", baseMapSet, {integerAnswer(0)}, {kNotSelected}, {kResolutionLine}, true},
    {"MapChoiceCancelled", baseMapSet, {integerAnswer(-7)}, {kNotSelected}, {kResolutionLine}, true},
    // Mended: a choice above the number of maps names no map.
    {"MapChoiceAboveCount", baseMapSet, {integerAnswer(4)}, {kNotSelected}, {kResolutionLine}, true},
    {"MapTypeZero",
     [] { mapSet(patternedRecord(0, 3.0f, 100), baseValues()); },
     {integerAnswer(1)},
     {kInvalidType},
     {kResolutionLine},
     true},
    {"MapTypeFive",
     [] { mapSet(patternedRecord(5, 3.0f, 100), baseValues()); },
     {integerAnswer(1)},
     {kInvalidType},
     {kResolutionLine},
     true},
    {"MapTypeNegative",
     [] { mapSet(patternedRecord(-1, 3.0f, 100), baseValues()); },
     {integerAnswer(1)},
     {kInvalidType},
     {kResolutionLine},
     true},
    {"AllValuesAtThreshold",
     [] { mapSet(patternedRecord(1, 4.0f, 100), std::vector<float>(kVoxels, 4.0f)); },
     {integerAnswer(1)},
     {},
     {"Orvalis> Number of active voxels in the VTC : 0", kNoClusters},
     true},
    {"NegativeValuesNeverActive",
     [] { mapSet(patternedRecord(1, 3.0f, 100), std::vector<float>(kVoxels, -50.0f)); },
     {integerAnswer(1)},
     {},
     {"Orvalis> Number of active voxels in the VTC : 0", kNoClusters},
     true},
    {"AxisWithoutVoxels",
     [] {
       standin::setMapExtent(kDim, kDim, 0);
       standin::addMap(patternedRecord(1, 3.0f, 100), {});
     },
     {integerAnswer(1)},
     {},
     {"Orvalis> Number of active voxels in the VTC : 0", kNoClusters},
     true},
    {"FwhmDeclined",
     baseMapSet,
     {integerAnswer(1), floatAnswer(-1.0f)},
     {},
     {"Orvalis> Estimating the smoothness of the map...", kNanEstimate, kAbnormal},
     true},
    {"MaskFileMissing", baseMapSet, withMask("missing.msk"), {}, {kAbnormal, kMaskNotValid}, true},
    {"MaskOfOtherExtent",
     [] {
       baseMapSet();
       ASSERT_TRUE(standin::writeMaskFile("small.msk", 4, 4, 4, std::vector<unsigned char>(64, 1)));
     },
     withMask("small.msk"),
     {},
     {kAbnormal, kMaskNotValid},
     true},
    {"IterationsNine", baseMapSet, plus(throughMask(), {integerAnswer(9)}), {}, {kNanEstimate, kAbnormal}, true},
    {"IterationsCancelled", baseMapSet, plus(throughMask(), {integerAnswer(-1)}), {}, {kNanEstimate, kAbnormal}, true},
    {"OneExpectedFalsePositive",
     [] {
       thresholdZeroMapSet();
       maskFile("one.msk", 1);
     },
     plus(withMask("one.msk"), {integerAnswer(10)}),
     {kTooFewIterations},
     {"Orvalis> Number of masked voxels in the VTC : 1", "Orvalis> Number of theoretical false positive voxels : 1",
      kTooFewFalsePositives},
     true},
    {"HighThreshold",
     [] { mapSet(patternedRecord(1, 4.5f, 100), baseValues()); },
     plus(throughMask(), {integerAnswer(10)}),
     {kTooFewIterations},
     {"Orvalis> Number of theoretical false positive voxels : 0", kTooFewFalsePositives},
     true},
    {"ExpectedFalsePositivesAbove100TimesActive",
     [] {
       thresholdZeroMapSet();
       maskFile("301.msk", 301);
     },
     plus(withMask("301.msk"), {integerAnswer(10)}),
     {kTooFewIterations},
     {"Orvalis> Number of theoretical false positive voxels : 301",
      "Orvalis> Number of active voxels in the present map : 3", kTooManyFalsePositives},
     true},
    {"TooManyFalsePositives",
     [] {
       std::vector<float> v = noiseValues(kVoxels, -1.0f, 1.0f, 5);
       fillBox(v, kDim, kDim, 2, 8, 8, 5, 1, 1, 4.0f);
       mapSet(patternedRecord(1, 1.0f, 100), v);
     },
     plus(throughMask(), {integerAnswer(10)}),
     {kTooFewIterations},
     {"Orvalis> Number of theoretical false positive voxels : 552",
      "Orvalis> Number of active voxels in the present map : 5", kTooManyFalsePositives},
     true},
    // Mended: the threshold adjustment stops at 0 when the field is not a number; no size is
    // tallied and the table has no entries.
    {"NotANumberField",
     singleVoxelUnderHeavyMask,
     plus(withMask("single.msk"), {integerAnswer(10), floatAnswer(0.05f)}),
     {kTooFewIterations},
     {"~Orvalis> Iteration: 10   Variance: -?nan   Act\\. Voxels: 0   Max Cluster size: 0", " ",
      "Orvalis> Correction table:", " ", " ",
      "Orvalis> Minimum cluster size based on the original table (native resolution) : 0", kTooFewEntries},
     true},
    // Mended: a table file that cannot be created is reported after the table.
    {"TableFileNotWritable",
     [] {
       singleVoxelUnderHeavyMask();
       std::filesystem::create_directory("Cluster Table.txt");
     },
     plus(withMask("single.msk"), {integerAnswer(10), floatAnswer(0.05f)}),
     {kTooFewIterations},
     {"Orvalis> Correction table:", kTableNotWritten, " ", " ",
      "Orvalis> Minimum cluster size based on the original table (native resolution) : 0", kTooFewEntries},
     true},
    // Mended: a mask of bytes 255 over 27 voxels asks for 2200 passing voxels; the threshold
    // adjustment stops at 0, where all 27 pass and form one cluster in every field. With every
    // maximum equal, every alpha is 1 and there is no fit point.
    {"MaskSumAboveVoxelCount",
     [] {
       mapSet(patternedRecord(1, 1.0f, 100), noiseValues(27, 1.5f, 2.5f, 4), 3);
       maskFile("heavy.msk", 27, 255, 3);
     },
     plus(withMask("heavy.msk"), {integerAnswer(10), floatAnswer(0.05f)}),
     {kTooFewIterations},
     {"~Orvalis> Iteration: 10   Variance: [0-9.]+   Act\\. Voxels: 27   Max Cluster size: 27",
      " ",
      "Orvalis> Correction table:",
      "Orvalis> Cluster size : 27   Alpha : 1.000000",
      "Orvalis> Cluster size : 26   Alpha : 1.000000",
      "Orvalis> Cluster size : 25   Alpha : 1.000000",
      "Orvalis> Cluster size : 24   Alpha : 1.000000",
      "Orvalis> Cluster size : 23   Alpha : 1.000000",
      "Orvalis> Cluster size : 22   Alpha : 1.000000",
      "Orvalis> Cluster size : 21   Alpha : 1.000000",
      "Orvalis> Cluster size : 20   Alpha : 1.000000",
      "Orvalis> Cluster size : 19   Alpha : 1.000000",
      "Orvalis> Cluster size : 18   Alpha : 1.000000",
      "Orvalis> Cluster size : 17   Alpha : 1.000000",
      "Orvalis> Cluster size : 16   Alpha : 1.000000",
      "Orvalis> Cluster size : 15   Alpha : 1.000000",
      "Orvalis> Cluster size : 14   Alpha : 1.000000",
      "Orvalis> Cluster size : 13   Alpha : 1.000000",
      "Orvalis> Cluster size : 12   Alpha : 1.000000",
      "Orvalis> Cluster size : 11   Alpha : 1.000000",
      "Orvalis> Cluster size : 10   Alpha : 1.000000",
      "Orvalis> Cluster size : 9   Alpha : 1.000000",
      "Orvalis> Cluster size : 8   Alpha : 1.000000",
      "Orvalis> Cluster size : 7   Alpha : 1.000000",
      "Orvalis> Cluster size : 6   Alpha : 1.000000",
      "Orvalis> Cluster size : 5   Alpha : 1.000000",
      "Orvalis> Cluster size : 4   Alpha : 1.000000",
      "Orvalis> Cluster size : 3   Alpha : 1.000000",
      "Orvalis> Cluster size : 2   Alpha : 1.000000",
      "Orvalis> Cluster size : 1   Alpha : 1.000000",
      " ",
      " ",
      "Orvalis> Minimum cluster size based on the original table (native resolution) : 27",
      kTooFewEntries},
     true},
};

std::vector<std::vector<unsigned char>> recordBytes() {
  std::vector<std::vector<unsigned char>> out;
  for (const standin::MapEntry &m : standin::workspace().maps) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&m.params);
    out.emplace_back(p, p + sizeof m.params);
  }
  return out;
}

std::vector<std::vector<float>> mapValues() {
  std::vector<std::vector<float>> out;
  for (const standin::MapEntry &m : standin::workspace().maps) out.push_back(m.values);
  return out;
}

class RunEndingTest : public RunFolderTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(RunEndingTest, EndsAsListed) {
  const Ending &ending = GetParam();
  ending.setup();
  standin::pushAnswers(ending.answers);
  const std::size_t bannerLines = standin::logLines().size();
  const auto recordsBefore = recordBytes();
  const auto valuesBefore = mapValues();

  EXPECT_EQ(plugin_.execute(), ending.result);

  EXPECT_EQ(standin::messageBoxes(), ending.boxes);
  std::vector<std::string> log = runLogLines(bannerLines);
  if (ending.tail == std::vector<std::string>{" "}) {
    // Ended before its first log line: only the banner is in the log.
    EXPECT_TRUE(log.empty()) << log.front();
  } else {
    ASSERT_GE(log.size(), ending.tail.size());
    const std::size_t offset = log.size() - ending.tail.size();
    for (std::size_t i = 0; i < ending.tail.size(); i++) {
      const std::string &expected = ending.tail[i];
      if (expected[0] == '~')
        EXPECT_TRUE(matches(log[offset + i], expected.substr(1))) << log[offset + i];
      else
        EXPECT_EQ(log[offset + i], expected);
    }
  }
  EXPECT_EQ(standin::pendingAnswers(), 0u);
  EXPECT_TRUE(standin::failures().empty()) << standin::failures().front();
  EXPECT_TRUE(standin::eventTexts(standin::EventKind::SetMapParameters).empty());
  EXPECT_TRUE(standin::eventTexts(standin::EventKind::SaveMaps).empty());
  EXPECT_TRUE(standin::eventTexts(standin::EventKind::ShowBusyCursor).empty());
  EXPECT_EQ(recordBytes(), recordsBefore);
  EXPECT_EQ(mapValues(), valuesBefore);
}

INSTANTIATE_TEST_SUITE_P(FailureTable, RunEndingTest, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

// The map choice dialog offers the maps from 1 to their number, 1 by default; answering 3 of
// three maps reads the third map (index 2).
TEST_F(RunFolderTest, MapChoiceCountsFromOne) {
  baseMapSet();
  standin::workspace().maps[2].params.MapType = 9;  // stops the run right after the map is read
  standin::pushAnswers({integerAnswer(3)});
  EXPECT_TRUE(plugin_.execute());
  ASSERT_EQ(standin::dialogs().size(), 1u);
  const standin::Dialog &d = standin::dialogs()[0];
  EXPECT_EQ(d.prompt, "Please select the VMP to consider:");
  EXPECT_EQ(d.defaultValue, 1);
  EXPECT_EQ(d.minValue, 1);
  EXPECT_EQ(d.maxValue, 3);
  EXPECT_EQ(standin::messageBoxes(), std::vector<std::string>{kInvalidType});
  EXPECT_TRUE(standin::failures().empty());
}

// One value just above the threshold is one active voxel, and the run goes on.
TEST_F(RunFolderTest, OneValueAboveThresholdGoesOn) {
  std::vector<float> v(kVoxels, 4.0f);
  v[100] = 4.01f;
  mapSet(patternedRecord(1, 4.0f, 100), v);
  standin::pushAnswers({integerAnswer(1), floatAnswer(-1.0f)});
  EXPECT_TRUE(plugin_.execute());
  const std::vector<std::string> log = standin::logLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Orvalis> Number of active voxels in the VTC : 1"), log.end());
  EXPECT_EQ(log.back(), "Orvalis> Absnormal value for smoothness. Please set this manually...");
}

// The voxel p by map type: t and r two-sided, F upper tail, logged with six decimals.
TEST_F(RunFolderTest, VoxelPByMapType) {
  struct Case {
    int type;
    float threshold;
    int df1, df2;
    const char *line;  // values of t_to_p, r_to_p, F_to_p, scipy.stats 1.10 (t.sf x 2, F.sf)
  } cases[] = {
      {1, 3.0f, 100, 0, "Orvalis> Uncorrected threshold (voxel-level) = 0.003408 "},
      {2, 0.5f, 30, 0, "Orvalis> Uncorrected threshold (voxel-level) = 0.004900 "},
      {3, 0.5f, 30, 0, "Orvalis> Uncorrected threshold (voxel-level) = 0.004900 "},
      {4, 4.0f, 3, 40, "Orvalis> Uncorrected threshold (voxel-level) = 0.013959 "},
  };
  for (const Case &c : cases) {
    standin::reset();
    ASSERT_TRUE(plugin_.initPlugin());
    mapSet(patternedRecord(c.type, c.threshold, c.df1, c.df2), std::vector<float>(kVoxels, -100.0f));
    standin::pushAnswers({integerAnswer(1)});
    EXPECT_TRUE(plugin_.execute());
    const std::vector<std::string> log = standin::logLines();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[log.size() - 4], c.line) << "map type " << c.type;
    EXPECT_EQ(log.back(), kNoClusters);
  }
}

// On the near side of both limits the simulation starts: 2 expected false positives, and 300
// with 3 active voxels (exactly 100 times as many).
TEST_F(RunFolderTest, SimulatesAtTheLimits) {
  for (int inside : {2, 300}) {
    standin::reset();
    ASSERT_TRUE(plugin_.initPlugin());
    thresholdZeroMapSet();
    maskFile("limit.msk", inside);
    standin::pushAnswers(plus(withMask("limit.msk"), {integerAnswer(10), floatAnswer(0.05f)}));
    EXPECT_TRUE(plugin_.execute());
    const std::vector<std::string> log = standin::logLines();
    const std::string expected = "Orvalis> Number of theoretical false positive voxels : " + std::to_string(inside);
    auto at = std::find(log.begin(), log.end(), expected);
    ASSERT_NE(at, log.end()) << inside;
    ASSERT_GE(log.end() - at, 4);
    EXPECT_EQ(at[1], "Orvalis> Number of active voxels in the present map : 3");
    EXPECT_EQ(at[2], " ");
    EXPECT_EQ(at[3], "Orvalis> Starting Montecarlo simulations...");
    EXPECT_EQ(standin::pendingAnswers(), 0u);
    EXPECT_TRUE(standin::failures().empty());
  }
}

}  // namespace
