// Mixed-model null fields: unit variance and the model's autocorrelation, a padded box whose wrap
// adds no more than it promises, fields that are a pure function of seed and index, and the
// same null distribution for any thread count.
#include "MixedNullFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Autocorrelation.h"
#include "NullDistribution.h"

using namespace engine;

namespace {

Grid box(int x, int y, int z) {
  Grid g;
  g.dims[0] = x;
  g.dims[1] = y;
  g.dims[2] = z;
  return g;
}

std::vector<float> fieldOf(const MixedNullFields &fields, std::uint64_t index) {
  std::vector<float> work(static_cast<std::size_t>(fields.workFloats()));
  std::vector<float> field(static_cast<std::size_t>(fields.grid().voxels()));
  fields.make(index, work.data(), field.data());
  return field;
}

// The padding: each axis grown by the wrap radius in its own voxels, to a power of two, and the
// largest correlation the wrap adds no more than kWrapCorrelation.
TEST(MixedNullFields, PaddedBoxKeepsTheWrapSmall) {
  struct Case {
    Grid grid;
    double voxelMm[3];
    MixedAutocorrelation model;
    int padded[3];
  };
  // The tail of 15 mm falls to 0.01 at 61 mm, 31 voxels of 2 mm: a brain's 109 voxels grow to 256.
  const Case cases[] = {
      {box(91, 109, 91), {2, 2, 2}, {0.4, 4.8, 15}, {128, 256, 128}},
      {box(64, 64, 64), {2, 2, 2}, {0.6, 3.6, 12}, {128, 128, 128}},
      {box(40, 30, 20), {2, 2, 3}, {0.3, 3, 10}, {64, 64, 64}},
      {box(1, 16, 16), {1, 1, 1}, {1, 2, 5}, {8, 32, 32}},
  };
  for (const Case &c : cases) {
    MixedNullFields fields(c.grid, c.voxelMm, c.model, 1);
    const double radius = c.model.radiusAt(kWrapCorrelation);
    for (int a = 0; a < 3; a++) {
      const int l = fields.paddedDims()[a];
      EXPECT_EQ(l & (l - 1), 0) << l;
      EXPECT_GE(l, c.grid.dims[a] + radius / c.voxelMm[a]);
      EXPECT_LT(l / 2, std::max(2.0, c.grid.dims[a] + std::ceil(radius / c.voxelMm[a])));
    }
    EXPECT_LE(fields.wrapCorrelation(), kWrapCorrelation);
    for (int a = 0; a < 3; a++) EXPECT_EQ(fields.paddedDims()[a], c.padded[a]) << "axis " << a;
  }
}

// 800 fields of 16^3 (2 mm) with a = 0.5, b = 2 mm, c = 4 mm: the mean square is 1 within three
// standard errors of the fields' own spread, and the mean products at one and two voxels along
// each axis are the model's within 0.01 (about four standard errors).
TEST(MixedNullFields, UnitVarianceAndTheModelsAutocorrelation) {
  const Grid grid = box(16, 16, 16);
  const double voxelMm[3] = {2, 2, 2};
  const MixedAutocorrelation model{0.5, 2, 4};
  MixedNullFields fields(grid, voxelMm, model, 321);
  constexpr int kFields = 800;
  const long n = grid.voxels();
  double sum = 0, squares = 0, products[3][2] = {{0, 0}, {0, 0}, {0, 0}};
  long counts[3][2] = {{0, 0}, {0, 0}, {0, 0}};
  const long step[3] = {1, 16, 256};
  for (int f = 0; f < kFields; f++) {
    const std::vector<float> field = fieldOf(fields, static_cast<std::uint64_t>(f));
    double meanSquare = 0;
    for (float v : field) meanSquare += static_cast<double>(v) * v / static_cast<double>(n);
    sum += meanSquare;
    squares += meanSquare * meanSquare;
    for (long i = 0; i < n; i++) {
      const long at[3] = {i % 16, (i / 16) % 16, i / 256};
      for (int a = 0; a < 3; a++)
        for (int lag = 1; lag <= 2; lag++)
          if (at[a] + lag < 16) {
            products[a][lag - 1] += static_cast<double>(field[static_cast<std::size_t>(i)]) *
                                    field[static_cast<std::size_t>(i + lag * step[a])];
            counts[a][lag - 1]++;
          }
    }
  }
  const double mean = sum / kFields, se = std::sqrt((squares / kFields - mean * mean) / kFields);
  EXPECT_NEAR(mean, 1.0, 3 * se);
  EXPECT_LT(se, 0.01);
  for (int a = 0; a < 3; a++)
    for (int lag = 1; lag <= 2; lag++)
      EXPECT_NEAR(products[a][lag - 1] / counts[a][lag - 1], model.at(2.0 * lag), 0.01)
          << "axis " << a << " lag " << lag;
}

// Anisotropic voxels: the correlation follows the distance in mm, not in voxels.
TEST(MixedNullFields, AutocorrelationInMillimetres) {
  const Grid grid = box(48, 48, 32);
  const double voxelMm[3] = {2, 2, 3};
  const MixedAutocorrelation model{0.6, 3.6, 12};
  MixedNullFields fields(grid, voxelMm, model, 8);
  constexpr int kVolumes = 12;
  std::vector<float> series;
  for (int t = 0; t < kVolumes; t++) {
    const std::vector<float> field = fieldOf(fields, static_cast<std::uint64_t>(t));
    series.insert(series.end(), field.begin(), field.end());
  }
  EmpiricalAutocorrelation empirical;
  std::string error;
  ASSERT_TRUE(residualAutocorrelation(series, kVolumes, grid, voxelMm, {}, empirical, error, 0, 12.5, 0)) << error;
  for (const AutocorrelationPoint &p : empirical.points)
    EXPECT_NEAR(p.correlation, model.at(p.radiusMm), 0.03)
        << p.offset[0] << " " << p.offset[1] << " " << p.offset[2] << ", " << p.radiusMm << " mm";
}

TEST(MixedNullFields, AFieldIsAPureFunctionOfSeedAndIndex) {
  const Grid grid = box(20, 12, 9);
  const double voxelMm[3] = {2, 2, 2};
  const MixedAutocorrelation model{0.4, 4.8, 15};
  MixedNullFields fields(grid, voxelMm, model, 77), same(grid, voxelMm, model, 77), other(grid, voxelMm, model, 78);
  const std::vector<float> first = fieldOf(fields, 5);
  fieldOf(fields, 6);  // another field between leaves no trace
  EXPECT_EQ(fieldOf(fields, 5), first);
  EXPECT_EQ(fieldOf(same, 5), first);
  EXPECT_NE(fieldOf(fields, 4), first);
  EXPECT_NE(fieldOf(other, 5), first);
  EXPECT_NE(fieldOf(fields, 5ull + (1ull << 32)), first);  // the index's high half is in the counter
}

TEST(MixedNullFields, TheNullDistributionIsTheSameForAnyThreadCount) {
  const Grid grid = box(24, 20, 16);
  const double voxelMm[3] = {2, 2, 2};
  MixedNullFields fields(grid, voxelMm, {0.6, 3.6, 12}, 2025);
  NullQuestion question;
  question.threshold = 2.3f;
  const NullMaxima one = nullMaxima(fields, 12, question, 1);
  for (int threads : {2, 5}) {
    const NullMaxima many = nullMaxima(fields, 12, question, threads);
    EXPECT_EQ(many.positive, one.positive) << threads;
    EXPECT_EQ(many.negative, one.negative) << threads;
    EXPECT_EQ(many.peak, one.peak) << threads;
  }
}

TEST(MixedNullFields, RefusesModelsAndGridsOutOfRange) {
  const Grid grid = box(8, 8, 8), empty = box(0, 8, 8);
  const double voxelMm[3] = {2, 2, 2}, flat[3] = {2, 0, 2};
  const MixedAutocorrelation good{0.5, 2, 4};
  const MixedAutocorrelation bad[] = {{1.5, 2, 4}, {-0.1, 2, 4}, {0.5, 0, 4}, {0.5, 2, -1}, {0.5, NAN, 4}};
  for (const MixedAutocorrelation &m : bad) EXPECT_THROW(MixedNullFields(grid, voxelMm, m, 1), std::invalid_argument);
  EXPECT_THROW(MixedNullFields(empty, voxelMm, good, 1), std::invalid_argument);
  EXPECT_THROW(MixedNullFields(grid, flat, good, 1), std::invalid_argument);
  EXPECT_THROW(MixedNullFields(box(2000, 2000, 2000), voxelMm, good, 1), std::length_error);
}

}  // namespace
