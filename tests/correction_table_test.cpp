// The correction table driven from given tallies, without a simulation: alphas, the table file,
// the minimum cluster size, the fit points and the log-linear model's line.
#include <cmath>
#include <limits>

#include "HostTable.h"
#include "LogLinearFit.h"
#include "simplex.h"
#include "RunPhases.h"
#include "nrutil.h"
#include "ranged_arrays.h"
#include "run_test_support.h"

using namespace runtest;

namespace {

const char kTooFewEntries[] = "Orvalis> Warning. Too few entries in the table! Please use more iterations ...";
const char kMinVolumePattern[] =
    "Orvalis> Minimum cluster size based on log-linear intra/extrapolation : (-?[0-9]+) mm";

// Tallies of iterations whose only cluster has the given size (0: no cluster).
void setTallies(RunState &s, const std::vector<int> &maxima, int resolution) {
  s.iterations = static_cast<int>(maxima.size());
  s.resolution = resolution;
  s.sizeTally = RangedMatrix<int>(1, s.iterations, 1, kMaxClusterSize);
  s.maxClusterSize = RangedVector<int>(1, s.iterations);
  for (int i = 1; i <= s.iterations; i++) {
    for (int size = 1; size <= kMaxClusterSize; size++) s.sizeTally[i][size] = 0;
    const int m = maxima[static_cast<std::size_t>(i - 1)];
    s.maxClusterSize[i] = m;
    if (m >= 1) s.sizeTally[i][m] = m;
  }
}

// The largest cluster of ten iterations: a table small enough to work out by hand.
const std::vector<int> kTenMaxima = {3, 5, 5, 2, 8, 3, 0, 5, 4, 3};

class CorrectionTableTest : public RunFolderTest {
 protected:
  // Runs the phase on the tallies with the given answer to the maximum-alpha dialog; returns
  // the log lines the phase wrote.
  std::vector<std::string> run(const std::vector<int> &maxima, int resolution, float maxAlphaAnswer) {
    setTallies(state_, maxima, resolution);
    standin::pushAnswer(standin::floatAnswer(maxAlphaAnswer));
    const std::size_t before = standin::logLines().size();
    outcome_ = runCorrectionTable(state_, hostTable());
    EXPECT_FALSE(state_.sizeTally);  // released by the phase
    EXPECT_TRUE(standin::failures().empty());
    EXPECT_EQ(standin::pendingAnswers(), 0u);
    return runLogLines(before);
  }
  void TearDown() override {
    releaseRunState(state_);
    RunFolderTest::TearDown();
  }

  RunState state_;
  PhaseOutcome outcome_{};
};

TEST_F(CorrectionTableTest, WorkedExampleOfTenMaxima) {
  const std::vector<std::string> log = run(kTenMaxima, 2, 0.05f);
  ASSERT_EQ(log.size(), 17u);
  const std::vector<std::string> head = {
      " ",
      "Orvalis> Correction table:",
      "Orvalis> Cluster size : 8   Alpha : 0.100000",
      "Orvalis> Cluster size : 7   Alpha : 0.100000",
      "Orvalis> Cluster size : 6   Alpha : 0.100000",
      "Orvalis> Cluster size : 5   Alpha : 0.400000",
      "Orvalis> Cluster size : 4   Alpha : 0.500000",
      "Orvalis> Cluster size : 3   Alpha : 0.800000",
      "Orvalis> Cluster size : 2   Alpha : 0.900000",
      "Orvalis> Cluster size : 1   Alpha : 0.900000",
      " ",
      " ",
      "Orvalis> Minimum cluster size based on the original table (native resolution) : 8",
  };
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 13), head);
  // Least squares of ln(alpha) on volume (numpy.polyfit 1.24): slope -0.0488514, intercept
  // 0.639769, so ln(0.05) is reached at 74.42 voxels; the simplex stops within its tolerance.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log[13], m, std::regex(kMinVolumePattern))) << log[13];
  EXPECT_NEAR(std::stoi(m[1]), 74, 1);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 14, log.end()), std::vector<std::string>(3, " "));

  EXPECT_FALSE(outcome_.endsRun);
  EXPECT_EQ(state_.largestSize, 8);
  EXPECT_EQ(state_.minClusterSize, 8);  // no alpha reaches down to 0.05
  EXPECT_EQ(state_.maxAlpha, 0.05f);

  const std::vector<std::string> file = fileLines("Cluster Table.txt");
  const std::vector<std::string> expectedFile = {
      "Cluster size  Alpha value", "8 0.1", "7 0.1", "6 0.1", "5 0.4", "4 0.5", "3 0.8", "2 0.9", "1 0.9"};
  EXPECT_EQ(file, expectedFile);

  // All eight alphas are below 1: points at sizes 1..8, volume size x 2^3.
  const float alphas[8] = {0.9f, 0.9f, 0.8f, 0.5f, 0.4f, 0.1f, 0.1f, 0.1f};
  ASSERT_EQ(NrOfPoints, 8);
  for (int k = 1; k <= 8; k++) {
    EXPECT_EQ(PX[k], 8.0 * k);
    EXPECT_EQ(PY[k], std::log(static_cast<double>(alphas[k - 1]))) << k;
  }
}

