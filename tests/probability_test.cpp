// Probability functions, statistic-to-p conversions, inverse searches and sample moments.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "probability.h"

namespace {

// Reference values: scipy 1.10.1 (Debian python3-scipy, /usr/bin/python3), scipy.special.betainc,
// gammaincc, erfc and scipy.stats.kstwobign.sf, evaluated in double at the float arguments the
// routines themselves form. For the conversions that is the beta argument built in float as the
// routine builds it (for t_to_p: x = float(df) / (float(df) + t * t) in numpy.float32); the
// conversion of a large-df tail is so sensitive to that float rounding (d ln I / d ln x ~ df/2)
// that a reference at the exact argument would measure the float input, not the routine.
//
// Tolerance: 1e-6 relative, a few float units in the last place: the continued fractions and the
// series stop at a relative size of 3e-7, the erfc fit has a fractional error below 1.2e-7, and
// the prefactor and the result are each rounded to float once.
constexpr double kFloatRelTol = 1e-6;

void expectRelNear(double actual, double expected, double rel) {
  EXPECT_NEAR(actual, expected, rel * std::fabs(expected));
}

struct TCase {
  float t;
  unsigned long df;
  double p;
};
struct RCase {
  float r;
  unsigned long n;
  double p;
};
struct FCase {
  float F;
  unsigned long df1, df2;
  double p;
};
struct BetaCase {
  float a, b, x;
  double value;
};
struct GammaCase {
  float a, x;
  double q;
};
struct OneArgCase {
  float x;
  double value;
};

TEST(ProbabilityReference, TToP) {
  const TCase cases[] = {
      {2.0f, 10, 0.07338804497554172},   {1.0f, 1, 0.5000000000000001},       {3.5f, 5, 0.017284430291672363},
      {-2.5f, 20, 0.021233549872771415}, {1.96f, 1000, 0.050272654397203874}, {5.0f, 30, 2.3296696248832424e-05},
      {0.5f, 3, 0.6514479749594624},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "t " << c.t << " df " << c.df);
    expectRelNear(t_to_p(c.t, c.df), c.p, kFloatRelTol);
  }
}

TEST(ProbabilityReference, RToP) {
  const RCase cases[] = {
      {0.5f, 10, 0.14111328125},      {0.3f, 30, 0.10724587974593745}, {-0.8f, 12, 0.0017818388297350877},
      {0.9f, 5, 0.03738608651676751}, {0.1f, 100, 0.3222175949328149},
  };
  for (const RCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "r " << c.r << " n " << c.n);
    expectRelNear(r_to_p(c.r, c.n), c.p, kFloatRelTol);
  }
}

TEST(ProbabilityReference, FToP) {
  const FCase cases[] = {
      {3.0f, 2, 10, 0.095367431640625}, {1.5f, 5, 20, 0.23428670875011123},  {4.0f, 1, 30, 0.05462505264394552},
      {0.5f, 3, 7, 0.6940364097291569}, {10.0f, 4, 4, 0.023290760171404485},
  };
  for (const FCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "F " << c.F << " df " << c.df1 << ", " << c.df2);
    expectRelNear(F_to_p(c.F, c.df1, c.df2), c.p, kFloatRelTol);
  }
}

TEST(ProbabilityReference, IncompleteBeta) {
  const BetaCase cases[] = {
      {2.0f, 3.0f, 0.4f, 0.5248000102996824},
      {0.5f, 0.5f, 0.3f, 0.3690101278459314},
      {5.0f, 1.5f, 0.9f, 0.7761720673626964},
      {10.0f, 10.0f, 0.5f, 0.5000000000000002},
      {1.0f, 1.0f, 0.25f, 0.25},
      {0.5f, 5.0f, 0.01f, 0.24284188825649877},
      {30.0f, 2.0f, 0.95f, 0.5365967846160402},
  };
  for (const BetaCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "a " << c.a << " b " << c.b << " x " << c.x);
    expectRelNear(betai(c.a, c.b, c.x), c.value, kFloatRelTol);
  }
}

