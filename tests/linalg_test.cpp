// Dense linear algebra: products, SVD and pseudo-inverse, Jacobi eigensystem, Gauss-Jordan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "linalg.h"
#include "nrutil.h"
#include "support/TestArrays.h"

namespace {

using testsupport::Matrix;
using testsupport::Vector;

// Float results of well-conditioned problems of size <= 4 agree with double references to a
// few ulps of the largest entry; 2e-5 relative to the problem's scale leaves room for that.
constexpr float kFloatTol = 2e-5f;

// ---------------------------------------------------------------- product routines (0-based)

TEST(Products, KnownResults) {
  // The bounds are inclusive, low and high row then low and high column, so A is 2x3, B is 3x2 and
  // C is 2x2. C[0][0] is 1*7 + 2*9 + 3*11 = 58.
  Matrix A(0, 1, 0, 2), B(0, 2, 0, 1), C(0, 1, 0, 1);
  A.fill({1, 2, 3, 4, 5, 6});
  B.fill({7, 8, 9, 10, 11, 12});
  matrix_matrix_mult(A.get(), B.get(), C.get(), 2, 3, 2);
  EXPECT_EQ(C[0][0], 58.0f);
  EXPECT_EQ(C[0][1], 64.0f);
  EXPECT_EQ(C[1][0], 139.0f);
  EXPECT_EQ(C[1][1], 154.0f);

  // Both outputs start at -9, so an entry that is only added to, or never written, shows up. Row 0
  // gives 1 - 2 + 6 = 5 and row 1 gives 4 - 5 + 12 = 11.
  float x[3] = {1, -1, 2}, y[2] = {-9, -9};
  matrix_vector_mult(A.get(), x, y, 2, 3);
  EXPECT_EQ(y[0], 5.0f);
  EXPECT_EQ(y[1], 11.0f);
  float y2[2] = {-9, -9};
  fast_matrix_vector_mult(A.get(), x, y2, 2, 3);
  EXPECT_EQ(y2[0], y[0]);
  EXPECT_EQ(y2[1], y[1]);
  // With no columns the sum is empty, and y[0] has to be overwritten with 0 instead of keeping the
  // 5 from the call above.
  matrix_vector_mult(A.get(), x, y, 2, 0);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(vector_vector_mult(x, x, 3), 6.0f);
  EXPECT_EQ(vector_vector_mult(x, x, 0), 0.0f);

  Matrix T(0, 2, 0, 1);
  matrix_transpose(A.get(), T.get(), 2, 3);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(T[j][i], A[i][j]);

  // This check must come last because the product is written back into A. Each row is scaled by
  // its own factor: 2*3 = 6 in row 0, -1*4 = -4 in row 1.
  float d[2] = {2, -1};
  diagmatrix_matrix_mult(d, A.get(), 2, 3);
  EXPECT_EQ(A[0][2], 6.0f);
  EXPECT_EQ(A[1][0], -4.0f);
}

TEST(Products, TransposeProductIsSymmetricForAnyWidth) {
  Matrix A(0, 2, 0, 3);
  A.fill({1, 2, 3, 4, -1, 0, 2, 5, 3, 1, -2, 0});
  // A keeps its four columns while m says how many take part. Rows 0 and 1 give -1 for m = 1 and m
  // = 2, but -1 + 0 + 6 + 20 = 25 for m = 4, so a wrong width changes the result.
  for (int m : {1, 2, 4}) {
    Matrix C(0, 2, 0, 2), F(0, 2, 0, 2);
    transposematrix_matrix_mult(A.get(), C.get(), 3, m);
    // With the first flag true the product is A times its own transpose. The null second matrix
    // and the arbitrary 99 must have no influence on it.
    fast_matrix_matrix_mult(A.get(), nullptr, F.get(), 3, 99, m, true, false);
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        float expected = 0.0f;
        for (int k = 0; k < m; k++) expected += A[i][k] * A[j][k];
        // Exact comparison is justified here: the entries are small integers, so the float
        // products and sums carry no rounding.
        EXPECT_EQ(C[i][j], expected) << "m=" << m;
        EXPECT_EQ(C[i][j], C[j][i]);
        EXPECT_EQ(F[i][j], C[i][j]);
      }
  }
}