struct Threshold {
  const char *name;
  std::vector<int> maxima;
  float answer;    // to the maximum-alpha dialog
  float maxAlpha;  // taken
  int minClusterSize;
  int largestSize;
  int points;
};

// Test names instead of byte dumps in the listing.
void PrintTo(const Threshold &row, std::ostream *out) { *out << row.name; }

std::vector<int> repeated(int count, int value) { return std::vector<int>(static_cast<std::size_t>(count), value); }

std::vector<int> oneOfTwenty() {
  std::vector<int> maxima = repeated(20, 3);
  maxima[11] = 7;
  return maxima;
}

std::vector<int> thousandCycling() {
  std::vector<int> maxima(1000);
  for (std::size_t i = 0; i < maxima.size(); i++) maxima[i] = static_cast<int>(i % 5) + 1;
  return maxima;
}

class CorrectionThresholdTest : public CorrectionTableTest, public ::testing::WithParamInterface<Threshold> {};

TEST_P(CorrectionThresholdTest, SmallestAcceptedSize) {
  const Threshold &t = GetParam();
  run(t.maxima, 1, t.answer);
  EXPECT_EQ(state_.maxAlpha, t.maxAlpha);
  EXPECT_EQ(state_.minClusterSize, t.minClusterSize);
  EXPECT_EQ(state_.largestSize, t.largestSize);
  EXPECT_EQ(NrOfPoints, t.points);
  EXPECT_EQ(outcome_.endsRun, t.points < 3);
  EXPECT_EQ(standin::logLines().back(), t.points < 3 ? kTooFewEntries : " ");
}

const Threshold kThresholds[] = {
    {"HalfOfTen", kTenMaxima, 0.5f, 0.5f, 4, 8, 8},
    // An alpha equal to the maximum qualifies.
    {"TenthOfTen", kTenMaxima, 0.1f, 0.1f, 6, 8, 8},
    {"NegativeAnswerIsDefault", kTenMaxima, -1.0f, 0.05f, 8, 8, 8},
    // 1 / 20 is exactly the float 0.05: sizes 7 down to 4 qualify.
    {"AlphaEqualToMaximum", oneOfTwenty(), 0.05f, 0.05f, 4, 7, 4},
    // Alphas are multiples of 0.001; none is at or below 0.00045.
    {"SmallestAllowedAlpha", thousandCycling(), 0.00045f, 0.00045f, 5, 5, 4},
};

INSTANTIATE_TEST_SUITE_P(Table, CorrectionThresholdTest, ::testing::ValuesIn(kThresholds),
                         [](const ::testing::TestParamInfo<Threshold> &info) { return std::string(info.param.name); });

// Every maximum the same: every alpha is 1, no point for the fit, and the run ends after the
// table with the smallest size logged as that maximum.
TEST_F(CorrectionTableTest, AllMaximaEqual) {
  const std::vector<std::string> log = run(repeated(10, 4), 1, 0.05f);
  const std::vector<std::string> expected = {" ",
                                             "Orvalis> Correction table:",
                                             "Orvalis> Cluster size : 4   Alpha : 1.000000",
                                             "Orvalis> Cluster size : 3   Alpha : 1.000000",
                                             "Orvalis> Cluster size : 2   Alpha : 1.000000",
                                             "Orvalis> Cluster size : 1   Alpha : 1.000000",
                                             " ",
                                             " ",
                                             "Orvalis> Minimum cluster size based on the original table (native "
                                             "resolution) : 4",
                                             kTooFewEntries};
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(outcome_.endsRun);
  EXPECT_TRUE(outcome_.result);
  EXPECT_EQ(NrOfPoints, 0);
  EXPECT_EQ(PX, nullptr);
  EXPECT_EQ(PY, nullptr);
  EXPECT_EQ(fileLines("Cluster Table.txt"),
            (std::vector<std::string>{"Cluster size  Alpha value", "4 1", "3 1", "2 1", "1 1"}));
}

