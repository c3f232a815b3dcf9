// Model fitting: straight line, SVD least squares, Levenberg-Marquardt and the basis functions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fitting.h"
#include "linalg.h"
#include "nrutil.h"
#include "support/TestArrays.h"

namespace {

using testsupport::Matrix;
using testsupport::Vector;

// Float fits of a handful of well-scaled points agree with double references to ~1e-6
// relative; 1e-5 leaves room for the accumulated sums.
constexpr float kFitTol = 1e-5f;

// ---------------------------------------------------------------- fit

TEST(Fit, ExactLineWithoutErrors) {
  // Braces list a Vector's values from index 1 up, while parentheses elsewhere give index bounds.
  // The points lie on 1 + 2x: the mean of x is 2, the slope (-1 * 3 + 1 * 7) / 2 = 2 and the
  // intercept 5 - 2 * 2 = 1. Such small integers have no rounding, so exact equality can be asked
  // for.
  Vector x{1, 2, 3}, y{3, 5, 7};
  float a, b, siga, sigb, chi2, q;
  fit(x.get(), y.get(), 3, nullptr, 0, &a, &b, &siga, &sigb, &chi2, &q);
  EXPECT_EQ(a, 1.0f);
  EXPECT_EQ(b, 2.0f);
  EXPECT_EQ(chi2, 0.0f);
  EXPECT_EQ(q, 1.0f);
  EXPECT_EQ(siga, 0.0f);
  EXPECT_EQ(sigb, 0.0f);
}

// Weighted line through five points: numpy.polyfit(w=1/sig, cov='unscaled') 1.24.2 for a, b and
// their errors; q = scipy.special.gammaincc(1.5, chi2 / 2) 1.10.1.
struct WeightedLine {
  // The 1.5 passed to gammaincc is half the degrees of freedom: (5 points - 2 parameters) / 2.
  static constexpr double a = 0.09152854511970662, b = 2.0062615101289123, siga = 0.12969246335920703,
                          sigb = 0.04804336081197142, chi2 = 2.9723756906077266, q = 0.3959039405195476;
};

TEST(Fit, WeightedLineMatchesReference) {
  Vector x{1, 2, 3, 4, 5}, y{2.1f, 3.9f, 6.2f, 7.8f, 10.1f}, sig{0.1f, 0.2f, 0.1f, 0.3f, 0.2f};
  float a, b, siga, sigb, chi2, q;
  fit(x.get(), y.get(), 5, sig.get(), 1, &a, &b, &siga, &sigb, &chi2, &q);
  // The intercept is the line carried back from the weighted centre of the data to x = 0, which
  // multiplies the slope's rounding error, so it gets 1e-4 where the slope gets 2e-5.
  EXPECT_NEAR(a, WeightedLine::a, kFitTol * 10);
  EXPECT_NEAR(b, WeightedLine::b, kFitTol * 2);
  EXPECT_NEAR(siga, WeightedLine::siga, kFitTol);
  EXPECT_NEAR(sigb, WeightedLine::sigb, kFitTol);
  EXPECT_NEAR(chi2, WeightedLine::chi2, 1e-4);
  EXPECT_NEAR(q, WeightedLine::q, 1e-4);
}

TEST(FitDeathTest, WeightedFitOfTwoPointsEndsInGammq) {
  Vector x{1, 2}, y{1, 2}, sig{1, 1};
  float a, b, siga, sigb, chi2, q;
  // Two points minus two parameters leave zero degrees of freedom, and the incomplete gamma
  // function needs a positive first argument. EXPECT_EXIT runs the call in a child process, so the
  // exit does not end the test run.
  EXPECT_EXIT(fit(x.get(), y.get(), 2, sig.get(), 1, &a, &b, &siga, &sigb, &chi2, &q), ::testing::ExitedWithCode(1),
              "Invalid arguments in routine gammq");
}

// ---------------------------------------------------------------- svdfit

TEST(Svdfit, StraightLineAgreesWithFit) {
  Vector x{1, 2, 3, 4, 5}, y{2.1f, 3.9f, 6.2f, 7.8f, 10.1f}, sig{0.1f, 0.2f, 0.1f, 0.3f, 0.2f};
  Vector a(1, 2), w(1, 2);
  // u needs one row per point and one column per coefficient; v and cvm are square in the number
  // of coefficients.
  Matrix u(1, 5, 1, 2), v(1, 2, 1, 2), cvm(1, 2, 1, 2);
  float chisq;
  // With two coefficients fpoly supplies the basis 1, x, so this is the same problem that fit
  // solves below by another route.
  svdfit(x.get(), y.get(), sig.get(), 5, a.get(), 2, u.get(), v.get(), w.get(), &chisq, fpoly);
  float fa, fb, siga, sigb, chi2, q;
  fit(x.get(), y.get(), 5, sig.get(), 1, &fa, &fb, &siga, &sigb, &chi2, &q);
  EXPECT_NEAR(a[1], fa, kFitTol * 10);
  EXPECT_NEAR(a[2], fb, kFitTol * 2);
  EXPECT_NEAR(chisq, chi2, 1e-4);
  // svdvar works from the v and w that svdfit left behind, so it has to follow that call. Its
  // diagonal holds variances, hence the square roots before comparing with siga and sigb.
  svdvar(v.get(), 2, w.get(), cvm.get());
  EXPECT_NEAR(std::sqrt(cvm[1][1]), siga, kFitTol);
  EXPECT_NEAR(std::sqrt(cvm[2][2]), sigb, kFitTol);
}

TEST(Svdfit, QuadraticMatchesPolyfit) {
  // numpy.polyfit(deg=2, cov='unscaled') 1.24.2, coefficients from the constant term up.
  Vector x{0, 1, 2, 3, 4, 5}, y{1.0f, 2.2f, 5.1f, 9.8f, 17.2f, 26.0f}, sig{1, 1, 1, 1, 1, 1};
  Vector a(1, 3), w(1, 3);
  Matrix u(1, 6, 1, 3), v(1, 3, 1, 3), cvm(1, 3, 1, 3);
  float chisq;
  svdfit(x.get(), y.get(), sig.get(), 6, a.get(), 3, u.get(), v.get(), w.get(), &chisq, fpoly);
  const double coef[] = {1.07142857, -0.00857143, 1.0};
  // These depend on x alone because each sig is 1. For the x^2 term, the quadratic orthogonal to 1
  // and x takes the values 5, -1, -4, -4, -1, 5 with leading coefficient 1.5 and squared norm 84,
  // giving 1.5^2 / 84 = 0.02678571.
  const double variance[] = {0.82142857, 0.72678571, 0.02678571};
  svdvar(v.get(), 3, w.get(), cvm.get());
  for (int j = 1; j <= 3; j++) {
    EXPECT_NEAR(a[j], coef[j - 1], 1e-4) << j;
    EXPECT_NEAR(cvm[j][j], variance[j - 1], 1e-5) << j;
  }
  EXPECT_NEAR(chisq, 0.11371428571428571, 1e-4);
}

TEST(Svdfit, DegenerateBasisIsCutByTolerance) {
  // Two identical basis columns: one singular value is zero and is removed, the minimum-norm
  // solution shares the coefficient evenly.
  auto twin = [](float xv, float p[], int) {
    // Both entries are the same, so only the sum a[1] + a[2] is determined by the data.
    p[1] = xv;
    p[2] = xv;
  };
  Vector x{1, 2, 3}, y{2, 4, 6}, sig{1, 1, 1};
  Vector a(1, 2), w(1, 2);
  Matrix u(1, 3, 1, 2), v(1, 2, 1, 2);
  float chisq;
  svdfit(x.get(), y.get(), sig.get(), 3, a.get(), 2, u.get(), v.get(), w.get(), &chisq, twin);
  // The comparison with zero is exact because a cut singular value is set to 0, not just left
  // small. Either position may hold it, as the test assumes no order.
  EXPECT_TRUE(w[1] == 0.0f || w[2] == 0.0f);
  // The data need a[1] + a[2] = 2. Of all such pairs (1, 1) has the smallest squared norm, 2,
  // against 4 for (2, 0).
  EXPECT_NEAR(a[1], 1.0f, kFitTol);
  EXPECT_NEAR(a[2], 1.0f, kFitTol);
  EXPECT_NEAR(chisq, 0.0f, 1e-8);
}

// ---------------------------------------------------------------- Levenberg-Marquardt

constexpr int kGaussPoints = 21;

// Samples 2 exp(-((x - 5) / 1.5)^2) at x = 0, 0.5, ..., 10.
struct GaussData {
  Vector x, y, sig;
  GaussData() : x(1, kGaussPoints), y(1, kGaussPoints), sig(1, kGaussPoints) {
    for (int i = 1; i <= kGaussPoints; i++) {
      x[i] = 0.5f * (i - 1);
      // The double constants make this arithmetic double, so y carries just one rounding to float
      // and the later fit can reach a chi-square near zero.
      double arg = (x[i] - 5.0) / 1.5;
      y[i] = float(2.0 * std::exp(-arg * arg));
      sig[i] = 0.1f;
    }
  }
};

TEST(Mrqmin, FitsOneGaussianFromFairStart) {
  GaussData data;
  Vector a{1.5f, 4.3f, 1.1f};
  // Parameter arrays count from 1, so ia[0] is padding. A nonzero entry marks a parameter to be
  // fitted, a zero one that is held.
  int ia[] = {0, 1, 1, 1};
  Matrix covar(1, 3, 1, 3), alpha(1, 3, 1, 3);
  // A negative alamda tells mrqmin_o to start a new fit; the same call also makes the first trial
  // step.
  float chisq = -1.0f, alamda = -1.0f;
  mrqmin_o(data.x.get(), data.y.get(), data.sig.get(), kGaussPoints, a.get(), ia, 3, covar.get(), alpha.get(), &chisq,
           fgauss, &alamda);
  EXPECT_FLOAT_EQ(alamda, 0.0001f);  // started at 0.001; the first step from a fair start improves
  float previous = chisq;
  // A refused step multiplies alamda by 10 and an accepted one divides it by 10. Once no step
  // improves the fit alamda climbs past 1e6 and ends the loop; 50 is the upper bound on calls.
  for (int iteration = 0; iteration < 50 && alamda < 1e6f; iteration++) {
    mrqmin_o(data.x.get(), data.y.get(), data.sig.get(), kGaussPoints, a.get(), ia, 3, covar.get(), alpha.get(), &chisq,
             fgauss, &alamda);
    EXPECT_LE(chisq, previous);  // chi-square never rises: a worse step is refused
    previous = chisq;
  }
  // A call with alamda 0 closes the fit and leaves the covariance in covar, so the checks on covar
  // have to come after it.
  alamda = 0.0f;
  mrqmin_o(data.x.get(), data.y.get(), data.sig.get(), kGaussPoints, a.get(), ia, 3, covar.get(), alpha.get(), &chisq,
           fgauss, &alamda);
  EXPECT_NEAR(a[1], 2.0f, 1e-4f);
  EXPECT_NEAR(a[2], 5.0f, 1e-4f);
  EXPECT_NEAR(std::fabs(a[3]), 1.5f, 1e-4f);  // the width enters squared
  EXPECT_LT(chisq, 1e-6f);
  for (int j = 1; j <= 3; j++) {
    EXPECT_GT(covar[j][j], 0.0f);
    for (int k = 1; k <= 3; k++) EXPECT_FLOAT_EQ(covar[j][k], covar[k][j]);
  }
}

TEST(Mrqmin, FixedParameterStaysAndGetsNoCovariance) {
  GaussData data;
  Vector a{1.6f, 5.0f, 1.3f};
  int ia[] = {0, 1, 0, 1};  // centre held at its true value
  Matrix covar(1, 3, 1, 3), alpha(1, 3, 1, 3);
  float chisq, alamda = -1.0f;
  // The first pass starts the fit through the negative alamda and sets chisq; later passes
  // continue with the alamda that the previous call wrote back.
  for (int iteration = 0; iteration < 40 && alamda < 1e6f; iteration++)
    mrqmin_o(data.x.get(), data.y.get(), data.sig.get(), kGaussPoints, a.get(), ia, 3, covar.get(), alpha.get(), &chisq,
             fgauss, &alamda);
  alamda = 0.0f;
  mrqmin_o(data.x.get(), data.y.get(), data.sig.get(), kGaussPoints, a.get(), ia, 3, covar.get(), alpha.get(), &chisq,
           fgauss, &alamda);
  // Exact equality is right here: a held parameter gets no step at all, not a very small one.
  EXPECT_EQ(a[2], 5.0f);
  EXPECT_NEAR(a[1], 2.0f, 1e-4f);
  EXPECT_NEAR(std::fabs(a[3]), 1.5f, 1e-4f);
  for (int k = 1; k <= 3; k++) {
    EXPECT_EQ(covar[2][k], 0.0f);
    EXPECT_EQ(covar[k][2], 0.0f);
  }
  EXPECT_GT(covar[1][1], 0.0f);
  EXPECT_GT(covar[3][3], 0.0f);
}

// A constant model whose reported derivative has the wrong sign: every step goes uphill.
void misleadingConstant(float, float a[], float *y, float dyda[], int) {
  *y = a[1];
  // From 0 with data at 1, the gradient sum is -3 and the damped curvature 3 * 1.001, so the trial
  // value is about -0.999. Chi-square there is near 12 instead of 3, and the step is refused.
  dyda[1] = -1.0f;
}

// The exact constant model with its true derivative.
void constant(float, float a[], float *y, float dyda[], int) {
  *y = a[1];
  dyda[1] = 1.0f;
}

TEST(Mrqmin, StepThatDoesNotLowerChiSquareRaisesLambda) {
  Vector x{1, 2, 3}, y{1, 1, 1}, sig{1, 1, 1};
  int ia[] = {0, 1};
  Matrix covar(1, 1, 1, 1), alpha(1, 1, 1, 1);
  struct Case {
    const char *name;
    float start;
    void (*model)(float, float[], float *, float[], int);
    float startChisq;
  } cases[] = {
      {"worse", 0.0f, misleadingConstant, 3.0f},
      {"equal", 1.0f, constant, 0.0f},  // at the optimum the step is zero and chi-square equal
  };
  // Each case runs its own fit from start to close. startChisq is the sum over three points of (1
  // - start)^2: 3 for a start at 0, and 0 for a start at 1.
  for (const Case &c : cases) {
    Vector a{c.start};
    float chisq, alamda = -1.0f;
    mrqmin_o(x.get(), y.get(), sig.get(), 3, a.get(), ia, 1, covar.get(), alpha.get(), &chisq, c.model, &alamda);
    // The starting 0.001 has been raised tenfold, while chisq and a still describe the start. An
    // equal chi-square counts as a failure too; only a strictly lower one is accepted.
    EXPECT_FLOAT_EQ(alamda, 0.01f) << c.name;
    EXPECT_EQ(chisq, c.startChisq) << c.name;
    EXPECT_EQ(a[1], c.start) << c.name;
    mrqmin_o(x.get(), y.get(), sig.get(), 3, a.get(), ia, 1, covar.get(), alpha.get(), &chisq, c.model, &alamda);
    EXPECT_FLOAT_EQ(alamda, 0.1f) << c.name;
    EXPECT_EQ(chisq, c.startChisq) << c.name;
    // Closing after nothing but refused steps must still give a covariance. The wrong sign of the
    // misleading derivative drops out because it is squared.
    alamda = 0.0f;
    mrqmin_o(x.get(), y.get(), sig.get(), 3, a.get(), ia, 1, covar.get(), alpha.get(), &chisq, c.model, &alamda);
    EXPECT_NEAR(covar[1][1], 1.0f / 3.0f, 1e-6f) << c.name;  // (sum of dyda^2 / sig^2)^-1
  }
}

TEST(Mrqmin, CallsOutsideAFitDoNothingAndARestartReplacesTheOld) {
  Vector x{1, 2, 3}, y{1, 1, 1}, sig{1, 1, 1}, a{0.5f};
  int ia[] = {0, 1};
  Matrix covar(1, 1, 1, 1), alpha(1, 1, 1, 1);
  // The odd values here and in chisq are marks: if a call outside a fit wrote to its outputs, they
  // would change.
  covar[1][1] = -7.0f;
  // mrqmin_o keeps its state between calls, so this relies on no fit being open. The tests above
  // each finish with an alamda 0 call.
  float chisq = -5.0f, alamda = 0.0f;
  mrqmin_o(x.get(), y.get(), sig.get(), 3, a.get(), ia, 1, covar.get(), alpha.get(), &chisq, constant, &alamda);
  alamda = 1.0f;
  mrqmin_o(x.get(), y.get(), sig.get(), 3, a.get(), ia, 1, covar.get(), alpha.get(), &chisq, constant, &alamda);
  EXPECT_EQ(covar[1][1], -7.0f);
  EXPECT_EQ(chisq, -5.0f);
  EXPECT_EQ(alamda, 1.0f);
  EXPECT_EQ(a[1], 0.5f);

  // Two starts in a row: the second replaces the first (no state is lost or leaked).
  alamda = -1.0f;
  mrqmin_o(x.get(), y.get(), sig.get(), 3, a.get(), ia, 1, covar.get(), alpha.get(), &chisq, constant, &alamda);
  alamda = -1.0f;
  mrqmin_o(x.get(), y.get(), sig.get(), 3, a.get(), ia, 1, covar.get(), alpha.get(), &chisq, constant, &alamda);
  mrqmin_o(x.get(), y.get(), sig.get(), 3, a.get(), ia, 1, covar.get(), alpha.get(), &chisq, constant, &alamda);
  // Each step leaves the fraction lambda / (1 + lambda) of the error. From 0.5 the first start
  // leaves about 5e-4, the second, again at 0.001, about 5e-7, and the last step, at 0.0001, far
  // less than float rounding.
  EXPECT_NEAR(a[1], 1.0f, 1e-6f);
  alamda = 0.0f;
  mrqmin_o(x.get(), y.get(), sig.get(), 3, a.get(), ia, 1, covar.get(), alpha.get(), &chisq, constant, &alamda);
}

TEST(Covsrt, SpreadsPackedCovarianceOverAllParameters) {
  Matrix covar(1, 3, 1, 3);
  // Filling with 99 first shows that the entries outside the packed corner are overwritten, not
  // assumed to be zero.
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 3; j++) covar[i][j] = 99.0f;
  covar[1][1] = 1;
  covar[1][2] = 2;
  covar[2][1] = 2;
  covar[2][2] = 4;
  // Parameters 1 and 3 are fitted, so packed index 2 stands for parameter 3: the 4 at (2, 2) moves
  // to (3, 3) and the 2 at (1, 2) to (1, 3). Row and column 2 become zero.
  int ia[] = {0, 1, 0, 1};
  covsrt(covar.get(), 3, ia, 2);
  const float expected[3][3] = {{1, 0, 2}, {0, 0, 0}, {2, 0, 4}};
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 3; j++) EXPECT_EQ(covar[i][j], expected[i - 1][j - 1]) << i << "," << j;
}