TEST(CopyMatrix, ModesConvertBetweenBases) {
  Matrix src(0, 1, 0, 2);
  src.fill({1, 2, 3, 4, 5, 6});
  // one has bounds starting at 1. Mode 2 copies from base 0 to base 1 and mode 3 goes back, so
  // src[0][0] lands in one[1][1] and src[1][2] in one[2][3].
  Matrix one(1, 2, 1, 3), back(0, 1, 0, 2);
  copy_matrix(src.get(), one.get(), 2, 3, 2);
  EXPECT_EQ(one[1][1], 1.0f);
  EXPECT_EQ(one[2][3], 6.0f);
  copy_matrix(one.get(), back.get(), 2, 3, 3);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(back[i][j], src[i][j]);

  // Modes 0 and 1 keep the base on both sides: 0 copies between zero-based matrices, 1 between
  // one-based ones.
  Matrix zero(0, 1, 0, 2), oneCopy(1, 2, 1, 3);
  copy_matrix(src.get(), zero.get(), 2, 3, 0);
  copy_matrix(one.get(), oneCopy.get(), 2, 3, 1);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(zero[i][j], src[i][j]);
      EXPECT_EQ(oneCopy[i + 1][j + 1], src[i][j]);
    }

  // Modes just outside 0 to 3 must write nothing. The fill value -1 does not occur in src, so a
  // stray copy would be noticed.
  Matrix untouched(0, 1, 0, 2);
  untouched.fill({-1, -1, -1, -1, -1, -1});
  copy_matrix(src.get(), untouched.get(), 2, 3, 4);
  copy_matrix(src.get(), untouched.get(), 2, 3, -1);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(untouched[i][j], -1.0f);
}

// ---------------------------------------------------------------- pythag

TEST(Pythag, KnownValuesWithoutOverflowOrUnderflow) {
  // The two extreme rows rule out squaring the inputs directly in float: 1e30 squared exceeds the
  // largest float, and 3e-30 squared becomes zero.
  struct Case {
    float a, b, expected;
  } cases[] = {
      {3, 4, 5},
      {-3, 4, 5},
      {4, -3, 5},
      {0, 0, 0},
      {0, -2, 2},
      {5, 0, 5},
      {1e30f, 1e30f, 1.41421356e30f},
      {3e-30f, 4e-30f, 5e-30f},
  };
  // The tolerance is relative to the expected value, so the case (0, 0) has tolerance 0 and must
  // return exactly 0.
  for (const Case &c : cases) EXPECT_NEAR(pythag(c.a, c.b), c.expected, 1e-6f * c.expected) << c.a << ", " << c.b;
}

// ---------------------------------------------------------------- SVD

struct SvdCase {
  const char *name;
  int m, n;
  // Row-major, m * n entries.
  std::vector<float> a;
  // May hold fewer than n values; the test takes the absent ones as zero, as the wide case needs.
  // The first entry must be the largest because it sets the tolerance.
  std::vector<float> singular;  // descending, numpy.linalg.svd 1.24.2
};

class SvdTest : public ::testing::TestWithParam<SvdCase> {};

