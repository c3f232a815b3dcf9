// Owners of index-ranged arrays: they keep their bounds, address the same elements as the raw
// handle, release exactly once (on scope exit, reset or move-assignment) and fail as nrutil does.
// Leaks and double releases show under AddressSanitizer, where CI runs these too.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>

#include "linalg.h"
#include "ranged_arrays.h"

namespace {

// Writes lo and hi of every element type through the owner and reads them back through the raw handle.
template <typename T>
void expectVectorEnds(long lo, long hi) {
  RangedVector<T> v(lo, hi);
  ASSERT_TRUE(v);
  EXPECT_EQ(v.lo(), lo);
  EXPECT_EQ(v.hi(), hi);
  EXPECT_EQ(v.size(), hi - lo + 1);
  v[lo] = static_cast<T>(1);
  v[hi] = static_cast<T>(2);
  EXPECT_EQ(v.get()[lo], static_cast<T>(1));
  EXPECT_EQ(v.get()[hi], static_cast<T>(2));
  EXPECT_EQ(&v[hi] - &v[lo], hi - lo);
}

TEST(RangedVector, KeepsItsBoundsForEveryElementType) {
  expectVectorEnds<float>(1, 5);
  expectVectorEnds<int>(-3, 3);
  expectVectorEnds<unsigned char>(250, 255);
  expectVectorEnds<unsigned long>(0, 1);
  expectVectorEnds<double>(10, 20);
}

TEST(RangedVector, EmptyOwnerHoldsNothingAndResetReleasesOnce) {
  RangedVector<float> none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
  none.reset();  // nothing to release

  RangedVector<double> v(1, 3);
  v.reset();
  EXPECT_FALSE(v);
  v.reset();  // released already: nothing happens
}

TEST(RangedVector, MoveHandsOverTheArrayAndItsBounds) {
  RangedVector<int> a(-2, 2);
  a[-2] = 7;
  int *handle = a.get();
  RangedVector<int> b(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from owner is empty by contract
  EXPECT_EQ(b.get(), handle);
  EXPECT_EQ(b.lo(), -2);
  EXPECT_EQ(b[-2], 7);

  RangedVector<int> c(0, 9);
  c = std::move(b);  // c's own array is released first
  EXPECT_EQ(c.get(), handle);
  EXPECT_EQ(c.hi(), 2);
  c = std::move(c);  // NOLINT(bugprone-use-after-move): self-assignment must keep the array
  EXPECT_EQ(c.get(), handle);
}

TEST(RangedMatrix, RowsAndColumnsAsMadeAndTheRawHandleForTheToolkit) {
  RangedMatrix<float> a(0, 1, 0, 2), b(0, 2, 0, 1), product(0, 1, 0, 1);
  EXPECT_EQ(a.rowHi(), 1);
  EXPECT_EQ(a.colHi(), 2);
  const float av[] = {1, 2, 3, 4, 5, 6}, bv[] = {7, 8, 9, 10, 11, 12};
  for (int k = 0; k < 6; k++) {
    a[k / 3][k % 3] = av[k];
    b[k / 2][k % 2] = bv[k];
  }
  matrix_matrix_mult(a.get(), b.get(), product.get(), 2, 3, 2);
  EXPECT_EQ(product[0][0], 58.0f);
  EXPECT_EQ(product[1][1], 154.0f);

  RangedMatrix<double> shifted(-1, 1, 5, 6);
  shifted[-1][5] = 1.0;
  shifted[1][6] = 2.0;
  EXPECT_EQ(&shifted[1][6] - &shifted[-1][5], 5);  // one row-major block
  double **handle = shifted.get();
  RangedMatrix<double> moved(std::move(shifted));
  EXPECT_EQ(moved.get(), handle);
  EXPECT_EQ(moved.colLo(), 5);
}

TEST(RangedTensor, OneContiguousBlockLastIndexFastest) {
  RangedTensor<float> t(0, 2, 0, 3, 0, 4);
  EXPECT_EQ(t.count(), 3 * 4 * 5);
  for (long k = 0; k < t.count(); k++) t.flat()[k] = static_cast<float>(k);
  EXPECT_EQ(t[0][0][1], 1.0f);
  EXPECT_EQ(t[0][1][0], 5.0f);
  EXPECT_EQ(t[1][0][0], 20.0f);
  EXPECT_EQ(t.get()[2][3][4], static_cast<float>(t.count() - 1));

  RangedTensor<unsigned char> bytes(1, 2, 1, 2, 1, 2);
  EXPECT_EQ(bytes.flat(), &bytes[1][1][1]);
  RangedTensor<unsigned char> other;
  other = std::move(bytes);
  EXPECT_EQ(other.depthHi(), 2);
  EXPECT_FALSE(bytes);  // NOLINT(bugprone-use-after-move): the moved-from owner is empty by contract
}

struct FailingOwner {
  const char *name;
  void (*make)();
  const char *message;
};

// Requests that cannot be met end the process with nrutil's own messages.
const FailingOwner kFailures[] = {
    {"vector_negative", [] { RangedVector<float> v(5, 3); }, "allocation failure in vector\\(\\)"},
    {"ivector_huge", [] { RangedVector<int> v(1, LONG_MAX - 1); }, "allocation failure in ivector\\(\\)"},
    {"dmatrix_data", [] { RangedMatrix<double> m(0, 1, 0, LONG_MAX - 1); }, "allocation failure 2 in matrix\\(\\)"},
    {"f3tensor_rows", [] { RangedTensor<float> t(0, LONG_MAX - 1, 0, 0, 0, 0); },
     "allocation failure 1 in f3tensor\\(\\)"},
};

class RangedOwnerFailure : public ::testing::TestWithParam<FailingOwner> {};

TEST_P(RangedOwnerFailure, EndsTheProcessThroughNrerror) {
  const FailingOwner &c = GetParam();
  const std::string expected = std::string("Numerical Recipes run-time error\\.\\.\\.\n") + c.message +
                               "\n\\.\\.\\.now exiting to system\\.\\.\\.\n$";
  EXPECT_EXIT(c.make(), ::testing::ExitedWithCode(1), expected);
}

INSTANTIATE_TEST_SUITE_P(Requests, RangedOwnerFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailingOwner> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