// ---------------------------------------------------------------- basis functions and model

TEST(Basis, PowersAndLegendre) {
  Vector p(1, 5);
  fpoly(2.0f, p.get(), 5);
  // ldexp(1, j - 1) is 2^(j - 1), that is 1, 2, 4, 8, 16, all exact in float.
  for (int j = 1; j <= 5; j++) EXPECT_EQ(p[j], std::ldexp(1.0f, j - 1));
  // numpy.polynomial.legendre.legval 1.24.2 at 0.5
  const float legendre[] = {1.0f, 0.5f, -0.125f, -0.4375f, -0.2890625f};
  fleg(0.5f, p.get(), 5);
  for (int j = 1; j <= 5; j++) EXPECT_FLOAT_EQ(p[j], legendre[j - 1]) << j;
  Vector one(1, 1);
  fleg(0.5f, one.get(), 1);  // only P_0 fits
  EXPECT_EQ(one[1], 1.0f);
}

TEST(Basis, DesignMatrixTruncatesThenCountsFromOne) {
  Matrix table(0, 2, 0, 1);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 2; c++) table[r][c] = 10.0f * r + c;
  // DesignMatrix is a global pointer. It is put back at the end because table lives only as long
  // as this test.
  float **saved = DesignMatrix;
  DesignMatrix = table.get();
  Vector p(1, 2);
  // 2.9 truncates to 2, and counting from one makes that row 1 of the zero-based table: 10 and 11.
  // The value 1 below selects row 0.
  design_matrix(2.9f, p.get(), 2);
  EXPECT_EQ(p[1], 10.0f);
  EXPECT_EQ(p[2], 11.0f);
  design_matrix(1.0f, p.get(), 2);
  EXPECT_EQ(p[1], 0.0f);
  DesignMatrix = saved;
}

