// The null distribution's loop: per field the largest cluster of each tail asked for and the
// peak, in field order whatever the threads; progress on the calling thread; failures passed on.
#include "NullDistribution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GaussianNullFields.h"

namespace {

using engine::Connectivity;
using engine::Grid;
using engine::NullMaxima;
using engine::NullQuestion;
using engine::Tails;

// Only the three dimensions are set here; anything else a Grid holds keeps its default.
Grid gridOf(int nx, int ny, int nz) {
  Grid g;
  g.dims[0] = nx;
  g.dims[1] = ny;
  g.dims[2] = nz;
  return g;
}

// A source whose fields are a hash of index and voxel, uniform on (-2, 2): clusters of every
// size, and a field that throws when asked to.
class HashSource : public engine::NullFieldSource {
 public:
  // nullMaxima() numbers its fields from 0, so the default of -1 matches no index and no field
  // fails.
  explicit HashSource(const Grid &grid, long failingIndex = -1) : grid_(grid), failing_(failingIndex) {}
  const Grid &grid() const override { return grid_; }
  // make() writes all three floats, so a caller that hands over a smaller work buffer has it
  // overrun.
  long workFloats() const override { return 3; }
  void make(std::uint64_t index, float work[], float field[]) const override {
    // Thrown before anything is written, so a failed index leaves both work and field untouched.
    if (static_cast<long>(index) == failing_) throw std::runtime_error("field " + std::to_string(index) + " failed");
    work[0] = work[1] = work[2] = 0;
    for (long v = 0; v < grid_.voxels(); v++) {
      // The products are formed before the exclusive or. Adding 1 to the index matters for field
      // 0: without it voxel 0 would hash to 0, which the steps below keep at 0. Nothing but index
      // and v enters, so any thread gets the same field.
      std::uint64_t h = (index + 1) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(v) * 0xC2B2AE3D27D4EB4FULL;
      h ^= h >> 31;
      h *= 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 29;
      // The shift leaves 53 bits, which a double holds exactly; 2^-53 scales them to [0, 1), and
      // the rest stretches that to a width of 4 centred on 0. For example, h >> 11 equal to 2^52
      // gives 0.5 and so the value 0. A threshold of 1 puts about a quarter of the voxels in each
      // tail.
      field[v] = static_cast<float>(static_cast<double>(h >> 11) * 0x1p-53 * 4.0 - 2.0);
    }
  }