TEST_F(CorrectionTableTest, NoCluster) {
  const std::vector<std::string> log = run(repeated(12, 0), 1, 0.05f);
  const std::vector<std::string> expected = {
      " ",
      "Orvalis> Correction table:",
      " ",
      " ",
      "Orvalis> Minimum cluster size based on the original table (native resolution) : 0",
      kTooFewEntries};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(state_.largestSize, 0);
  EXPECT_EQ(state_.minClusterSize, 0);
  EXPECT_EQ(fileLines("Cluster Table.txt"), std::vector<std::string>{"Cluster size  Alpha value"});
}

TEST_F(CorrectionTableTest, ClusterOfThousandVoxels) {
  std::vector<int> maxima = repeated(10, 2);
  maxima[3] = kMaxClusterSize;
  run(maxima, 1, 0.05f);
  EXPECT_EQ(state_.largestSize, kMaxClusterSize);
  const std::vector<std::string> file = fileLines("Cluster Table.txt");
  ASSERT_EQ(file.size(), 1001u);
  EXPECT_EQ(file[1], "1000 0.1");
  EXPECT_EQ(file[1000], "1 1");
  // Sizes 3 to 1000 have alpha 0.1, below 1.
  EXPECT_EQ(NrOfPoints, 998);
}

TEST_F(CorrectionTableTest, MaximumAlphaDialog) {
  run(kTenMaxima, 1, 0.05f);
  ASSERT_EQ(standin::dialogs().size(), 1u);
  const standin::Dialog &d = standin::dialogs()[0];
  EXPECT_EQ(d.kind, standin::DialogKind::Float);
  EXPECT_EQ(d.prompt, "Please enter the maximum alpha level : ");
  EXPECT_EQ(d.defaultValue, static_cast<double>(0.05f));
  EXPECT_EQ(d.minValue, static_cast<double>(0.00045f));
  EXPECT_EQ(d.maxValue, static_cast<double>(0.05f));
}

// Mended: a table file that cannot be created costs one warning line after the table; the run
// goes on with the table in the log.
TEST_F(CorrectionTableTest, TableFileThatCannotBeOpened) {
  ASSERT_TRUE(std::filesystem::create_directory("Cluster Table.txt"));
  const std::vector<std::string> log = run(kTenMaxima, 1, 0.05f);
  ASSERT_GE(log.size(), 12u);
  EXPECT_EQ(log[9], "Orvalis> Cluster size : 1   Alpha : 0.900000");
  EXPECT_EQ(log[10],
            "Orvalis> Warning. The correction table could not be written to \"Cluster Table.txt\"; it is only in this "
            "log.");
  EXPECT_EQ(log[11], " ");
  EXPECT_FALSE(outcome_.endsRun);
  EXPECT_EQ(state_.minClusterSize, 8);
}

// An earlier table file is replaced, not extended.
TEST_F(CorrectionTableTest, TableFileIsReplaced) {
  {
    std::ofstream old("Cluster Table.txt");
    old << "an earlier table\nwith more lines\nthan the new one\nhas\nat all\n";
  }
  run(repeated(10, 1), 1, 0.05f);
  EXPECT_EQ(fileLines("Cluster Table.txt"), (std::vector<std::string>{"Cluster size  Alpha value", "1 1"}));
}

// Mended: a maximum alpha of 0 puts ln(0) into the model; the quotient is infinite and is not
// converted to an int.
TEST_F(CorrectionTableTest, ZeroAlphaGivesNoFiniteVolume) {
  const std::vector<std::string> log = run(kTenMaxima, 1, 0.0f);
  ASSERT_EQ(log.size(), 17u);
  EXPECT_EQ(log[13],
            "Orvalis> Minimum cluster size based on log-linear intra/extrapolation : not defined (the fitted line "
            "gives no finite volume)");
  EXPECT_EQ(state_.minClusterSize, 8);
  EXPECT_FALSE(outcome_.endsRun);
}

// The fit points stay after the phase and the next run replaces them (the sanitiser build
// checks that the earlier arrays are released).
TEST_F(CorrectionTableTest, NextRunReplacesTheFitPoints) {
  run(kTenMaxima, 1, 0.05f);
  EXPECT_EQ(NrOfPoints, 8);
  releaseRunState(state_);
  state_ = RunState();
  run(oneOfTwenty(), 3, 0.05f);
  ASSERT_EQ(NrOfPoints, 4);
  for (int k = 1; k <= 4; k++) EXPECT_EQ(PX[k], (k + 3) * 27.0);
  EXPECT_EQ(PY[1], std::log(static_cast<double>(0.05f)));
  releaseRunState(state_);
  state_ = RunState();
  run(repeated(10, 2), 1, 0.05f);
  EXPECT_EQ(NrOfPoints, 0);
  EXPECT_EQ(PX, nullptr);
}