// Checks the factors by their defining properties instead of comparing them with reference
// vectors, whose signs are not unique. Only the singular values are compared with numbers.
TEST_P(SvdTest, ReconstructsAndMatchesSingularValues) {
  const SvdCase &c = GetParam();
  // u starts as a copy of the input because svdcmp replaces its first argument with U. a stays as
  // it was for the reconstruction.
  Matrix a(1, c.m, 1, c.n), u(1, c.m, 1, c.n), v(1, c.n, 1, c.n);
  Vector w(1, c.n);
  a.fill(c.a);
  u.fill(c.a);
  svdcmp(u.get(), c.m, c.n, w.get(), v.get());
  EXPECT_FALSE(NoConvergenceInSVD);

  // Rounding errors grow with the size of the matrix, so the largest singular value scales the
  // tolerance for the entries and the singular values.
  float scale = c.singular[0];
  // a = U diag(w) V^T
  for (int i = 1; i <= c.m; i++)
    for (int j = 1; j <= c.n; j++) {
      // Summing in double keeps the check's own rounding far below the float error being measured.
      // V is stored untransposed, hence v[j][k].
      double sum = 0.0;
      for (int k = 1; k <= c.n; k++) sum += double(u[i][k]) * w[k] * v[j][k];
      EXPECT_NEAR(sum, a[i][j], kFloatTol * scale) << c.name << " [" << i << "][" << j << "]";
    }
  // V is orthogonal.
  for (int i = 1; i <= c.n; i++)
    for (int j = 1; j <= c.n; j++) {
      double sum = 0.0;
      for (int k = 1; k <= c.n; k++) sum += double(v[k][i]) * v[k][j];
      EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, kFloatTol) << c.name;
    }
  // w is one-based, so its values start one past the pointer. They are sorted in a copy because no
  // order is assumed of svdcmp, and w must keep matching the columns of u and v.
  std::vector<float> got(w.get() + 1, w.get() + 1 + c.n);
  for (float value : got) EXPECT_GE(value, 0.0f) << c.name;
  // An ascending sort through reverse iterators leaves the vector descending, like the reference.
  std::sort(got.rbegin(), got.rend());
  for (int k = 0; k < c.n; k++) {
    float expected = k < int(c.singular.size()) ? c.singular[k] : 0.0f;
    EXPECT_NEAR(got[k], expected, kFloatTol * scale) << c.name << " singular value " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, SvdTest,
    ::testing::Values(
        SvdCase{"tall", 4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 10, 1, 0, 1}, {17.450895585f, 0.986939166f, 0.701565661f}},
        SvdCase{"rankDeficient", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {16.84810335f, 1.068369515f, 0.0f}},
        SvdCase{"symmetric2", 2, 2, {3, 1, 1, 3}, {4.0f, 2.0f}},
        // fewer rows than columns: the extra singular value is zero
        SvdCase{"wide", 2, 3, {1, 2, 0, 0, 1, 3}, {3.271324215f, 2.073267441f}}, SvdCase{"single", 1, 1, {-2}, {2.0f}}),
    [](const ::testing::TestParamInfo<SvdCase> &info) { return std::string(info.param.name); });

TEST(Svd, ConvergingCallClearsAnEarlierNoConvergence) {
  // A value that is not a number never passes the negligibility tests.
  Matrix bad(1, 2, 1, 2), v(1, 2, 1, 2);
  Vector w(1, 2);
  bad.fill({1, std::numeric_limits<float>::quiet_NaN(), 3, 4});
  svdcmp(bad.get(), 2, 2, w.get(), v.get());
  EXPECT_TRUE(NoConvergenceInSVD);

  Matrix good(1, 2, 1, 2);
  good.fill({3, 1, 1, 3});
  // The convergence flag lives outside the call and still holds true from the first matrix. A
  // successful run has to reset it, or a later caller would see a failure that is not its own.
  svdcmp(good.get(), 2, 2, w.get(), v.get());
  EXPECT_FALSE(NoConvergenceInSVD);
}

TEST(Svd, BacksubstitutionSolvesLeastSquares) {
  // Line through (0, 1), (1, 3), (2, 5), (3, 7.5): numpy.linalg.lstsq 1.24.2 gives
  // intercept 0.9 and slope 2.15.
  Matrix u(1, 4, 1, 2), v(1, 2, 1, 2), cvm(1, 2, 1, 2);
  Vector w(1, 2), b(1, 4), x(1, 2);
  // Each row is (1, x), so x[1] is the intercept and x[2] the slope. svdcmp overwrites this design
  // matrix with U, which svbksb then takes.
  u.fill({1, 0, 1, 1, 1, 2, 1, 3});
  float rhs[] = {1, 3, 5, 7.5f};
  for (int i = 1; i <= 4; i++) b[i] = rhs[i - 1];
  svdcmp(u.get(), 4, 2, w.get(), v.get());
  svbksb(u.get(), w.get(), v.get(), 4, 2, b.get(), x.get());
  EXPECT_NEAR(x[1], 0.9f, kFloatTol * 10);
  EXPECT_NEAR(x[2], 2.15f, kFloatTol * 10);

  // (A^T A)^-1 = [[0.7, -0.3], [-0.3, 0.2]] for this design.
  svdvar(v.get(), 2, w.get(), cvm.get());
  // A^T A is [[4, 6], [6, 14]] with determinant 20, so the inverse has 14/20 = 0.7, -6/20 = -0.3
  // and 4/20 = 0.2.
  EXPECT_NEAR(cvm[1][1], 0.7f, kFloatTol);
  EXPECT_NEAR(cvm[1][2], -0.3f, kFloatTol);
  EXPECT_EQ(cvm[1][2], cvm[2][1]);
  EXPECT_NEAR(cvm[2][2], 0.2f, kFloatTol);

  // A zero singular value drops its direction from both.
  w[1] = 0.0f;
  // With both values zero no direction is left, so the solution and the covariance must be exactly
  // 0, not the result of a division by zero.
  w[2] = 0.0f;
  svbksb(u.get(), w.get(), v.get(), 4, 2, b.get(), x.get());
  svdvar(v.get(), 2, w.get(), cvm.get());
  EXPECT_EQ(x[1], 0.0f);
  EXPECT_EQ(x[2], 0.0f);
  EXPECT_EQ(cvm[1][1], 0.0f);
}