 private:
  Grid grid_;
  long failing_;
};

// The same question answered by hand: each field made, labelled and measured on its own.
NullMaxima byHand(const engine::NullFieldSource &source, long fields, const NullQuestion &q) {
  NullMaxima m;
  std::vector<float> work(static_cast<std::size_t>(source.workFloats())),
      field(static_cast<std::size_t>(source.grid().voxels()));
  // Reads whatever field the last make() left in the shared buffer, so it must run after make()
  // for the same index.
  auto largest = [&](engine::Sign sign) {
    const engine::Components c =
        engine::labelComponents(field.data(), source.grid(), q.region, q.threshold, sign, q.connectivity);
    // A field without clusters counts as 0, which keeps one entry per field; max_element of an
    // empty list would give an end iterator that must not be dereferenced.
    return c.sizes.empty() ? 0L : *std::max_element(c.sizes.begin(), c.sizes.end());
  };
  for (long f = 0; f < fields; f++) {
    source.make(static_cast<std::uint64_t>(f), work.data(), field.data());
    if (q.tails != Tails::kNegative) m.positive.push_back(largest(engine::Sign::kPositive));
    if (q.tails != Tails::kPositive) m.negative.push_back(largest(engine::Sign::kNegative));
    // The peak is taken over both signs whichever tails are asked for, and stays 0 if no voxel
    // lies inside the region.
    float peak = 0;
    for (std::size_t v = 0; v < field.size(); v++)
      if (engine::inside(q.region, static_cast<long>(v))) peak = std::max(peak, std::fabs(field[v]));
    m.peak.push_back(peak);
  }
  return m;
}

// Covers the three lists byHand() fills. Peaks are compared exactly, without tolerance, since the
// result may not depend on the thread count even in the last bit.
void expectSame(const NullMaxima &a, const NullMaxima &b) {
  EXPECT_EQ(a.positive, b.positive);
  EXPECT_EQ(a.negative, b.negative);
  EXPECT_EQ(a.peak, b.peak);
}

TEST(NullMaxima, EachFieldAsByHandForEveryTailAndThreadCount) {
  const Grid grid = gridOf(9, 8, 7);
  const HashSource source(grid);
  engine::Region region(static_cast<std::size_t>(grid.voxels()));
  // 7 and 10 share no factor, so every ten voxels in a row give each remainder once: eight are
  // inside and two outside. Voxel 4 gives 28 % 10 = 8 and is out, as is voxel 7 with 9.
  for (std::size_t v = 0; v < region.size(); v++) region[v] = (v * 7) % 10 < 8 ? 1 : 0;
  for (Tails tails : {Tails::kPositive, Tails::kNegative, Tails::kBoth})
    for (bool withRegion : {false, true}) {
      NullQuestion q;
      q.threshold = 1.0f;
      q.tails = tails;
      q.connectivity = Connectivity::kEdges;
      if (withRegion) q.region = region;
      SCOPED_TRACE("tails " + std::to_string(static_cast<int>(tails)) + " region " + std::to_string(withRegion));
      const NullMaxima expected = byHand(source, 37, q);
      // Checks the reference itself: a tail that was not asked for must have no list at all,
      // rather than a list of zeros.
      EXPECT_EQ(expected.positive.empty(), tails == Tails::kNegative);
      EXPECT_EQ(expected.negative.empty(), tails == Tails::kPositive);
      // 0 asks for the hardware's number of threads. 37 fields do not divide evenly among 2 or 6
      // threads.
      for (int threads : {1, 2, 6, 0}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        expectSame(engine::nullMaxima(source, 37, q, threads), expected);
      }
    }
}

TEST(NullMaxima, GaussianFieldsGiveTheSameMaximaOnAnyNumberOfThreads) {
  const double fwhm[3] = {2.0, 3.0, 2.5};
  const engine::GaussianNullFields fields(gridOf(24, 21, 18), fwhm, 8675309);
  const std::unique_ptr<engine::NullFieldSource> source = engine::gaussianSource(fields);
  EXPECT_EQ(source->workFloats(), fields.workFloats());
  EXPECT_EQ(source->grid().voxels(), fields.grid().voxels());
  NullQuestion q;
  q.threshold = 2.3f;
  q.tails = Tails::kBoth;
  q.connectivity = Connectivity::kCorners;
  const NullMaxima one = engine::nullMaxima(*source, 40, q, 1);
  // The single-thread result is tied to the reference once; the other thread counts then need only
  // match it.
  expectSame(one, byHand(*source, 40, q));
  for (int threads : {2, 3, 8, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    expectSame(engine::nullMaxima(*source, 40, q, threads), one);
  }
  // The fields have clusters of several sizes at this threshold: the comparison means something.
  EXPECT_GT(*std::max_element(one.positive.begin(), one.positive.end()), 1);
  // Iterators are compared, not values. Both searches return the first of equal elements, so they
  // meet exactly when all the maxima are equal.
  EXPECT_NE(std::min_element(one.negative.begin(), one.negative.end()),
            std::max_element(one.negative.begin(), one.negative.end()));
}

// Gaussian fields give their voxels beyond the threshold without storing the field: the same
// maxima as making each field and labelling it, for each tail, with a region and without, every
// connectivity, and a low threshold under which most voxels take part.
TEST(NullMaxima, GaussianFieldsFoundWithoutStoringAreAsByHand) {
  const double fwhm[3] = {1.5, 2.0, 1.0};
  const Grid grid = gridOf(19, 12, 9);
  const engine::GaussianNullFields fields(grid, fwhm, 31);
  const std::unique_ptr<engine::NullFieldSource> source = engine::gaussianSource(fields);
  engine::Region region(static_cast<std::size_t>(grid.voxels()));
  // Of every seven voxels in a row five are inside: voxels 3 and 5 give remainders 5 and 6 and are
  // out.
  for (std::size_t v = 0; v < region.size(); v++) region[v] = (v * 11) % 7 < 5 ? 1 : 0;
  const struct {
    Tails tails;
    bool withRegion;
    Connectivity connectivity;
    float threshold;
  } rows[] = {
      {Tails::kBoth, true, Connectivity::kCorners, 1.8f},
      {Tails::kPositive, true, Connectivity::kFaces, 1.2f},
      {Tails::kNegative, false, Connectivity::kEdges, 1.2f},
      {Tails::kBoth, false, Connectivity::kCorners, 0.1f},
  };
  for (const auto &row : rows) {
    NullQuestion q;
    q.threshold = row.threshold;
    q.tails = row.tails;
    q.connectivity = row.connectivity;
    if (row.withRegion) q.region = region;
    SCOPED_TRACE("tails " + std::to_string(static_cast<int>(row.tails)) + " region " + std::to_string(row.withRegion) +
                 " threshold " + std::to_string(row.threshold));
    // byHand() calls make() and never makeBeyond(), so the expected maxima come from stored fields
    // alone.
    const NullMaxima expected = byHand(*source, 12, q);
    for (int threads : {1, 3}) expectSame(engine::nullMaxima(*source, 12, q, threads), expected);
  }
}

TEST(NullMaxima, ProgressOnTheCallingThreadInIncreasingOrder) {
  const HashSource source(gridOf(6, 6, 6));
  NullQuestion q;
  q.threshold = 1.5f;
  for (int threads : {1, 4}) {
    // These are written without a lock, relying on the callback running on the calling thread.
    std::vector<long> calls;
    bool elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    engine::nullMaxima(source, 50, q, threads, [&](long done) {
      calls.push_back(done);
      if (std::this_thread::get_id() != caller) elsewhere = true;
    });
    ASSERT_FALSE(calls.empty());
    EXPECT_FALSE(elsewhere);
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
    // Once the counts are known to be sorted, equal ones would be neighbours, so finding none
    // proves them strictly increasing.
    EXPECT_EQ(std::adjacent_find(calls.begin(), calls.end()), calls.end()) << "a count reported twice";
    EXPECT_GE(calls.front(), 1);
    EXPECT_EQ(calls.back(), 50);
    // Fifty strictly increasing counts from at least 1 up to 50 can only be 1, 2, .. 50: one
    // report per field. With more threads the number of reports is left open.
    if (threads == 1) {
      EXPECT_EQ(calls.size(), 50u);
    }
  }
}

TEST(NullMaxima, NoFields) {
  const HashSource source(gridOf(3, 3, 3));
  // With no fields, progress must not be called, not even with 0.
  const NullMaxima m = engine::nullMaxima(source, 0, NullQuestion{}, 4, [](long) { ADD_FAILURE() << "progress"; });
  EXPECT_TRUE(m.positive.empty());
  EXPECT_TRUE(m.negative.empty());
  EXPECT_TRUE(m.peak.empty());
}

TEST(NullMaxima, FailuresComeBack) {
  const Grid grid = gridOf(5, 5, 5);
  NullQuestion q;
  q.threshold = 1.0f;
  for (int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    // Field 17 of 40 has fields before and after it, so the failure comes in the middle of a run.
    EXPECT_THROW(engine::nullMaxima(HashSource(grid, 17), 40, q, threads), std::runtime_error);
    // A progress callback that throws cancels the run.
    EXPECT_THROW(engine::nullMaxima(HashSource(grid), 40, q, threads,
                                    [](long done) {
                                      // At least 3, not exactly 3, because with several threads
                                      // the reported count may skip a number.
                                      if (done >= 3) throw std::logic_error("cancelled");
                                    }),
                 std::logic_error);
  }
  NullQuestion badRegion = q;
  // The grid has 5 * 5 * 5 = 125 voxels, so this region is one short. It must not be empty, which
  // would mean the whole box.
  badRegion.region.assign(124, 1);
  EXPECT_THROW(engine::nullMaxima(HashSource(grid), 4, badRegion, 1), std::invalid_argument);
  EXPECT_THROW(engine::nullMaxima(HashSource(grid), -1, q, 1), std::invalid_argument);
}

}  // namespace
