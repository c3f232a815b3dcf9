// Complete runs through the stand-in host, with and without a mask, and two runs in a row: the
// exact log, the dialogs, the table file, the record and values handed back and the saved maps.
#include <cstdio>

#include "run_test_support.h"

using namespace runtest;
using standin::Answer;
using standin::DialogKind;
using standin::EventKind;
using standin::floatAnswer;
using standin::integerAnswer;
using standin::yesNoAnswer;

namespace {

constexpr int kDim = 14;
constexpr int kVoxels = kDim * kDim * kDim;
constexpr int kResolution = 2;
constexpr int kIterations = 30;
constexpr float kFwhm = 2.0f;
// The mask keeps the planes x < kMaskedBelowX.
constexpr int kMaskedBelowX = 7;

const char kMaskName[] = "left.msk";

// A t map (threshold 3, 100 degrees of freedom, voxel p 0.003408) of uncorrelated values in
// [-1, 1] with two clusters of 12 voxels and one of 5 above the threshold, and a block of large
// negative values that never counts. One cluster of 12 lies outside the mask.
std::vector<float> mapValues() {
  std::vector<float> v = noiseValues(kVoxels, -1.0f, 1.0f, 7);
  fillBox(v, kDim, kDim, 2, 2, 2, 2, 2, 3, 5.0f);
  fillBox(v, kDim, kDim, 9, 9, 8, 2, 2, 3, 5.0f);
  fillBox(v, kDim, kDim, 2, 10, 10, 5, 1, 1, 4.0f);
  fillBox(v, kDim, kDim, 10, 2, 2, 2, 2, 2, -9.0f);
  return v;
}

std::vector<unsigned char> maskBytes() {
  std::vector<unsigned char> bytes(kVoxels, 0);
  for (int z = 0; z < kDim; z++)
    for (int y = 0; y < kDim; y++)
      for (int x = 0; x < kMaskedBelowX; x++) bytes[static_cast<std::size_t>(flatIndex(x, y, z, kDim, kDim))] = 1;
  return bytes;
}

std::vector<Answer> runAnswers(bool withMask) {
  std::vector<Answer> a = {integerAnswer(1), floatAnswer(kFwhm), yesNoAnswer(withMask ? 1 : 0)};
  if (withMask) a.push_back(standin::fileAnswer(kMaskName));
  a.push_back(integerAnswer(kIterations));
  a.push_back(floatAnswer(0.05f));
  return a;
}

// Walks the run's log line by line.
class LogReader {
 public:
  explicit LogReader(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  void expect(const std::string &line) {
    ASSERT_LT(next_, lines_.size()) << "log ends before: " << line;
    EXPECT_EQ(lines_[next_], line) << "at log line " << next_;
    next_++;
  }
  // The line must match the pattern; returns its captured groups.
  std::smatch match(const std::string &pattern) {
    std::smatch groups;
    if (next_ >= lines_.size()) {
      ADD_FAILURE() << "log ends before a line matching: " << pattern;
      return groups;
    }
    const std::string &line = lines_[next_++];
    EXPECT_TRUE(std::regex_match(line, groups, std::regex(pattern))) << line << " !~ " << pattern;
    return groups;
  }
  bool atEnd() const { return next_ == lines_.size(); }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

struct RunFacts {
  std::vector<int> maxima;    // per iteration, from its log line
  std::vector<float> alphas;  // table from largestSize down to 1
  std::vector<std::string> variances;
  int minClusterSize = 0;
};

std::string formatted(const char *format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Checks the whole log of one complete run and gives what it reported.
RunFacts checkCompleteLog(const std::vector<std::string> &lines, bool withMask) {
  RunFacts facts;
  LogReader log(lines);
  log.expect("Orvalis> Resolution of the VMPs : 2");
  log.expect("Orvalis> Uncorrected threshold (voxel-level) = 0.003408 ");
  log.expect("Orvalis> Native Resolution of the VMP : 2");
  log.expect("Orvalis> Number of active voxels in the VTC : 29");
  log.expect("Orvalis> Estimating the smoothness of the map...");
  // The negative block makes neighbouring values alike enough for a finite estimate below 1.
  log.expect("Orvalis> Estimated FWHM (in unit of functional voxels) : 0.344643");
  log.expect("Orvalis> Estimated FWHM < 1 voxels. FWHM set to 1 ...");
  if (withMask) {
    log.expect("Orvalis> Number of masked voxels in the VTC : 1372");
    log.expect("Orvalis> Number of theoretical false positive voxels : 4");  // (int) (1372 x 0.003408)
  } else {
    log.expect("Orvalis> Number of theoretical false positive voxels : 9");  // (int) (2744 x 0.003408)
  }
  log.expect("Orvalis> Number of active voxels in the present map : 29");
  log.expect(" ");
  log.expect("Orvalis> Starting Montecarlo simulations...");
  const int expected = withMask ? 4 : 9;
  for (int i = 1; i <= kIterations; i++) {
    std::smatch m =
        log.match("Orvalis> Iteration: " + std::to_string(i) +
                  "   Variance: ([0-9]+\\.[0-9]{6})   Act\\. Voxels: ([0-9]+)   Max Cluster size: ([0-9]+)");
    if (m.size() != 4) return facts;
    facts.variances.push_back(m[1]);
    EXPECT_GE(std::stoi(m[2]), expected);
    facts.maxima.push_back(std::stoi(m[3]));
  }
  log.expect(" ");
  log.expect("Orvalis> Correction table:");
  const int largest = *std::max_element(facts.maxima.begin(), facts.maxima.end());
  facts.minClusterSize = largest;
  for (int s = largest; s >= 1; s--) {
    int reaching = 0;
    for (int m : facts.maxima)
      if (m >= s) reaching++;
    const float alpha = static_cast<float>(reaching) / static_cast<float>(kIterations);
    facts.alphas.push_back(alpha);
    log.expect("Orvalis> Cluster size : " + std::to_string(s) + "   Alpha : " + formatted("%f", alpha));
    if (alpha <= 0.05f) facts.minClusterSize = s;
  }
  log.expect(" ");
  log.expect(" ");
  log.expect("Orvalis> Minimum cluster size based on the original table (native resolution) : " +
             std::to_string(facts.minClusterSize));
  log.match("Orvalis> Minimum cluster size based on log-linear intra/extrapolation : -?[0-9]+ mm");
  log.expect(" ");
  log.expect(" ");
  log.expect(" ");
  // The real map's clusters, counted on its unmasked values.
  log.expect("Orvalis> Estimating the clusters of the current map...");
  log.expect("Orvalis> Cluster size : 5  Number of clusters : 1");
  log.expect("Orvalis> Cluster size : 12  Number of clusters : 2");
  log.expect("Orvalis>>> Total number of clusters in this map : 3 ");
  log.expect("Orvalis>>> Maximum size of a cluster : 12 ");
  log.expect(" ");
  log.expect("Orvalis> Correcting the map...");
  log.expect(" ");
  log.expect("Plugin> Orvalis plugin completed!");
  log.expect(" ");
  EXPECT_TRUE(log.atEnd());
  return facts;
}

void checkDialogs(const std::vector<standin::Dialog> &dialogs, bool withMask) {
  struct Expected {
    DialogKind kind;
    std::string prompt;
    double defaultValue, minValue, maxValue;
    std::string filter;
  };
  std::vector<Expected> expected = {
      {DialogKind::Integer, "Please select the VMP to consider:", 1, 1, 1, ""},
      // The estimate was below 1, so the default is 1.
      {DialogKind::Float, "Full width at half maximum (FWHM, in unit of functional voxels): ", 1.0, 1.0, 8.0, ""},
      {DialogKind::YesNo, "Do you like to apply a mask to the random 3d images?", 0, 0, 0, ""},
  };
  if (withMask) expected.push_back({DialogKind::FileName, "Choose a mask file:", 0, 0, 0, "*.msk"});
  expected.push_back({DialogKind::Integer,
                      " Enter Number of Iterations for simulation (1000 adviced but try first 10 for correct ouput): ",
                      10, 10, 10000, ""});
  expected.push_back({DialogKind::Float, "Please enter the maximum alpha level : ", static_cast<double>(0.05f),
                      static_cast<double>(0.00045f), static_cast<double>(0.05f), ""});
  ASSERT_EQ(dialogs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(dialogs[i].kind, expected[i].kind) << i;
    EXPECT_EQ(dialogs[i].prompt, expected[i].prompt) << i;
    EXPECT_EQ(dialogs[i].defaultValue, expected[i].defaultValue) << dialogs[i].prompt;
    EXPECT_EQ(dialogs[i].minValue, expected[i].minValue) << dialogs[i].prompt;
    EXPECT_EQ(dialogs[i].maxValue, expected[i].maxValue) << dialogs[i].prompt;
    EXPECT_EQ(dialogs[i].filter, expected[i].filter) << dialogs[i].prompt;
  }
}

// The record handed back differs from the one read only in the three cluster-threshold fields.
void checkRecord(const NRVMPParameters &after, const NRVMPParameters &before, int minClusterSize) {
  for (std::size_t offset : differingOffsets(after, before)) {
    const bool inWrittenField = (offset >= 24 && offset < 32) || (offset >= 104 && offset < 108);
    EXPECT_TRUE(inWrittenField) << "record byte " << offset << " changed";
  }
  EXPECT_EQ(after.ClusterSizeThreshold, minClusterSize);
  EXPECT_EQ(after.ClusterSizeThresholdFlag, 1);
  EXPECT_EQ(after.ClusterOptionFlag, 1);
}

void checkTableFile(const RunFacts &facts) {
  const std::vector<std::string> lines = fileLines("Cluster Table.txt");
  ASSERT_EQ(lines.size(), facts.alphas.size() + 1);
  EXPECT_EQ(lines[0], "Cluster size  Alpha value");
  const int largest = static_cast<int>(facts.alphas.size());
  for (int k = 0; k < largest; k++)
    EXPECT_EQ(
        lines[static_cast<std::size_t>(k) + 1],
        std::to_string(largest - k) + " " + streamText(static_cast<double>(facts.alphas[static_cast<std::size_t>(k)])));
}

// From the busy cursor on: the record, a redraw, the save, the closing lines, cursor off last.
void checkClosingEvents() {
  const std::vector<standin::Event> &events = standin::events();
  auto busy = std::find_if(events.begin(), events.end(),
                           [](const standin::Event &e) { return e.kind == EventKind::ShowBusyCursor; });
  ASSERT_NE(busy, events.end());
  ASSERT_NE(busy, events.begin());
  EXPECT_EQ(busy[-1].kind, EventKind::LogText);
  EXPECT_EQ(busy[-1].text, "Orvalis> Estimating the clusters of the current map...");
  std::vector<EventKind> kinds;
  std::vector<std::string> texts;
  for (auto e = busy + 1; e != events.end(); ++e)
    if (e->kind != EventKind::LogText) {
      kinds.push_back(e->kind);
      texts.push_back(e->text);
    }
  const std::vector<EventKind> expected = {EventKind::SetMapParameters, EventKind::UpdateActiveWindow,
                                           EventKind::SaveMaps, EventKind::StopBusyCursor};
  EXPECT_EQ(kinds, expected);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "0");
  EXPECT_EQ(texts[2], "ClusterLevelCorrected.vmp");
  EXPECT_EQ(events.back().kind, EventKind::StopBusyCursor);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const standin::Event &e) { return e.kind == EventKind::ShowBusyCursor; }),
            1);
}

