// Two-sample tests and correlations against reference values, their quiet zero results on
// degenerate data, and the outputs they never write.
#include "descriptive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Put into every output a routine must leave alone; any write shows.
constexpr float kUntouched = -777.0f;
// Relative agreement with double-precision references for float routines over a dozen data: the
// float sums and quotients lose a few units in the last place (2^-24 each), well inside this.
constexpr double kFloatRelative = 2e-6;
// p values come from float betai and erfcc at float arguments; a small p depends steeply on its
// argument and amplifies the float rounding of t and x some tens of times (5e-6 seen for the
// Pearson p of 0.002 below), so allow 1e-5.
constexpr double kProbRelative = 1e-5;

// 1-based view of a data list: element 0 is a guard value.
std::vector<float> oneBased(std::vector<float> values) {
  values.insert(values.begin(), kUntouched);
  return values;
}

void expectRelative(double actual, double expected, double relative, const char *what) {
  EXPECT_NEAR(actual, expected, relative * std::fabs(expected)) << what;
}

// Reference samples; every reference below is computed from these values rounded to float.
const std::vector<float> kSample1 = {1.2f, 2.4f, 3.1f, 4.8f, 5.0f, 6.3f};
const std::vector<float> kSample2 = {2.2f, 3.9f, 4.1f, 5.5f, 6.8f, 7.2f, 8.0f};

TEST(StudentT, EqualAndUnequalVarianceAgreeWithScipy) {
  std::vector<float> a = oneBased(kSample1), b = oneBased(kSample2);
  const std::vector<float> a0 = a, b0 = b;
  float t = 0.0f, prob = kUntouched;
  ttest(a.data(), kSample1.size(), b.data(), kSample2.size(), &t, &prob);
  // scipy.stats.ttest_ind(equal_var=True).statistic, scipy 1.10.1
  expectRelative(t, -1.4243224393171687, kFloatRelative, "ttest t");
  EXPECT_EQ(prob, kUntouched);

  prob = kUntouched;
  tutest(a.data(), kSample1.size(), b.data(), kSample2.size(), &t, &prob);
  // scipy.stats.ttest_ind(equal_var=False).statistic (Welch's t), scipy 1.10.1
  expectRelative(t, -1.4360786725341494, kFloatRelative, "tutest t");
  EXPECT_EQ(prob, kUntouched);
  EXPECT_EQ(a, a0);
  EXPECT_EQ(b, b0);
}

TEST(StudentT, OneAndTheSameConstantGivesZero) {
  std::vector<float> a = oneBased({3.5f, 3.5f, 3.5f, 3.5f}), b = oneBased({3.5f, 3.5f, 3.5f});
  float t = kUntouched, prob = kUntouched;
  ttest(a.data(), 4, b.data(), 3, &t, &prob);
  EXPECT_EQ(t, 0.0f);
  EXPECT_EQ(prob, kUntouched);
  t = kUntouched;
  tutest(a.data(), 4, b.data(), 3, &t, &prob);
  EXPECT_EQ(t, 0.0f);
  EXPECT_EQ(prob, kUntouched);
}

struct KsCase {
  const char *name;
  std::vector<float> data1, data2;
  float d;
};

void PrintTo(const KsCase &c, std::ostream *os) { *os << c.name; }

class KolmogorovSmirnov : public ::testing::TestWithParam<KsCase> {};