// Mended: when every alpha below 1 is the same, the line fits exactly (slope 0), and the simplex,
// whose relative test cannot pass at rounding level, would go on for ever from many start points.
// It ends once its steps begin to repeat, at the exact line, whose slope gives no volume that
// fits an int.
TEST_F(CorrectionTableTest, ExactFitEnds) {
  std::vector<int> maxima = repeated(10, 0);
  for (int i = 0; i < 5; i++) maxima[static_cast<std::size_t>(i)] = 4;
  for (unsigned seed = 1; seed <= 12; seed++) {
    releaseRunState(state_);
    state_ = RunState();
    std::srand(seed);
    const std::vector<std::string> log = run(maxima, 1, 0.05f);
    ASSERT_EQ(log.size(), 13u);
    EXPECT_TRUE(matches(log[9],
                        "Orvalis> Minimum cluster size based on log-linear intra/extrapolation : (beyond the "
                        "integer range \\(.*\\)|not defined .*)"))
        << log[9];
    for (const std::string &box : standin::messageBoxes()) EXPECT_EQ(box, "NMAX exceeded...");
  }
}

// The fit from many start points on exact data, level and sloped: the simplex ends at the exact
// line (the glibc generator gives start points that end by the tolerance and others that end only
// because the steps begin to repeat).
TEST(LogLinearFitTest, ExactLineEnds) {
  replaceFitPoints(4);
  struct Line {
    double slope, intercept;
  } lines[] = {{0.0, std::log(static_cast<double>(0.5f))}, {-0.01, 0.3}};
  for (const Line &line : lines) {
    for (int k = 1; k <= 4; k++) {
      PX[k] = 27.0 * k;
      PY[k] = line.slope * PX[k] + line.intercept;
    }
    for (unsigned seed = 1; seed <= 12; seed++) {
      std::srand(seed);
      RangedMatrix<double> vertices(1, 3, 1, 2);
      RangedVector<double> values(1, 3);
      for (int r = 1; r <= 3; r++) {
        vertices[r][1] = static_cast<double>(std::rand() / 1000);
        vertices[r][2] = static_cast<double>(std::rand() / 1000);
      }
      for (int r = 1; r <= 3; r++) values[r] = myFun(vertices[r]);
      int evaluations = 0;
      amoeba(vertices.get(), values.get(), 2, 1e-5, myFun, &evaluations);
      // Rounding level of the residuals, far below any slope a real table gives.
      EXPECT_NEAR(vertices[1][1], line.slope, 1e-9) << seed;
      EXPECT_NEAR(vertices[1][2], line.intercept, 1e-7) << seed;
    }
  }
  replaceFitPoints(0);
}

TEST(LogLinearFitTest, SumOfSquares) {
  replaceFitPoints(3);
  const double xs[] = {1.0, 2.0, 3.0}, ys[] = {1.0, 3.0, 2.0};
  for (int k = 1; k <= 3; k++) {
    PX[k] = xs[k - 1];
    PY[k] = ys[k - 1];
  }
  double params[3] = {0.0, 1.0, 0.0};  // slope 1, intercept 0: residuals 0, 1, -1
  EXPECT_EQ(myFun(params), 2.0);
  double flat[3] = {0.0, 0.0, 2.0};  // residuals -1, 1, 0
  EXPECT_EQ(myFun(flat), 2.0);
  replaceFitPoints(0);
  EXPECT_EQ(NrOfPoints, 0);
  EXPECT_EQ(myFun(params), 0.0);
}

TEST(LogLinearFitTest, MinimumVolumeLine) {
  const std::string prefix = "Orvalis> Minimum cluster size based on log-linear intra/extrapolation : ";
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double quotient;
    std::string rest;
  } cases[] = {
      {74.42, "74 mm"},
      {-12.7, "-12 mm"},
      {0.3, "0 mm"},
      {2147483647.9, "2147483647 mm"},
      {-2147483648.9, "-2147483648 mm"},
      {2147483648.0, "beyond the integer range (2.14748e+09 mm)"},
      {-2147483649.0, "beyond the integer range (-2.14748e+09 mm)"},
      {1e300, "beyond the integer range (1e+300 mm)"},
      {inf, "not defined (the fitted line gives no finite volume)"},
      {-inf, "not defined (the fitted line gives no finite volume)"},
      {std::nan(""), "not defined (the fitted line gives no finite volume)"},
  };
  for (const Case &c : cases) {
    char line[kLineBytes];
    formatMinVolumeLine(line, sizeof line, c.quotient);
    EXPECT_EQ(std::string(line), prefix + c.rest) << c.quotient;
  }
}

}  // namespace