TEST(ProbabilityReference, UpperIncompleteGamma) {
  // Both branches: the series (x < a + 1) and the continued fraction.
  const GammaCase cases[] = {
      {1.0f, 1.0f, 0.36787944117144245}, {2.5f, 1.0f, 0.8491450360846096},    {3.0f, 5.0f, 0.12465201948308108},
      {0.5f, 0.1f, 0.6547208436130195},  {10.0f, 12.0f, 0.24239216167051245}, {5.0f, 2.0f, 0.9473469826562889},
  };
  for (const GammaCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "a " << c.a << " x " << c.x);
    expectRelNear(gammq(c.a, c.x), c.q, kFloatRelTol);
  }
}

TEST(ProbabilityReference, ComplementaryErrorFunction) {
  const OneArgCase cases[] = {
      {0.0f, 1.0},
      {0.5f, 0.4795001221869535},
      {1.0f, 0.15729920705028516},
      {-1.0f, 1.8427007929497148},
      {2.5f, 0.00040695201744495886},
      {4.0f, 1.541725790028002e-08},
      {-0.3f, 1.3286267717527154},
  };
  for (const OneArgCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x);
    expectRelNear(erfcc(c.x), c.value, kFloatRelTol);
  }
}

TEST(ProbabilityReference, KolmogorovSmirnovTail) {
  const OneArgCase cases[] = {
      {0.3f, 0.9999906941888975},   {0.5f, 0.9639452436648751},    {1.0f, 0.26999967167735456},
      {1.36f, 0.04948587290457083}, {2.0f, 0.0006709252557796953},
  };
  for (const OneArgCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "lambda " << c.x);
    expectRelNear(probks(c.x), c.value, kFloatRelTol);
  }
}

TEST(LogGamma, KnownValues) {
  EXPECT_EQ(gammln(1.0), 0.0);
  EXPECT_NEAR(gammln(2.0), 0.0, 1e-15);
  // Python math.lgamma; the six-term Lanczos series is good to about 2e-10 in Gamma.
  constexpr double kLanczosTol = 1e-9;
  const struct {
    double x, lnGamma;
  } cases[] = {{0.5, 0.5723649429247004}, {10.0, 12.801827480081467}, {100.5, 361.4355404677776}};
  for (const auto &c : cases) EXPECT_NEAR(gammln(c.x), c.lnGamma, kLanczosTol) << "x " << c.x;
}

TEST(Shortcuts, TToPIsTwoSided) {
  for (unsigned long df : {1ul, 5ul, 30ul, 1000ul}) {
    EXPECT_EQ(t_to_p(0.0f, df), 1.0f) << df;
    for (float t : {0.3f, 1.7f, 4.2f}) EXPECT_EQ(t_to_p(-t, df), t_to_p(t, df)) << df << " " << t;
  }
}

TEST(Shortcuts, RToPEndsAndSymmetry) {
  for (unsigned long n : {3ul, 10ul, 1000ul}) {
    EXPECT_EQ(r_to_p(0.0f, n), 1.0f) << n;
    EXPECT_EQ(r_to_p(1.0f, n), 0.0f) << n;
    for (float r : {0.2f, 0.55f, 0.97f}) EXPECT_EQ(r_to_p(-r, n), r_to_p(r, n)) << n << " " << r;
    // No shortcut at -1: the tiny guard terms keep t finite and the tail vanishes.
    EXPECT_NEAR(r_to_p(-1.0f, n), 0.0f, 1e-6f) << n;
  }
  // Zero degrees of freedom (n = 2) and |r| > 1 are outside the domain: not a number.
  EXPECT_TRUE(std::isnan(r_to_p(0.5f, 2)));
  EXPECT_TRUE(std::isnan(r_to_p(1.2f, 10)));
}

TEST(Shortcuts, FToPEnds) {
  for (float F : {-0.001f, -3.0f, -1e30f}) EXPECT_EQ(F_to_p(F, 3, 12), 0.0f) << F;
  EXPECT_EQ(F_to_p(0.0f, 3, 12), 1.0f);
  EXPECT_EQ(F_to_p(0.0f, 1, 1000), 1.0f);
}