struct GridCase {
  const char *name;
  float x;
  std::vector<float> expected;
};

TEST(Basis, Legendre2DOnTheGrid) {
  // The degree bound 2 gives (2 + 1)(2 + 2) / 2 = 6 values, with the y degree running fastest: 1,
  // uy, P2(uy), ux, ux uy, P2(ux). The expected lists hold only for this bound.
  ASSERT_EQ(g_nbsfns_dim, 2);
  const GridCase cases[] = {
      {"centre", 1 + 128 + 128 * 256, {1, 0, -0.5f, 0, 0, -0.5f}},
      // column 192 -> ux = 0.5, row 64 -> uy = -0.5
      {"offCentre", 1 + 192 + 64 * 256, {1, -0.5f, -0.125f, 0.5f, -0.25f, -0.125f}},
  };
  for (const GridCase &c : cases) {
    Vector p(1, 6);
    fleg2D(c.x, p.get(), 0);
    for (int j = 1; j <= 6; j++) EXPECT_FLOAT_EQ(p[j], c.expected[j - 1]) << c.name << " " << j;
  }
}

TEST(Basis, Legendre3DOnTheDefaultGrid) {
  // The flat index is 1 + column + row * 128 + slice * 128^2, and each coordinate maps as (index -
  // 64) / 64. The four values are 1, uz, uy, ux, so other grid sizes would break both the
  // positions and the expected lists.
  ASSERT_EQ(g_dim, 128);
  ASSERT_EQ(g_dim_z, 128);
  const GridCase cases[] = {
      {"centre", 1 + 64 + 64 * 128 + 64 * 16384, {1, 0, 0, 0}},
      // column 96 -> ux = 0.5, row 32 -> uy = -0.5, slice 0 -> uz = -1
      {"offCentre", 1 + 96 + 32 * 128, {1, -1, -0.5f, 0.5f}},
  };
  for (const GridCase &c : cases) {
    Vector p(1, 4);
    fleg3D(c.x, p.get(), 0);
    for (int j = 1; j <= 4; j++) EXPECT_FLOAT_EQ(p[j], c.expected[j - 1]) << c.name << " " << j;
  }
}

