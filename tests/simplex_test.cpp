#include "simplex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "HostTable.h"
#include "StandInHost.h"
#include "nrutil.h"
#include "ranged_arrays.h"
#include "simplex_warning.h"

namespace {

// Evaluations made by the objectives below, to hold the routine's own counter against.
int g_calls = 0;

double offsetBowl(double x[]) {
  g_calls++;
  return (x[1] - 1.0) * (x[1] - 1.0) + (x[2] - 2.0) * (x[2] - 2.0);
}

// Positive definite with a cross term; minimum 3 at (1, -0.5).
double tiltedBowl(double x[]) {
  g_calls++;
  double a = x[1] - 1.0, b = x[2] + 0.5;
  return 3.0 + a * a + 2.0 * b * b + 0.5 * a * b;
}

// Minimum 1 at (2, -1, 0.5).
double bowl3(double x[]) {
  g_calls++;
  double a = x[1] - 2.0, b = x[2] + 1.0, c = x[3] - 0.5;
  return 1.0 + a * a + 4.0 * b * b + 0.25 * c * c;
}

// Minimum 0 at the origin of 4-D space.
double sphere4(double x[]) {
  g_calls++;
  double s = 0.0;
  for (int j = 1; j <= 4; j++) s += x[j] * x[j];
  return s;
}

double constantSeven(double[]) {
  g_calls++;
  return 7.0;
}

double constantZero(double[]) {
  g_calls++;
  return 0.0;
}

// A simplex of ndim + 1 vertices with its values.
struct Simplex {
  RangedMatrix<double> p;
  RangedVector<double> y;
  Simplex(int n, const std::vector<std::vector<double>> &vertices, double (*funk)(double[]))
      : p(1, n + 1, 1, n), y(1, n + 1) {
    for (int i = 1; i <= n + 1; i++) {
      for (int j = 1; j <= n; j++) p[i][j] = vertices[i - 1][j - 1];
      y[i] = funk(p[i]);
    }
  }
};

class SimplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    ASSERT_TRUE(InitHMAccess());
  }
};

TEST_F(SimplexTest, OffsetBowlFromUnitTriangleStopsAtEqualValuesAfterSixEvaluations) {
  Simplex s(2, {{0, 0}, {1, 0}, {0, 1}}, offsetBowl);
  int nfunk = -1;
  g_calls = 0;
  amoeba(s.p.get(), s.y.get(), 2, 1e-5, offsetBowl, &nfunk);
  EXPECT_EQ(nfunk, 6);
  EXPECT_EQ(g_calls, 6);
  // All three values are exactly 0.5, so rtol is 0: the routine stops far from (1, 2).
  const double expected[3][2] = {{0.5, 1.5}, {0.5, 2.5}, {1.5, 1.5}};
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(s.y[i], 0.5) << "vertex " << i;
    EXPECT_EQ(s.p[i][1], expected[i - 1][0]) << "vertex " << i;
    EXPECT_EQ(s.p[i][2], expected[i - 1][1]) << "vertex " << i;
  }
  EXPECT_TRUE(standin::messageBoxes().empty());
}

TEST_F(SimplexTest, EqualNonzeroStartReturnsAtOnceWithLastVertexFirst) {
  Simplex s(2, {{0, 0}, {1, 0}, {0, 1}}, constantSeven);
  int nfunk = -1;
  g_calls = 0;
  amoeba(s.p.get(), s.y.get(), 2, 1e-5, constantSeven, &nfunk);
  EXPECT_EQ(nfunk, 0);
  EXPECT_EQ(g_calls, 0);
  // ilo is the last of equal lowest values, so vertex 3 and vertex 1 trade places.
  EXPECT_EQ(s.p[1][1], 0.0);
  EXPECT_EQ(s.p[1][2], 1.0);
  EXPECT_EQ(s.p[2][1], 1.0);
  EXPECT_EQ(s.p[2][2], 0.0);
  EXPECT_EQ(s.p[3][1], 0.0);
  EXPECT_EQ(s.p[3][2], 0.0);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(s.y[i], 7.0);
}

