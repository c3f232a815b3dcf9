// Index-ranged arrays: layouts, views, release with other upper bounds, fatal allocation messages.
#include <gtest/gtest.h>

#include <climits>

#include "nrutil.h"

namespace {

// Exercises the index-ranged allocators through element addresses and writes at both ends of their
// ranges. The vector, matrix and tensor tests go from allocation to element access to release, and
// each release repeats the lower bounds of its allocation. The view tests lay new row pointers
// over elements that belong to someone else. The table of failing requests and the direct nrerror
// test each need a child process, because these paths end the process instead of returning an
// error.
TEST(IndexRangedVector, RangeAddressesOneBlockOfExactlyItsElements) {
  const long n = 5;
  float *oneBased = vector(1, n);
  for (long i = 1; i <= n; i++) oneBased[i] = static_cast<float>(i);
  EXPECT_EQ(&oneBased[n] - &oneBased[1], n - 1);
  free_vector(oneBased, 1, n);

  float *zeroBased = vector(0, n - 1);
  zeroBased[0] = 1.0f;
  zeroBased[n - 1] = 2.0f;
  free_vector(zeroBased, 0, n - 1);

  // Any range, also far from zero, and every element type.
  int *iv = ivector(-3, 3);
  // The range -3..3 holds 3 - (-3) + 1 = 7 ints, so a negative index is valid here and -3
  // addresses the first of them.
  iv[-3] = iv[3] = 7;
  free_ivector(iv, -3, 99);  // the upper bound is ignored on release
  unsigned char *cv = cvector(250, 255);
  cv[250] = cv[255] = 255;
  free_cvector(cv, 250, 255);
  unsigned long *lv = lvector(1, 2);
  lv[1] = lv[2] = ULONG_MAX;
  free_lvector(lv, 1, 3);
  double *dv = dvector(10, 20);
  dv[10] = dv[20] = 1.0;
  free_dvector(dv, 10, 20);
}

TEST(IndexRangedMatrix, RowsFollowEachOtherInOneRowMajorBlock) {
  const long n = 4;
  int **m = imatrix(0, n, 0, 2);
  for (long i = 0; i <= n; i++) {
    // Each row holds three ints, so row 4 must start 12 past row 0. Rows allocated separately
    // would not keep this distance.
    EXPECT_EQ(m[i] - m[0], 3 * i) << "row " << i;
    for (long j = 0; j <= 2; j++) m[i][j] = static_cast<int>(10 * i + j);
  }
  // Both bounds are inclusive, so n = 4 gives five rows. The last element is flat[3 * 4 + 2] =
  // flat[14], with the value 10 * 4 + 2 = 42.
  const int *flat = m[0];
  EXPECT_EQ(flat[3 * n + 2], static_cast<int>(10 * n + 2));
  free_imatrix(m, 0, n + 1, 0, 2);

  float **f = matrix(1, 3, 2, 5);
  // Columns 2..5 make four floats per row: two rows down is 8, three columns on is 3, so the
  // distance is 11.
  EXPECT_EQ(&f[3][5] - &f[1][2], 2 * 4 + 3);
  free_matrix(f, 1, 3, 2, 5);
  double **d = dmatrix(-1, 1, -1, 1);
  EXPECT_EQ(&d[1][1] - &d[-1][-1], 8);
  free_dmatrix(d, -1, 1, -1, 1);
}

TEST(IndexRangedTensor, LastIndexRunsFastestInOneBlock) {
  float ***t = f3tensor(0, 1, 0, 2, 0, 3);
  // Offsets are counted from the first element. With 3 columns of 4 floats, a step in i is worth
  // 12 and a step in j is worth 4.
  const float *flat = &t[0][0][0];
  for (long i = 0; i <= 1; i++)
    for (long j = 0; j <= 2; j++)
      for (long k = 0; k <= 3; k++) EXPECT_EQ(&t[i][j][k] - flat, 12 * i + 4 * j + k);
  EXPECT_EQ(&t[1][2][3] - flat, 23);  // the last of 24 floats
  free_f3tensor(t, 0, 1, 0, 2, 0, 3);

  unsigned char ***c = c3tensor(1, 2, 1, 2, 1, 2);
  EXPECT_EQ(&c[2][2][2] - &c[1][1][1], 7);
  free_c3tensor(c, 1, 2, 1, 2, 1, 2);
}

TEST(MatrixViews, SubmatrixReaddressesWithoutOwningElements) {
  float **m = matrix(1, 5, 1, 6);
  for (long i = 1; i <= 5; i++)
    for (long j = 1; j <= 6; j++) m[i][j] = static_cast<float>(10 * i + j);
  // Rows 2..4 and columns 3..5 are renumbered from 1, so view[i][j] stands for m[i + 1][j + 2];
  // view[3][3] is m[4][5].
  float **view = submatrix(m, 2, 4, 3, 5, 1, 1);
  EXPECT_EQ(view[1][1], m[2][3]);
  EXPECT_EQ(view[3][3], m[4][5]);
  // Comparing addresses rather than values shows that the view shares the elements; a copy would
  // pass the two checks above.
  EXPECT_EQ(&view[2][1], &m[3][3]);
  // The view goes before its owner, so that the element read next can show whether this release
  // left the matrix alone.
  free_submatrix(view, 1, 3, 1, 3);
  EXPECT_EQ(m[4][5], 45.0f);  // the owner is intact
  free_matrix(m, 1, 5, 1, 6);
}

TEST(MatrixViews, ConvertMatrixOverFlatRowMajorArray) {
  float flat[6] = {0, 1, 2, 3, 4, 5};
  // Two rows of three: view[i][j] is flat[3 * (i - 1) + (j - 1)], so view[2][1] is flat[3].
  float **view = convert_matrix(flat, 1, 2, 1, 3);
  EXPECT_EQ(view[1][1], 0.0f);
  EXPECT_EQ(view[1][3], 2.0f);
  EXPECT_EQ(view[2][1], 3.0f);
  EXPECT_EQ(view[2][3], 5.0f);
  // The elements live on the stack, so this release must not try to free them.
  free_convert_matrix(view, 1, 2, 1, 3);
}

struct FailingAllocation {
  const char *name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*allocate)();
  // A regular expression fragment, which is why the parentheses in the table are escaped.
  const char *message;
};