TEST(Shortcuts, BetaOutsideAndAtEnds) {
  const struct {
    float x, value;
  } cases[] = {{-0.1f, 0.0f}, {-1e-30f, 0.0f}, {1.0001f, 0.0f}, {3.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
  for (const auto &c : cases) {
    EXPECT_EQ(betai(2.5f, 0.5f, c.x), c.value) << c.x;
    EXPECT_EQ(betai(0.5f, 7.0f, c.x), c.value) << c.x;
  }
}

TEST(Shortcuts, GammaAtZero) {
  EXPECT_EQ(gammq(0.5f, 0.0f), 1.0f);
  EXPECT_EQ(gammq(3.0f, 0.0f), 1.0f);
  float result = -1.0f, gln = 0.0f;
  gser(&result, 2.0f, 0.0f, &gln);
  EXPECT_EQ(result, 0.0f);
  EXPECT_NEAR(gln, 0.0f, 1e-15f);  // ln Gamma(2) as float
}

TEST(Shortcuts, ErfcSymmetry) {
  EXPECT_EQ(erfcc(0.0f), 1.0f);
  for (float x : {0.1f, 0.77f, 1.5f, 3.0f, 9.0f}) EXPECT_EQ(erfcc(-x), 2.0f - erfcc(x)) << x;
}

TEST(Shortcuts, KolmogorovSmirnovLimits) {
  EXPECT_EQ(probks(0.0f), 1.0f);  // terms of +-2 that never settle
  EXPECT_EQ(probks(7.3f), 0.0f);  // first term underflows in float
  EXPECT_EQ(probks(20.0f), 0.0f);
}

TEST(PToZ, IsTwiceRootOfMinusLogQ) {
  EXPECT_EQ(p_to_z(0.0f), 0.0f);
  for (float p : {0.1f, 0.5f, 0.95f}) EXPECT_NEAR(p_to_z(p), 2.0 * std::sqrt(-std::log(1.0 - p)), 1e-6) << p;
  // p = 1 uses q = 2^-23 and stays finite.
  float atOne = p_to_z(1.0f);
  EXPECT_TRUE(std::isfinite(atOne));
  EXPECT_NEAR(atOne, 2.0 * std::sqrt(23.0 * std::log(2.0)), 1e-5);
}

// Root of the forward conversion from scipy 1.10.1: stats.t.isf(p / 2, df), stats.f.isf(p, df1,
// df2), and r = t / sqrt(df + t^2) with t = stats.t.isf(p / 2, n - 2). The search has no
// tolerance test: on these cases its 25 moves make at least eleven reversals, which leave a final
// step of at most 2^-11 of the start step, and the result lies within a few such steps of the
// root. The tolerance is 2e-3 times the start step: 4e-3 for t and F (step 2), 4e-4 for r (0.2).
constexpr double kSearchTolT = 4e-3;
constexpr double kSearchTolF = 4e-3;
constexpr double kSearchTolR = 4e-4;

TEST(InverseSearch, ReachesTheRoot) {
  const struct {
    float p;
    unsigned long df;
    double t;
  } tCases[] = {{0.05f, 1000, 1.9623390808264078}, {0.01f, 10, 3.169272667175838}, {0.001f, 30, 3.6459586349971094}};
  for (const auto &c : tCases) EXPECT_NEAR(p_to_t(c.p, c.df), c.t, kSearchTolT) << c.p << " " << c.df;
  const struct {
    float p;
    unsigned long df1, df2;
    double F;
  } fCases[] = {{0.05f, 2, 10, 4.1028210151304005}, {0.01f, 3, 20, 4.938193382310539}};
  for (const auto &c : fCases) EXPECT_NEAR(p_to_F(c.p, c.df1, c.df2), c.F, kSearchTolF) << c.p;
  const struct {
    float p;
    unsigned long n;
    double r;
  } rCases[] = {{0.05f, 20, 0.44376339933777365}, {0.01f, 50, 0.3610314338507347}};
  for (const auto &c : rCases) EXPECT_NEAR(p_to_r(c.p, c.n), c.r, kSearchTolR) << c.p << " " << c.n;
}

TEST(InverseSearch, RoundTripThroughForward) {
  for (float t : {1.5f, 2.5f, 3.2f}) EXPECT_NEAR(p_to_t(t_to_p(t, 40), 40), t, kSearchTolT) << t;
  for (float F : {2.0f, 5.5f}) EXPECT_NEAR(p_to_F(F_to_p(F, 4, 25), 4, 25), F, kSearchTolF) << F;
  for (float r : {0.25f, 0.6f}) EXPECT_NEAR(p_to_r(r_to_p(r, 30), 30), r, kSearchTolR) << r;
}

TEST(InverseSearch, NonPositivePNeverReverses) {
  for (float p : {0.0f, -0.5f}) {
    EXPECT_EQ(p_to_t(p, 10), 54.0f) << p;  // 4 + 25 * 2
    EXPECT_EQ(p_to_t(p, 1000), 54.0f) << p;
    EXPECT_EQ(p_to_F(p, 2, 10), 60.0f) << p;       // 10 + 25 * 2
    EXPECT_NEAR(p_to_r(p, 10), 5.4f, 1e-5f) << p;  // 0.4 + 25 * 0.2 in float steps
  }
}

TEST(InverseSearch, PAboveOneMovesDownAfterOneHalving) {
  // The first move goes down with the old step (4 - 2 = 2) and then halves it; the remaining 24
  // moves go down by 1: -22. Halving before the move would give -21.
  EXPECT_EQ(p_to_t(1.5f, 10), -22.0f);
  EXPECT_EQ(p_to_t(1.0001f, 1000), -22.0f);
  // Likewise for F: 10 - 2 = 8, then 24 moves of 1.
  EXPECT_EQ(p_to_F(1.5f, 2, 10), -16.0f);
}

TEST(InverseSearch, POneEndsNearZero) {
  EXPECT_NEAR(p_to_t(1.0f, 1000), 0.0f, 0.01f);
  EXPECT_NEAR(p_to_t(1.0f, 10), 0.0f, 0.01f);
}

TEST(SampleMoments, MeanAndUnbiasedVariance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Entry 0 is a NaN that must never be read.
  float data[] = {nan, 1.0f, 2.0f, 3.0f, 4.0f};
  float ave = 0.0f, var = 0.0f;
  avevar(data, 4, &ave, &var);
  EXPECT_EQ(ave, 2.5f);
  EXPECT_FLOAT_EQ(var, 5.0f / 3.0f);

  // Large offset: the corrected two-pass form keeps the small spread.
  float shifted[] = {nan, 10000.5f, 10001.5f, 10002.5f};
  avevar(shifted, 3, &ave, &var);
  EXPECT_EQ(ave, 10001.5f);
  EXPECT_EQ(var, 1.0f);
}

TEST(SampleMoments, DegenerateCounts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float one[] = {nan, 7.25f};
  float ave = 0.0f, var = 0.0f;
  avevar(one, 1, &ave, &var);
  EXPECT_EQ(ave, 7.25f);
  EXPECT_TRUE(std::isnan(var));
  avevar(one, 0, &ave, &var);
  EXPECT_TRUE(std::isnan(ave));
  EXPECT_TRUE(std::isnan(var));
}

using ProbabilityDeathTest = testing::Test;

TEST_F(ProbabilityDeathTest, GammqRejectsInvalidArguments) {
  const struct { float a, x; } cases[] = {{1.0f, -0.5f}, {0.0f, 1.0f}, {-2.0f, 1.0f}};
  for (const auto &c : cases) {
    EXPECT_EXIT(gammq(c.a, c.x), testing::ExitedWithCode(1),
                "Numerical Recipes run-time error...\nInvalid arguments in routine gammq\n")
        << c.a << " " << c.x;
  }
}

TEST_F(ProbabilityDeathTest, GserFatalPaths) {
  float result, gln;
  EXPECT_EXIT(gser(&result, 2.0f, -1.0f, &gln), testing::ExitedWithCode(1), "x less than 0 in routine gser");
  // Near x = a for large a the series falls by about x / a per term: 100 terms are not enough.
  EXPECT_EXIT(gser(&result, 1000.0f, 999.0f, &gln), testing::ExitedWithCode(1),
              "a too large, ITMAX too small in routine gser");
  EXPECT_EXIT(gammq(1000.0f, 999.0f), testing::ExitedWithCode(1), "a too large, ITMAX too small in routine gser");
}

TEST_F(ProbabilityDeathTest, GcfFatalPath) {
  float result, gln;
  EXPECT_EXIT(gcf(&result, 1.0e6f, 1.000002e6f, &gln), testing::ExitedWithCode(1),
              "a too large, ITMAX too small in gcf");
}

}  // namespace