class CompleteRunBase : public RunFolderTest {
 protected:
  void addMapSet() {
    standin::setMapExtent(kDim, kDim, kDim, kResolution);
    standin::addMap(patternedRecord(1, 3.0f, 100), mapValues());
    ASSERT_TRUE(standin::writeMaskFile(kMaskName, kDim, kDim, kDim, maskBytes()));
  }
};

class RunCompleteTest : public CompleteRunBase, public ::testing::WithParamInterface<bool> {};
class TwoRunsTest : public CompleteRunBase {};

TEST_P(RunCompleteTest, CorrectsAndSavesTheMap) {
  const bool withMask = GetParam();
  addMapSet();
  const NRVMPParameters recordBefore = standin::workspace().maps[0].params;
  const std::size_t bannerLines = standin::logLines().size();
  standin::pushAnswers(runAnswers(withMask));

  ASSERT_TRUE(plugin_.execute());

  const RunFacts facts = checkCompleteLog(runLogLines(bannerLines), withMask);
  checkDialogs(standin::dialogs(), withMask);
  EXPECT_EQ(standin::messageBoxes(),
            std::vector<std::string>{"Too few iterations. Alpha extrapolation may not be reliable!"});
  EXPECT_TRUE(standin::failures().empty()) << standin::failures().front();
  EXPECT_EQ(standin::pendingAnswers(), 0u);
  checkTableFile(facts);
  checkClosingEvents();
  if (withMask) {
    EXPECT_EQ(standin::eventTexts(EventKind::LoadMask), std::vector<std::string>{kMaskName});
  }

  // The host's record and values, and the same in the saved file.
  checkRecord(standin::workspace().maps[0].params, recordBefore, facts.minClusterSize);
  standin::SavedMapSet saved;
  ASSERT_TRUE(standin::readMapSetFile("ClusterLevelCorrected.vmp", saved));
  ASSERT_EQ(saved.maps.size(), 1u);
  checkRecord(saved.maps[0].params, recordBefore, facts.minClusterSize);

  const std::vector<float> original = mapValues();
  const std::vector<unsigned char> mask = maskBytes();
  std::vector<float> expectedValues = original;
  if (withMask) {
    for (std::size_t i = 0; i < expectedValues.size(); i++) expectedValues[i] = original[i] * mask[i];
  }
  EXPECT_EQ(standin::workspace().maps[0].values, expectedValues);
  EXPECT_EQ(saved.maps[0].values, expectedValues);
  if (withMask) {
    // The cluster outside the mask was counted (two of 12 above) and is 0 now.
    EXPECT_EQ(saved.maps[0].values[static_cast<std::size_t>(flatIndex(9, 9, 8, kDim, kDim))], 0.0f);
    EXPECT_EQ(saved.maps[0].values[static_cast<std::size_t>(flatIndex(2, 2, 2, kDim, kDim))], 5.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Mask, RunCompleteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "WithMask" : "WithoutMask");
                         });