// Requests whose byte count cannot be represented, or whose element count is negative: the
// allocation cannot be met, whatever the machine.
const long kHuge = LONG_MAX - 1;
// The ranges select the step that fails. matrix(0, kHuge, 0, 1) already fails on its row pointers,
// message 1, while matrix(0, 0, 0, kHuge) needs one row and fails on the data, message 2. The int
// and double variants report under the name matrix() too. vector(5, 3) asks for 3 - 5 + 1 = -1
// elements.
const FailingAllocation kFailures[] = {
    {"vector", [] { vector(0, kHuge); }, "allocation failure in vector\\(\\)"},
    {"vector_negative", [] { vector(5, 3); }, "allocation failure in vector\\(\\)"},
    {"ivector", [] { ivector(1, kHuge); }, "allocation failure in ivector\\(\\)"},
    {"cvector", [] { cvector(2, 0); }, "allocation failure in cvector\\(\\)"},
    {"lvector", [] { lvector(1, kHuge); }, "allocation failure in lvector\\(\\)"},
    {"dvector", [] { dvector(1, kHuge); }, "allocation failure in dvector\\(\\)"},
    {"matrix_rows", [] { matrix(0, kHuge, 0, 1); }, "allocation failure 1 in matrix\\(\\)"},
    {"matrix_data", [] { matrix(0, 0, 0, kHuge); }, "allocation failure 2 in matrix\\(\\)"},
    {"imatrix_rows", [] { imatrix(0, kHuge, 0, 1); }, "allocation failure 1 in matrix\\(\\)"},
    {"dmatrix_data", [] { dmatrix(0, 1, 0, kHuge); }, "allocation failure 2 in matrix\\(\\)"},
    {"f3tensor_rows", [] { f3tensor(0, kHuge, 0, 0, 0, 0); }, "allocation failure 1 in f3tensor\\(\\)"},
    {"f3tensor_columns", [] { f3tensor(0, 1, 0, kHuge, 0, 0); }, "allocation failure 2 in f3tensor\\(\\)"},
    {"f3tensor_data", [] { f3tensor(0, 0, 0, 0, 0, kHuge); }, "allocation failure 3 in f3tensor\\(\\)"},
    {"c3tensor_data", [] { c3tensor(0, 0, 0, 2, 0, kHuge); }, "allocation failure 3 in c3tensor\\(\\)"},
    {"submatrix", [] { submatrix(nullptr, 0, LONG_MAX - 1, 0, 0, 0, 0); }, "allocation failure in submatrix\\(\\)"},
    {"convert_matrix", [] { convert_matrix(nullptr, 0, LONG_MAX - 1, 0, 0); },
     "allocation failure in convert_matrix\\(\\)"},
};

class AllocationFailure : public ::testing::TestWithParam<FailingAllocation> {};

TEST_P(AllocationFailure, EndsTheProcessThroughNrerror) {
  const FailingAllocation &c = GetParam();
  // The dots are escaped to match literally. The pattern is anchored at its end, so nothing may
  // follow the closing line on stderr.
  std::string expected = std::string("Numerical Recipes run-time error\\.\\.\\.\n") + c.message +
                         "\n\\.\\.\\.now exiting to system\\.\\.\\.\n$";
  EXPECT_EXIT(c.allocate(), ::testing::ExitedWithCode(1), expected);
}

// The name field becomes the suffix of the test name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllRoutines, AllocationFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailingAllocation> &info) { return info.param.name; });

TEST(Nrerror, WritesThreeLinesToStderrAndExitsWithStatusOne) {
  // Anchored at both ends, unlike the pattern for the table, so extra output before the first line
  // fails as well.
  EXPECT_EXIT(
      nrerror("something went wrong"), ::testing::ExitedWithCode(1),
      "^Numerical Recipes run-time error\\.\\.\\.\nsomething went wrong\n\\.\\.\\.now exiting to system\\.\\.\\.\n$");
}

}  // namespace