TEST(Basis, DegreeBoundSetsTheNumberOfValues) {
  const int saved = g_nbsfns_dim;
  // For degree d the 2D basis has (d + 1)(d + 2) / 2 values, and the 3D basis d(d + 1)(d + 2) / 6,
  // since it stops one total degree earlier. Degree 3 gives 10 for both.
  struct Case {
    int degree, count2D, count3D;
  } cases[] = {{0, 1, 0}, {1, 3, 1}, {3, 10, 10}};
  for (const Case &c : cases) {
    g_nbsfns_dim = c.degree;
    // Eleven entries are one more than the largest count, so a write just past the end shows up.
    // Legendre values on the grid lie within -1 to 1 and cannot be mistaken for the -99 mark.
    Vector p2(1, 11), p3(1, 11);
    for (int j = 1; j <= 11; j++) p2[j] = p3[j] = -99.0f;
    fleg2D(1 + 128 + 128 * 256, p2.get(), 0);
    fleg3D(1 + 64 + 64 * 128 + 64 * 16384, p3.get(), 0);
    for (int j = 1; j <= 11; j++) {
      EXPECT_EQ(p2[j] != -99.0f, j <= c.count2D) << "2D degree " << c.degree << " entry " << j;
      EXPECT_EQ(p3[j] != -99.0f, j <= c.count3D) << "3D degree " << c.degree << " entry " << j;
    }
  }
  // Other tests assert the default bound, so the global has to be restored.
  g_nbsfns_dim = saved;
}