// A second run in the same process starts from an empty state and asks every question again,
// and its noise goes on with the stream instead of repeating the first run's fields.
TEST_F(TwoRunsTest, SecondAsksAgainAndDrawsNewNoise) {
  addMapSet();
  const NRVMPParameters recordBefore = standin::workspace().maps[0].params;

  std::size_t bannerLines = standin::logLines().size();
  standin::pushAnswers(runAnswers(false));
  ASSERT_TRUE(plugin_.execute());
  const RunFacts first = checkCompleteLog(runLogLines(bannerLines), false);
  const std::vector<standin::Dialog> firstDialogs = standin::dialogs();
  const std::size_t firstEvents = standin::events().size();

  bannerLines = standin::logLines().size();
  standin::pushAnswers(runAnswers(false));
  ASSERT_TRUE(plugin_.execute());
  const RunFacts second = checkCompleteLog(runLogLines(bannerLines), false);

  const std::vector<standin::Dialog> &all = standin::dialogs();
  ASSERT_EQ(all.size(), 2 * firstDialogs.size());
  checkDialogs(std::vector<standin::Dialog>(all.begin() + static_cast<long>(firstDialogs.size()), all.end()), false);
  EXPECT_EQ(standin::pendingAnswers(), 0u);
  EXPECT_TRUE(standin::failures().empty());
  EXPECT_GT(standin::events().size(), firstEvents);

  ASSERT_EQ(first.variances.size(), second.variances.size());
  int same = 0;
  for (std::size_t i = 0; i < first.variances.size(); i++)
    if (first.variances[i] == second.variances[i]) same++;
  EXPECT_EQ(same, 0) << "the second run repeated fields of the first";
  // The first run changed only the record: the second reads it and writes its own threshold.
  checkRecord(standin::workspace().maps[0].params, recordBefore, second.minClusterSize);
}

}  // namespace

