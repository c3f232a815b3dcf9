// Correction tables of small null distributions, worked by hand.
#include "CorrectionTable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Ten fields whose largest clusters are 3, 5, 5, 2, 8, 3, 0, 5, 4, 3 voxels. Fields reaching each
// size, from 1 to 8: 9 (all but the empty one), 9, 8, 5 (the 4, the 5s, the 8), 4, 1, 1, 1.
// Each alpha is a quotient of two exact integers, so it is the double nearest the decimal.
const std::vector<long> kTenFields = {3, 5, 5, 2, 8, 3, 0, 5, 4, 3};

TEST(CorrectionTable, AlphaPerSizeOfTenFields) {
  const engine::CorrectionTable table = engine::correctionTableOf(kTenFields);
  EXPECT_EQ(table.fields, 10);
  EXPECT_EQ(table.alphaAtLeast, (std::vector<double>{0.9, 0.9, 0.8, 0.5, 0.4, 0.1, 0.1, 0.1}));
  const struct {
    long size;
    double alpha;
  } rows[] = {{-3, 1.0}, {0, 1.0}, {1, 0.9}, {4, 0.5}, {8, 0.1}, {9, 0.0}, {1000, 0.0}};
  for (const auto &row : rows) EXPECT_EQ(table.alpha(row.size), row.alpha) << "size " << row.size;
}

TEST(CorrectionTable, MinimumSizeForEachAlpha) {
  const engine::CorrectionTable table = engine::correctionTableOf(kTenFields);
  const struct {
    double maxAlpha;
    long size;
  } rows[] = {
      {1.0, 1},   // every size qualifies
      {0.9, 1},   // equal qualifies
      {0.85, 3},  // 0.9 at sizes 1 and 2 does not
      {0.5, 4},   // the alpha of size 4 exactly
      {0.45, 5},  //
      {0.1, 6},   // the top three sizes share 0.1
      {0.05, 9},  // no size of the table: one past it, where alpha is 0
      {0.0, 9},   //
      {-0.1, 9},  // not even alpha 0: still one past the table
  };
  for (const auto &row : rows) EXPECT_EQ(table.minimumSize(row.maxAlpha), row.size) << "alpha " << row.maxAlpha;
}

TEST(CorrectionTable, AlphaEqualToTheMaximumQualifies) {
  // Twenty fields, one with a cluster of 7, the rest of 2: alpha(3..7) = 1/20, which is the
  // double 0.05 itself.
  std::vector<long> maxima(20, 2);
  maxima[11] = 7;
  const engine::CorrectionTable table = engine::correctionTableOf(maxima);
  EXPECT_EQ(table.alpha(3), 0.05);
  EXPECT_EQ(table.minimumSize(0.05), 3);
  EXPECT_EQ(table.minimumSize(0.049), 8);
}

TEST(CorrectionTable, FieldsWithoutClusters) {
  const engine::CorrectionTable none = engine::correctionTableOf(std::vector<long>(50, 0));
  EXPECT_EQ(none.fields, 50);
  EXPECT_TRUE(none.alphaAtLeast.empty());
  EXPECT_EQ(none.alpha(0), 1.0);
  EXPECT_EQ(none.alpha(1), 0.0);
  EXPECT_EQ(none.minimumSize(0.05), 1);

  const engine::CorrectionTable empty = engine::correctionTableOf({});
  EXPECT_EQ(empty.fields, 0);
  EXPECT_TRUE(empty.alphaAtLeast.empty());
  EXPECT_EQ(empty.minimumSize(0.05), 1);
}

TEST(CorrectionTable, EveryFieldWithTheSameMaximum) {
  const engine::CorrectionTable table = engine::correctionTableOf(std::vector<long>(7, 4));
  EXPECT_EQ(table.alphaAtLeast, (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(table.minimumSize(0.05), 5);
  EXPECT_EQ(table.minimumSize(1.0), 1);
}

TEST(CorrectionTable, NegativeSizeIsRefused) {
  EXPECT_THROW(engine::correctionTableOf({3, -1, 2}), std::invalid_argument);
}

TEST(CorrectionTable, EitherTailTakesTheLargerOfEachField) {
  EXPECT_EQ(engine::eitherTail({3, 0, 5, 0}, {1, 4, 5, 0}), (std::vector<long>{3, 4, 5, 0}));
  EXPECT_TRUE(engine::eitherTail({}, {}).empty());
  EXPECT_THROW(engine::eitherTail({1, 2}, {1}), std::invalid_argument);
  // The either-tail table: alpha of a size is the fraction of fields with a cluster of that
  // size in either sign.
  const engine::CorrectionTable table = engine::correctionTableOf(engine::eitherTail({3, 0, 5, 0}, {1, 4, 5, 0}));
  EXPECT_EQ(table.alphaAtLeast, (std::vector<double>{0.75, 0.75, 0.75, 0.5, 0.25}));
}

}  // namespace