TEST_P(KolmogorovSmirnov, DistanceOfTheEmpiricalDistributions) {
  const KsCase &c = GetParam();
  std::vector<float> a = oneBased(c.data1), b = oneBased(c.data2);
  float d = kUntouched, prob = kUntouched;
  kstwo(a.data(), c.data1.size(), b.data(), c.data2.size(), &d, &prob);
  EXPECT_NEAR(d, c.d, 1e-7f);
  EXPECT_EQ(prob, kUntouched);
  EXPECT_TRUE(std::is_sorted(a.begin() + 1, a.end()));
  EXPECT_TRUE(std::is_sorted(b.begin() + 1, b.end()));
  EXPECT_EQ(a[0], kUntouched);
  EXPECT_EQ(b[0], kUntouched);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, KolmogorovSmirnov,
    ::testing::Values(
        // scipy.stats.ks_2samp(...).statistic, scipy 1.10.1: 0.28 (= 7/25)
        KsCase{"scipyReference",
               {0.61f,  0.29f, 0.06f, 0.59f, -1.73f, -0.74f, 0.51f, -0.56f, 0.39f,  1.64f, 0.05f, -0.06f, 0.64f,
                -0.82f, 0.37f, 1.77f, 1.09f, -1.28f, 2.36f,  1.31f, 1.05f,  -0.32f, -0.4f, 1.06f, -2.47f},
               {2.2f,  1.66f, 1.38f, 0.2f,  0.36f,  0.0f,   0.96f, 1.56f, 0.44f, 1.5f,
                -0.3f, 0.66f, 2.31f, 3.29f, -0.27f, -0.37f, 0.38f, 0.7f,  0.52f, -0.14f},
               0.28f},
        KsCase{"equalSamples", {4, 1, 3, 2, 2}, {2, 3, 1, 2, 4}, 0.0f},
        KsCase{"firstAllBelowSecond", {3, 1, 2}, {10, 12, 11, 13}, 1.0f}, KsCase{"emptySecond", {3, 1, 2}, {}, 0.0f}),
    [](const ::testing::TestParamInfo<KsCase> &info) { return info.param.name; });

struct RankCase {
  const char *name;
  std::vector<float> sorted;
  std::vector<float> ranks;
  float tieSum;
};

void PrintTo(const RankCase &c, std::ostream *os) { *os << c.name; }

class MidRanks : public ::testing::TestWithParam<RankCase> {};