// 0/0 would never pass the tolerance test; a zero spread at value 0 counts as converged.
TEST_F(SimplexTest, AllValuesZeroAtStartCountAsConverged) {
  Simplex s(2, {{0, 0}, {1, 0}, {0, 1}}, constantZero);
  int nfunk = -1;
  g_calls = 0;
  amoeba(s.p.get(), s.y.get(), 2, 1e-5, constantZero, &nfunk);
  EXPECT_EQ(nfunk, 0);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(s.p[1][1], 0.0);
  EXPECT_EQ(s.p[1][2], 1.0);
  EXPECT_EQ(s.p[3][1], 0.0);
  EXPECT_EQ(s.p[3][2], 0.0);
  EXPECT_TRUE(standin::messageBoxes().empty());
}

// The 4-D sphere has its minimum value at 0, where the relative spread stays near 2 until the
// values underflow: the minimisation runs past the evaluation limit (one message per step
// from then on, and it goes on) and ends only through the zero-spread rule.
TEST_F(SimplexTest, SphereWithZeroMinimumPassesLimitAndEndsAtExactZero) {
  Simplex s(4, {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, sphere4);
  int nfunk = -1;
  g_calls = 0;
  amoeba(s.p.get(), s.y.get(), 4, 1e-300, sphere4, &nfunk);
  EXPECT_EQ(nfunk, g_calls);
  EXPECT_GT(nfunk, kSimplexMaxEvaluations);
  for (int i = 1; i <= 5; i++) EXPECT_EQ(s.y[i], 0.0) << "vertex " << i;
  std::vector<std::string> boxes = standin::messageBoxes();
  ASSERT_FALSE(boxes.empty());
  for (const std::string &text : boxes) EXPECT_EQ(text, "NMAX exceeded...");
  // At most one message per step, and a step makes at least one evaluation.
  EXPECT_LE(static_cast<int>(boxes.size()), nfunk - kSimplexMaxEvaluations + 1);
}

std::vector<std::string> g_warnings;
void collectWarning(const char *message) { g_warnings.push_back(message); }

// The warning goes to whichever receiver is set, the same message once per step past the limit;
// with none it goes nowhere, not even to a bound host. (The fixture's binding sets the host's
// receiver again for the next test.)
TEST_F(SimplexTest, LimitWarningGoesToTheReceiverOrNowhere) {
  struct Case {
    const char *name;
    SimplexWarningReceiver receiver;
    bool warned;
  };
  const Case cases[] = {{"own receiver", collectWarning, true}, {"no receiver", nullptr, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    standin::reset();
    g_warnings.clear();
    setSimplexWarningReceiver(c.receiver);
    Simplex s(4, {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, sphere4);
    int nfunk = -1;
    amoeba(s.p.get(), s.y.get(), 4, 1e-300, sphere4, &nfunk);
    ASSERT_GT(nfunk, kSimplexMaxEvaluations);
    EXPECT_TRUE(standin::messageBoxes().empty());
    EXPECT_EQ(g_warnings.empty(), !c.warned);
    for (const std::string &text : g_warnings) EXPECT_EQ(text, "NMAX exceeded...");
    EXPECT_LE(static_cast<int>(g_warnings.size()), nfunk - kSimplexMaxEvaluations + 1);
  }
}

// Residuals of the exact line y = -0.01 x + 0.3 at eight points: the minimum is 0 in exact
// arithmetic, but the values near it sit at rounding level, where the relative spread never
// falls below the tolerance. From these starts the simplex ends up with vertices a few units in
// the last place apart, where its steps repeat (a shrink that moves nothing, or a vertex
// reflected back and forth): that ends it, next to the line.
double exactLineResiduals(double x[]) {
  g_calls++;
  double s = 0.0;
  for (int k = 1; k <= 8; k++) {
    const double px = 27.0 * k, r = (-0.01 * px + 0.3) - x[1] * px - x[2];
    s += r * r;
  }
  return s;
}

TEST_F(SimplexTest, RepeatingStepsEndAtRoundingLevel) {
  // rand() / 1000 start points as the run draws them (glibc, seeds 1 and 15): the first ends in
  // a shrink that moves nothing, the second in a vertex reflected back and forth.
  const std::vector<std::vector<double>> starts[] = {
      {{1804289, 846930}, {1681692, 1714636}, {1957747, 424238}},
      {{762299, 1445576}, {1106721, 594610}, {2111222, 1681973}},
  };
  for (const auto &start : starts) {
    Simplex s(2, start, exactLineResiduals);
    int nfunk = -1;
    g_calls = 0;
    amoeba(s.p.get(), s.y.get(), 2, 1e-5, exactLineResiduals, &nfunk);
    EXPECT_EQ(nfunk, g_calls);
    EXPECT_NEAR(s.p[1][1], -0.01, 1e-12);
    EXPECT_NEAR(s.p[1][2], 0.3, 1e-9);
    EXPECT_LT(s.y[1], 1e-20);
    for (int i = 2; i <= 3; i++) EXPECT_GE(s.y[i], s.y[1]) << "the best vertex is in row 1";
  }
}

struct QuadraticCase {
  const char *name;
  int ndim;
  double (*funk)(double[]);
  std::vector<std::vector<double>> start;
  std::vector<double> minimum;
  double minimumValue;
};

class SimplexQuadratic : public SimplexTest, public ::testing::WithParamInterface<QuadraticCase> {};

TEST_P(SimplexQuadratic, ReachesTheMinimumFromAFairStart) {
  const QuadraticCase &c = GetParam();
  Simplex s(c.ndim, c.start, c.funk);
  int nfunk = -1;
  g_calls = 0;
  constexpr double kFtol = 1e-12;
  amoeba(s.p.get(), s.y.get(), c.ndim, kFtol, c.funk, &nfunk);
  // The counter's arithmetic per step (+2, -1, +ndim) equals the evaluations made.
  EXPECT_EQ(nfunk, g_calls);
  // A relative value spread of 1e-12 at a minimum value of order 1 with curvatures of order 1
  // leaves each coordinate within about 1e-6 of the minimum.
  constexpr double kPositionTolerance = 1e-5;
  for (int j = 1; j <= c.ndim; j++) EXPECT_NEAR(s.p[1][j], c.minimum[j - 1], kPositionTolerance) << "coordinate " << j;
  EXPECT_NEAR(s.y[1], c.minimumValue, 1e-10);
  for (int i = 2; i <= c.ndim + 1; i++) EXPECT_LE(s.y[1], s.y[i]);
  EXPECT_TRUE(standin::messageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimplexQuadratic,
    ::testing::Values(QuadraticCase{"TiltedBowl2D", 2, tiltedBowl, {{0, 0}, {0.8, 0}, {0, 0.8}}, {1.0, -0.5}, 3.0},
                      QuadraticCase{
                          "Bowl3D", 3, bowl3, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {2.0, -1.0, 0.5}, 1.0}),
    [](const ::testing::TestParamInfo<QuadraticCase> &info) { return info.param.name; });

struct TrialCase {
  const char *name;
  double fac;
  double ytry;
  bool taken;
  double trial[2];
};

class AmotryTrial : public SimplexTest, public ::testing::WithParamInterface<TrialCase> {};

// Worst vertex (0, 0) of the unit triangle, value 5, psum (1, 1).
TEST_P(AmotryTrial, MovesTheWorstVertexOnlyWhenTheTrialIsBetter) {
  const TrialCase &c = GetParam();
  Simplex s(2, {{0, 0}, {1, 0}, {0, 1}}, offsetBowl);
  RangedVector<double> psum(1, 2);
  psum[1] = 1.0;
  psum[2] = 1.0;
  double ytry = amotry(s.p.get(), s.y.get(), psum.get(), 2, offsetBowl, 1, c.fac);
  EXPECT_EQ(ytry, c.ytry);
  if (c.taken) {
    EXPECT_EQ(s.y[1], c.ytry);
    EXPECT_EQ(s.p[1][1], c.trial[0]);
    EXPECT_EQ(s.p[1][2], c.trial[1]);
    EXPECT_EQ(psum[1], 1.0 + c.trial[0]);
    EXPECT_EQ(psum[2], 1.0 + c.trial[1]);
  } else {
    EXPECT_EQ(s.y[1], 5.0);
    EXPECT_EQ(s.p[1][1], 0.0);
    EXPECT_EQ(s.p[1][2], 0.0);
    EXPECT_EQ(psum[1], 1.0);
    EXPECT_EQ(psum[2], 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Factors, AmotryTrial,
                         ::testing::Values(TrialCase{"Reflection", -1.0, 1.0, true, {1.0, 1.0}},
                                           TrialCase{"Contraction", 0.5, 3.625, true, {0.25, 0.25}},
                                           TrialCase{"ExpansionRejected", 2.0, 8.5, false, {-0.5, -0.5}}),
                         [](const ::testing::TestParamInfo<TrialCase> &info) { return info.param.name; });

}  // namespace