namespace {

// Iteration variances of a run with the given FWHM answer (before standardisation).
std::vector<double> iterationVariances(Orvalis &plugin, float fwhm) {
  standin::pushAnswers({integerAnswer(1), floatAnswer(fwhm), yesNoAnswer(0), integerAnswer(10), floatAnswer(0.05f)});
  EXPECT_TRUE(plugin.execute());
  std::vector<double> variances;
  const std::regex line("Orvalis> Iteration: [0-9]+   Variance: ([0-9.]+)   .*");
  for (const std::string &l : standin::logLines()) {
    std::smatch m;
    if (std::regex_match(l, m, line)) variances.push_back(std::stod(m[1]));
  }
  EXPECT_TRUE(standin::failures().empty());
  return variances;
}

// At FWHM 0 the field is the noise itself, of variance 1: over 2744 voxels the sample variance
// has a standard deviation of sqrt(2 / 2743) = 0.027, so 0.8 to 1.2 leaves over 7 of them. The
// kernel of FWHM 2 averages the noise over many voxels and takes the variance far below 0.2.
TEST_F(CompleteRunBase, NoiseIsTakenUnsmoothedAtFwhmZero) {
  addMapSet();
  const std::vector<double> unsmoothed = iterationVariances(plugin_, 0.0f);
  ASSERT_EQ(unsmoothed.size(), 10u);
  for (double v : unsmoothed) {
    EXPECT_GT(v, 0.8);
    EXPECT_LT(v, 1.2);
  }
  const std::vector<double> smoothed = iterationVariances(plugin_, kFwhm);
  ASSERT_EQ(smoothed.size(), 20u);  // both runs' lines
  for (std::size_t i = 10; i < smoothed.size(); i++) EXPECT_LT(smoothed[i], 0.2);
}

}  // namespace