// ---------------------------------------------------------------- pseudo-inverse

struct InverseCase {
  const char *name;
  int n;
  std::vector<float> a, inverse;  // inverse: numpy.linalg.pinv / inv 1.24.2
};

class InverseTest : public ::testing::TestWithParam<InverseCase> {};

// Uses zero-based matrices, unlike the direct svdcmp tests. The input is compared exactly, since
// the function must leave A as it got it.
TEST_P(InverseTest, MatchesReference) {
  const InverseCase &c = GetParam();
  Matrix A(0, c.n - 1, 0, c.n - 1), Ainv(0, c.n - 1, 0, c.n - 1);
  A.fill(c.a);
  EXPECT_TRUE(getInverseMatrixUsingSVD(A.get(), Ainv.get(), c.n));
  for (int i = 0; i < c.n; i++)
    for (int j = 0; j < c.n; j++) {
      EXPECT_EQ(A[i][j], c.a[i * c.n + j]) << "input changed";
      EXPECT_NEAR(Ainv[i][j], c.inverse[i * c.n + j], kFloatTol * 10) << c.name << " [" << i << "][" << j << "]";
    }
}

// The invertible2 reference can be checked by hand: the determinant is 4*6 - 7*2 = 10, which gives
// 6/10, -7/10, -2/10 and 4/10.
INSTANTIATE_TEST_SUITE_P(
    Matrices, InverseTest,
    ::testing::Values(InverseCase{"identity", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
                      // the zero singular value lies below 1e-6 * 2 and is dropped
                      InverseCase{"diagTwoZero", 2, {2, 0, 0, 0}, {0.5f, 0, 0, 0}},
                      InverseCase{"invertible2", 2, {4, 7, 2, 6}, {0.6f, -0.7f, -0.2f, 0.4f}},
                      InverseCase{"invertible3",
                                  3,
                                  {1, 2, 0, 3, 1, 4, 0, 5, 2},
                                  {0.6f, 0.133333333f, -0.266666667f, 0.2f, -0.066666667f, 0.133333333f, -0.5f,
                                   0.166666667f, 0.166666667f}}),
    [](const ::testing::TestParamInfo<InverseCase> &info) { return std::string(info.param.name); });

TEST(Inverse, ZeroMatrixGivesNotANumberEverywhere) {
  Matrix A(0, 1, 0, 1), Ainv(0, 1, 0, 1);
  A.fill({0, 0, 0, 0});
  // The return value is true even here, so it does not tell a caller that the inverse is usable;
  // only the entries show it.
  EXPECT_TRUE(getInverseMatrixUsingSVD(A.get(), Ainv.get(), 2));
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) EXPECT_TRUE(std::isnan(Ainv[i][j])) << i << "," << j;
}

TEST(Inverse, EmptyOrNegativeSizeDoesNothing) {
  // The null pointers prove that a size of 0 or less returns before either matrix is touched, and
  // that this counts as success.
  EXPECT_TRUE(getInverseMatrixUsingSVD(nullptr, nullptr, 0));
  EXPECT_TRUE(getInverseMatrixUsingSVD(nullptr, nullptr, -3));
}

// ---------------------------------------------------------------- Jacobi and eigsrt

struct EigenCase {
  const char *name;
  int n;
  std::vector<float> a;
  std::vector<float> values;   // ascending, numpy.linalg.eigh 1.24.2
  // The columns must have unit length, since the test expects a dot product of 1 or -1 with the
  // computed vectors.
  std::vector<float> vectors;  // row-major, column k belongs to values[k]
};

class JacobiTest : public ::testing::TestWithParam<EigenCase> {};