TEST_P(MidRanks, MidRanksAndTieSum) {
  const RankCase &c = GetParam();
  std::vector<float> w = oneBased(c.sorted);
  float s = kUntouched;
  crank(c.sorted.size(), w.data(), &s);
  EXPECT_EQ(std::vector<float>(w.begin() + 1, w.end()), c.ranks);
  EXPECT_EQ(s, c.tieSum);
  EXPECT_EQ(w[0], kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Samples, MidRanks,
                         ::testing::Values(RankCase{"pairTie", {1, 2, 2, 3}, {1, 2.5f, 2.5f, 4}, 6.0f},
                                           RankCase{"single", {8}, {1}, 0.0f},
                                           RankCase{"tieAtTheEnd", {1, 5, 5, 5}, {1, 3, 3, 3}, 24.0f},
                                           RankCase{"allTied", {2, 2, 2, 2, 2}, {3, 3, 3, 3, 3}, 120.0f},
                                           RankCase{"noTies", {-1, 0, 4}, {1, 2, 3}, 0.0f}),
                         [](const ::testing::TestParamInfo<RankCase> &info) { return info.param.name; });

TEST(Spearman, TiedSamplesAgreeWithScipy) {
  const std::vector<float> x = {1, 2, 2, 3, 5, 4, 7, 7, 7, 9};
  const std::vector<float> y = {2, 1, 4, 3, 3, 6, 8, 5, 9, 9};
  std::vector<float> a = oneBased(x), b = oneBased(y);
  const std::vector<float> a0 = a, b0 = b;
  float d = kUntouched, zd = kUntouched, probd = kUntouched, rs = kUntouched, probrs = kUntouched;
  spear(a.data(), b.data(), x.size(), &d, &zd, &probd, &rs, &probrs);
  // d from scipy.stats.rankdata (sum of squared mid-rank differences, exact in float).
  EXPECT_EQ(d, 26.5f);
  // zd = (d - aved) / sqrt(vard) in double from the rankdata ranks and tie sums (30 and 12);
  // probd = scipy.special.erfc(|zd| / sqrt(2)); scipy 1.10.1.
  expectRelative(zd, -2.507848110878979, kFloatRelative, "zd");
  expectRelative(probd, 0.012146886821978365, kProbRelative, "probd");
  // scipy.stats.spearmanr(x, y).statistic, scipy 1.10.1
  expectRelative(rs, 0.835949370292993, kFloatRelative, "rs");
  EXPECT_EQ(probrs, kUntouched);
  EXPECT_EQ(a, a0);
  EXPECT_EQ(b, b0);
}

TEST(Spearman, IdenticalAndReversedSamples) {
  const std::vector<float> x = {0.3f, 1.5f, -2.0f, 4.25f, 0.9f, 7.0f};
  std::vector<float> a = oneBased(x), same = oneBased(x);
  float d, zd, probd, rs, probrs = kUntouched;
  spear(a.data(), same.data(), x.size(), &d, &zd, &probd, &rs, &probrs);
  EXPECT_EQ(d, 0.0f);
  EXPECT_NEAR(rs, 1.0f, 1e-6f);
  EXPECT_EQ(probrs, kUntouched);

  // Ranks reversed: one sample sorted against its own negation.
  std::vector<float> negated = oneBased({-0.3f, -1.5f, 2.0f, -4.25f, -0.9f, -7.0f});
  spear(a.data(), negated.data(), x.size(), &d, &zd, &probd, &rs, &probrs);
  EXPECT_NEAR(rs, -1.0f, 1e-6f);
  EXPECT_EQ(d, 70.0f);  // sum of (2j - 7)^2 over j = 1..6
  EXPECT_EQ(probrs, kUntouched);
}

TEST(Spearman, ConstantSampleGivesZeroAndLeavesZdAndProbdAlone) {
  std::vector<float> a = oneBased({1, 2, 3, 4}), c = oneBased({5, 5, 5, 5});
  float d = kUntouched, zd = kUntouched, probd = kUntouched, rs = kUntouched, probrs = kUntouched;
  spear(a.data(), c.data(), 4, &d, &zd, &probd, &rs, &probrs);
  EXPECT_EQ(rs, 0.0f);
  EXPECT_EQ(probrs, 0.0f);
  EXPECT_EQ(zd, kUntouched);
  EXPECT_EQ(probd, kUntouched);
  EXPECT_EQ(d, 5.0f);  // ranks 1..4 against the common mid-rank 2.5
}

TEST(Pearson, AgreesWithScipyAndLeavesTheOtherOutputsAlone) {
  const std::vector<float> x = {0.5f, 1.7f, 2.1f, 3.9f, 4.2f, 5.8f, 6.1f, 7.7f};
  const std::vector<float> y = {1.1f, 1.9f, 3.5f, 3.2f, 5.9f, 5.1f, 7.4f, 6.8f};
  std::vector<float> a = oneBased(x), b = oneBased(y);
  // scipy.stats.pearsonr(x, y), scipy 1.10.1: statistic and two-sided p value
  const double rReference = 0.9056169247866471, pReference = 0.001955967290766579;

  float r = kUntouched, prob = kUntouched, z = kUntouched;
  pearsn(a.data(), b.data(), x.size(), &r, &prob, &z);
  expectRelative(r, rReference, kFloatRelative, "pearsn r");
  EXPECT_EQ(prob, kUntouched);
  EXPECT_EQ(z, kUntouched);

  r = kUntouched;
  pearsn_prob(a.data(), b.data(), x.size(), &r, &prob, &z);
  expectRelative(r, rReference, kFloatRelative, "pearsn_prob r");
  expectRelative(prob, pReference, kProbRelative, "pearsn_prob prob");
  EXPECT_EQ(z, kUntouched);
}

TEST(Pearson, StraightLineAndNoSpread) {
  std::vector<float> x = oneBased({0, 1, 2, 3, 4, 5}), line = oneBased({1, 3, 5, 7, 9, 11});
  std::vector<float> flat = oneBased({2, 2, 2, 2, 2, 2});
  float r = kUntouched, prob = kUntouched, z = kUntouched;
  pearsn(x.data(), line.data(), 6, &r, &prob, &z);
  EXPECT_NEAR(r, 1.0f, 1e-6f);
  pearsn(x.data(), flat.data(), 6, &r, &prob, &z);
  EXPECT_EQ(r, 0.0f);
  r = kUntouched;
  pearsn(x.data(), flat.data(), 0, &r, &prob, &z);
  EXPECT_EQ(r, 0.0f);
  EXPECT_EQ(prob, kUntouched);
  EXPECT_EQ(z, kUntouched);

  pearsn_prob(x.data(), flat.data(), 6, &r, &prob, &z);
  EXPECT_EQ(r, 0.0f);
  EXPECT_EQ(prob, 1.0f);
  // Spread on both sides but exactly uncorrelated: the deviations of y cancel pairwise.
  std::vector<float> ux = oneBased({1, 2, 3}), uy = oneBased({1, 0, 1});
  prob = kUntouched;
  pearsn_prob(ux.data(), uy.data(), 3, &r, &prob, &z);
  EXPECT_EQ(r, 0.0f);
  EXPECT_EQ(prob, 1.0f);
  EXPECT_EQ(z, kUntouched);
}

struct RunningState {
  float n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
};

TEST(Incremental, FirstPairLeavesTheSumsAtZero) {
  RunningState p, q;
  float r = kUntouched, intercept = kUntouched, slope = kUntouched, meanY = kUntouched;
  pearsn_inc(2.5f, -4.0f, p.n, p.sx, p.sy, p.sxx, p.syy, p.sxy, r);
  EXPECT_EQ(p.n, 1.0f);
  EXPECT_EQ(p.sx, 2.5f);
  EXPECT_EQ(p.sy, -4.0f);
  EXPECT_EQ(p.sxx, 0.0f);
  EXPECT_EQ(p.syy, 0.0f);
  EXPECT_EQ(p.sxy, 0.0f);
  EXPECT_EQ(r, 0.0f);

  regr_inc(2.5f, -4.0f, q.n, q.sx, q.sy, q.sxx, q.syy, q.sxy, intercept, slope, meanY);
  EXPECT_EQ(q.sxx, 0.0f);
  EXPECT_EQ(slope, 0.0f);
  EXPECT_EQ(meanY, -4.0f);
  EXPECT_EQ(intercept, -4.0f);
}

struct LineCase {
  const char *name;
  std::vector<float> x, y;
  float sxx, slope, intercept, meanY, r;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class IncrementalLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(IncrementalLine, RunningSumsFallShortButTheLineIsExact) {
  const LineCase &c = GetParam();
  RunningState p, q;
  float r = kUntouched, intercept = kUntouched, slope = kUntouched, meanY = kUntouched;
  for (size_t j = 0; j < c.x.size(); j++) {
    pearsn_inc(c.x[j], c.y[j], p.n, p.sx, p.sy, p.sxx, p.syy, p.sxy, r);
    regr_inc(c.x[j], c.y[j], q.n, q.sx, q.sy, q.sxx, q.syy, q.sxy, intercept, slope, meanY);
  }
  // Both routines keep the very same state.
  EXPECT_EQ(p.n, q.n);
  EXPECT_EQ(p.sxx, q.sxx);
  EXPECT_EQ(p.syy, q.syy);
  EXPECT_EQ(p.sxy, q.sxy);
  EXPECT_EQ(p.sxx, c.sxx);
  EXPECT_EQ(slope, c.slope);
  EXPECT_EQ(intercept, c.intercept);
  EXPECT_EQ(meanY, c.meanY);
  EXPECT_EQ(r, c.r);
}

// Hand-computed: increments (x - mean after the pair)^2 give 0 + 0.25 + 1 = 1.25 for x = 1, 2, 3
// (the centred sum is 2) and 0 + 0.25 + 1 + 2.25 = 3.5 for x = 0..3 (centred: 5).
INSTANTIATE_TEST_SUITE_P(Lines, IncrementalLine,
                         ::testing::Values(LineCase{"rising", {1, 2, 3}, {2, 4, 6}, 1.25f, 2.0f, 0.0f, 4.0f, 1.0f},
                                           LineCase{
                                               "falling", {0, 1, 2, 3}, {3, 2, 1, 0}, 3.5f, -1.0f, 3.0f, 1.5f, -1.0f}),
                         [](const ::testing::TestParamInfo<LineCase> &info) { return info.param.name; });

}  // namespace