TEST(Fgauss, SumsWholeTriples) {
  const float x = 1.3f;
  Vector one{2.0f, 1.0f, 0.5f};
  Vector dyda1(1, 3);
  float y1;
  fgauss(x, one.get(), &y1, dyda1.get(), 3);
  // The offset in widths is 0.6 and ex = exp(-0.36), about 0.6977. That gives y near 1.3954 and
  // derivatives near 0.6977, 3.3488 and 2.0093 for amplitude, centre and width.
  double arg = (1.3 - 1.0) / 0.5, ex = std::exp(-arg * arg);
  EXPECT_NEAR(y1, 2.0 * ex, 1e-6);
  EXPECT_NEAR(dyda1[1], ex, 1e-6);
  EXPECT_NEAR(dyda1[2], 2.0 * 2.0 * ex * arg / 0.5, 1e-5);
  EXPECT_NEAR(dyda1[3], 2.0 * 2.0 * ex * arg * arg / 0.5, 1e-5);

  // A second triple with amplitude 0 adds nothing to y but still gets its derivatives.
  Vector two{2.0f, 1.0f, 0.5f, 0.0f, 1.5f, 1.0f};
  Vector dyda2(1, 6);
  float y2;
  fgauss(x, two.get(), &y2, dyda2.get(), 6);
  EXPECT_EQ(y2, y1);
  // The amplitude derivative does not contain the amplitude, so it stays exp(-0.04). The other two
  // have it as a factor and are exactly zero.
  EXPECT_NEAR(dyda2[4], std::exp(-0.2 * 0.2), 1e-6);
  EXPECT_EQ(dyda2[5], 0.0f);
  EXPECT_EQ(dyda2[6], 0.0f);

  // A trailing partial triple is ignored rather than read past the end.
  Vector five{2.0f, 1.0f, 0.5f, 3.0f, 1.0f};
  Vector dyda5(1, 5);
  // Marks on the two entries of the partial triple; a write to its first derivative would replace
  // the -1 checked below.
  dyda5[4] = dyda5[5] = -1.0f;
  float y5;
  fgauss(x, five.get(), &y5, dyda5.get(), 5);
  EXPECT_EQ(y5, y1);
  EXPECT_EQ(dyda5[4], -1.0f);
}

}  // namespace