TEST_P(JacobiTest, SortedEigenpairsMatchReference) {
  const EigenCase &c = GetParam();
  int n = c.n;
  Matrix a(1, n, 1, n), v(1, n, 1, n);
  Vector d(1, n);
  a.fill(c.a);
  // The start value -1 cannot come from counting, so the check below also shows that jacobi stored
  // a count. Each case has nonzero off-diagonal entries and so needs at least one rotation.
  int nrot = -1;
  jacobi(a.get(), n, d.get(), v.get(), &nrot);
  EXPECT_GT(nrot, 0);
  // eigsrt has to reorder the columns of v together with d, otherwise the values would match below
  // while the vectors would not.
  eigsrt(d.get(), v.get(), n);
  for (int k = 1; k <= n; k++) {
    // For n = 3, k = 1 maps to reference column 2, the largest value, and k = 3 to column 0.
    int ref = n - k;  // reference is ascending, eigsrt descending
    EXPECT_NEAR(d[k], c.values[ref], kFloatTol * c.values[n - 1]) << c.name << " value " << k;
    // Eigenvectors agree up to sign.
    double dot = 0.0;
    for (int i = 1; i <= n; i++) dot += double(v[i][k]) * c.vectors[(i - 1) * n + ref];
    EXPECT_NEAR(std::fabs(dot), 1.0, kFloatTol) << c.name << " vector " << k;
  }
  // The lower triangle is kept: A v = lambda v on the original matrix.
  for (int k = 1; k <= n; k++)
    for (int i = 1; i <= n; i++) {
      // The product uses the case's own numbers and not a, which was handed to jacobi as working
      // storage.
      double av = 0.0;
      for (int j = 1; j <= n; j++) av += double(c.a[(i - 1) * n + (j - 1)]) * v[j][k];
      EXPECT_NEAR(av, d[k] * v[i][k], kFloatTol * c.values[n - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, JacobiTest,
    ::testing::Values(EigenCase{"three",
                                3,
                                {4, 1, 2, 1, 3, 0, 2, 0, 5},
                                {1.854897309f, 3.476023603f, 6.669079088f},
                                {-0.679313062f, -0.374361955f, -0.631178969f, 0.593233312f, -0.786435699f,
                                 -0.172026537f, 0.431981483f, 0.491296264f, -0.756320025f}},
                      EigenCase{"four",
                                4,
                                {6, 2, 1, 0, 2, 5, 2, 1, 1, 2, 4, 1, 0, 1, 1, 3},
                                {2.298437881f, 2.381966011f, 4.618033989f, 8.701562119f},
                                {0.11221179f, -0.276393202f, -0.723606798f, -0.622421492f, 0.11221179f, 0.723606798f,
                                 0.276393202f, -0.622421492f, -0.639782489f, -0.447213595f, 0.447213595f, -0.436667341f,
                                 0.751994279f, -0.447213595f, 0.447213595f, -0.185754151f}}),
    [](const ::testing::TestParamInfo<EigenCase> &info) { return std::string(info.param.name); });

TEST(Jacobi, DiagonalAndTinyMatricesNeedNoRotation) {
  Matrix a(1, 2, 1, 2), v(1, 2, 1, 2);
  Vector d(1, 2);
  // The off-diagonal entries are already zero, so d must be the diagonal in its given order, 2
  // then -1, and v the identity.
  a.fill({2, 0, 0, -1});
  int nrot = -1;
  jacobi(a.get(), 2, d.get(), v.get(), &nrot);
  EXPECT_EQ(nrot, 0);
  EXPECT_EQ(d[1], 2.0f);
  EXPECT_EQ(d[2], -1.0f);
  EXPECT_EQ(v[1][1], 1.0f);
  EXPECT_EQ(v[1][2], 0.0f);

  Matrix one(1, 1, 1, 1), v1(1, 1, 1, 1);
  Vector d1(1, 1);
  one[1][1] = 7.0f;
  jacobi(one.get(), 1, d1.get(), v1.get(), &nrot);
  EXPECT_EQ(nrot, 0);
  EXPECT_EQ(d1[1], 7.0f);
  EXPECT_EQ(v1[1][1], 1.0f);
}

// A sum that contains NaN stays NaN and never equals zero, so the off-diagonal part cannot count
// as vanished. The routine ends the process at its iteration limit, which is why the call runs in
// a child process.
TEST(JacobiDeathTest, InputThatIsNotANumberNeverSettles) {
  Matrix a(1, 2, 1, 2), v(1, 2, 1, 2);
  Vector d(1, 2);
  a.fill({1, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), 1});
  int nrot = 0;
  EXPECT_EXIT(jacobi(a.get(), 2, d.get(), v.get(), &nrot), ::testing::ExitedWithCode(1),
              "Numerical Recipes run-time error...\nToo many iterations in routine jacobi\n");
}

TEST(Eigsrt, LaterOfEqualMaximaIsChosen) {
  Matrix v(1, 3, 1, 3);
  Vector d(1, 3);
  // Each entry spells its origin as row times ten plus column, so the checks can tell which column
  // went where.
  v.fill({11, 12, 13, 21, 22, 23, 31, 32, 33});
  d[1] = 1;
  d[2] = 3;
  d[3] = 3;
  // The first pass sees 1, 3, 3 and swaps columns 1 and 3, which leaves 3, 3, 1 already in order.
  // Picking the earlier maximum would put column 2 first, and v[1][1] would be 12 instead of 13.
  eigsrt(d.get(), v.get(), 3);
  EXPECT_EQ(d[1], 3.0f);
  EXPECT_EQ(d[2], 3.0f);
  EXPECT_EQ(d[3], 1.0f);
  // Column 3 moved to position 1; column 1 then went to position 3 with the value 1.
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(v[i][1], 10.0f * i + 3) << i;
    EXPECT_EQ(v[i][2], 10.0f * i + 2) << i;
    EXPECT_EQ(v[i][3], 10.0f * i + 1) << i;
  }
}

// ---------------------------------------------------------------- Gauss-Jordan

TEST(Gaussj, InverseAndSolutions) {
  // numpy.linalg.inv and numpy.linalg.solve 1.24.2
  Matrix a(1, 3, 1, 3), b(1, 3, 1, 2);
  // The last diagonal entry is 0, so eliminating straight down the diagonal without choosing
  // pivots would not be a sound test of this input; the matrix itself is invertible.
  a.fill({2, 1, 1, 1, 3, 2, 1, 0, 0});
  b.fill({4, 1, 5, 2, 6, 3});
  // Both arguments are replaced: a by its inverse and b, column by column, by the solutions.
  gaussj(a.get(), 3, b.get(), 2);
  const float inverse[] = {0, 0, 1, -2, 1, 3, 3, -1, -5};
  // Row-major with one column per right-hand side. The first is (6, 15, -23), and row 1 of the
  // system confirms it: 2*6 + 15 - 23 = 4.
  const float solution[] = {6, 3, 15, 9, -23, -14};
  for (int i = 1; i <= 3; i++) {
    for (int j = 1; j <= 3; j++) EXPECT_NEAR(a[i][j], inverse[(i - 1) * 3 + j - 1], 1e-5f) << i << "," << j;
    for (int j = 1; j <= 2; j++) EXPECT_NEAR(b[i][j], solution[(i - 1) * 2 + j - 1], 1e-4f) << i << "," << j;
  }
}

TEST(Gaussj, InverseOnlyWithNoRightHandSides) {
  Matrix a(1, 2, 1, 2);
  a.fill({4, 7, 2, 6});
  // With zero right-hand sides b is not needed and may be null; the inverse still appears in a.
  gaussj(a.get(), 2, nullptr, 0);
  EXPECT_NEAR(a[1][1], 0.6f, 1e-6f);
  EXPECT_NEAR(a[1][2], -0.7f, 1e-6f);
  EXPECT_NEAR(a[2][1], -0.2f, 1e-6f);
  EXPECT_NEAR(a[2][2], 0.4f, 1e-6f);
}

TEST(Gaussj, NotANumberGivesNotANumberWithoutLeavingTheArrays) {
  Matrix a(1, 2, 1, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN fails every ordered comparison, so a search for the largest pivot has no winner. The call
  // must return all the same, with NaN in the result.
  a.fill({nan, nan, nan, nan});
  gaussj(a.get(), 2, nullptr, 0);
  EXPECT_TRUE(std::isnan(a[1][1]));
}

TEST(GaussjDeathTest, ZeroRowReachesZeroPivot) {
  Matrix a(1, 3, 1, 3), b(1, 3, 1, 1);
  // Eliminating with the other rows subtracts multiples of them by a factor of 0 from row 2, so it
  // stays zero and its pivot is 0 when its turn comes.
  a.fill({1, 2, 3, 0, 0, 0, 4, 5, 6});
  b.fill({1, 2, 3});
  EXPECT_EXIT(gaussj(a.get(), 3, b.get(), 1), ::testing::ExitedWithCode(1),
              "Numerical Recipes run-time error...\ngaussj: Singular Matrix-2\n...now exiting to system...");
}

}  // namespace
