// The streamed sign-flip null against the one that holds the maps: the same rows, bit for bit, for
// any slab length (one voxel, a tile's worth, lengths that cut tiles and clusters, the whole
// region), any number of permutations a pass, any thread count and any block of permutations.
#include "SignFlipStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine {
namespace {

// The subjects' values at the region's voxels, handed out a slab at a time as a file would.
class MemoryReader final : public SignFlipSlabReader {
 public:
  // Only a reference to maps is kept, so the vector must outlive the reader.
  MemoryReader(const std::vector<float> &maps, int subjects, long voxels)
      : maps_(maps), subjects_(subjects), voxels_(voxels) {}
  // Each subject's run moves from a stride of voxels_ to a stride of count. With 10 voxels, first
  // 4 and count 4, subject 1 goes from maps_[14..17] to out[4..7].
  void read(long first, long count, float out[]) override {
    // Slabs must arrive in order with no gap or repeat, so a pass that skips or rereads one fails
    // here instead of summing the wrong voxels. next_ and reads are plain members and rely on read
    // being called one at a time.
    if (first != next_) throw std::runtime_error("slab out of order");
    for (int i = 0; i < subjects_; i++)
      std::memcpy(out + static_cast<long>(i) * count, maps_.data() + static_cast<long>(i) * voxels_ + first,
                  static_cast<std::size_t>(count) * sizeof(float));
    // The slab that ends at the last voxel sends the expected position back to 0, where the next
    // pass has to start.
    next_ = first + count == voxels_ ? 0 : first + count;
    reads++;
  }
  // Counts successful reads over all passes; the tests compare it with slabs times passes.
  long reads = 0;

 private:
  const std::vector<float> &maps_;
  int subjects_;
  long voxels_;
  long next_ = 0;
};

struct Group {
  // 3135 voxels, with an ellipsoid centred on voxel (9, 7, 5) as the region. The constructor fills
  // maps with that region's voxels only, subject after subject in flat order.
  Grid grid{{19, 15, 11}};
  Region region;
  int subjects = 9;
  long voxels = 0;
  std::vector<float> maps;
  Group() {
    region.assign(static_cast<std::size_t>(grid.voxels()), 0);
    for (int z = 0; z < grid.dims[2]; z++)
      for (int y = 0; y < grid.dims[1]; y++)
        for (int x = 0; x < grid.dims[0]; x++) {
          const double a = (x - 9) / 9.0, b = (y - 7) / 7.0, c = (z - 5) / 5.0;
          const bool in = a * a + b * b + c * c <= 1.0;
          region[static_cast<std::size_t>(grid.index(x, y, z))] = in;
          voxels += in;
        }
    // Smooth enough along x that clusters cross every slab boundary.
    std::mt19937 generator(5);
    std::normal_distribution<float> normal;
    maps.assign(static_cast<std::size_t>(subjects * voxels), 0.0f);
    for (int i = 0; i < subjects; i++) {
      // Restarting from 0 keeps one subject's values from running on into the next subject's.
      float previous = 0;
      for (long j = 0; j < voxels; j++) {
        // Each value keeps 0.7 of the one before it in flat order, which makes neighbours alike.
        // The added 0.25 settles at a mean of 0.25 / 0.3, about 0.83, so the unflipped maps lean
        // positive.
        previous = 0.7f * previous + normal(generator) + 0.25f;
        maps[static_cast<std::size_t>(i * voxels + j)] = previous;
      }
    }
  }
};

template <typename T>
bool sameBits(const std::vector<T> &a, const std::vector<T> &b) {
  // Comparing bytes is stricter than ==, as 0.0f and -0.0f differ. The empty test comes first
  // because data() of an empty vector may be null, which memcmp must not be given.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Sizes count too, so a row vector that one side fills and the other leaves empty is a failure.
void expectSameRows(const NullMaxima &got, const NullMaxima &want, const std::string &what) {
  EXPECT_TRUE(sameBits(got.positive, want.positive)) << what << ": positive";
  EXPECT_TRUE(sameBits(got.negative, want.negative)) << what << ": negative";
  EXPECT_TRUE(sameBits(got.peak, want.peak)) << what << ": peak";
  EXPECT_TRUE(sameBits(got.positiveMass, want.positiveMass)) << what << ": positive mass";
  EXPECT_TRUE(sameBits(got.negativeMass, want.negativeMass)) << what << ": negative mass";
  EXPECT_TRUE(sameBits(got.positiveTfce, want.positiveTfce)) << what << ": positive TFCE";
  EXPECT_TRUE(sameBits(got.negativeTfce, want.negativeTfce)) << what << ": negative TFCE";
}

TEST(SignFlipStream, SameRowsAsTheMapsHeldWhole) {
  const Group g;
  NullQuestion plain;
  plain.threshold = 2.0f;
  NullQuestion everything = plain;
  everything.clusterMass = true;
  everything.tfce = true;
  everything.tails = Tails::kNegative;
  NullQuestion part = plain;  // a question about part of the maps' region, one tail, by faces
  part.tails = Tails::kPositive;
  part.connectivity = Connectivity::kFaces;
  part.clusterMass = true;
  part.region = g.region;
  // Clears x = 0 to 5 of every line of 19, so the question's region is smaller than the region
  // whose voxels the reader hands out.
  for (long v = 0; v < g.grid.voxels(); v++)
    if (v % g.grid.dims[0] < 6) part.region[static_cast<std::size_t>(v)] = 0;
  // The sampling and the seed 31 have to match those passed to signFlipMaximaStreamed below, or
  // the two would draw different signs.
  const SignFlipMaps whole(g.grid, g.region, g.maps.data(), g.subjects, SignSampling::kRandom, 31);
  // Rows with a small room for lists: the permutations that list more are made again, in passes
  // of their own.
  const struct {
    // A listCap of 0 leaves room for every voxel. The last two plans give room for 6 and for 1,
    // with the outgrown permutations made again 3 a pass and, as wholePerPass is 0,
    // permutationsPerPass a pass.
    long slab, perPass, listCap, wholePerPass;
    int threads;
  } plans[] = {{1, 1000, 0, 0, 2},        {256, 7, 0, 0, 3},           {300, 1, 0, 0, 1},  {1000, 40, 0, 0, 4},
               {g.voxels, 1000, 0, 0, 0}, {g.voxels + 5, 33, 0, 0, 2}, {300, 40, 6, 3, 2}, {777, 1000, 1, 0, 3}};
  for (const NullQuestion *question : {&plain, &everything, &part}) {
    const long count = question->tfce ? 21 : 120;
    // Starting at 57 shows that a row follows from its permutation's own index and not from its
    // place in the block or pass.
    for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{57}}) {
      const NullMaxima want = signFlipMaxima(whole, first, count, *question, 1);
      for (const auto &plan : plans) {
        // A new reader for each plan starts with reads at 0 and the first slab expected.
        MemoryReader reader(g.maps, g.subjects, g.voxels);
        const NullMaxima got =
            signFlipMaximaStreamed(g.grid, g.region, g.subjects, SignSampling::kRandom, 31, reader, first, count,
                                   *question, {plan.slab, plan.perPass, plan.listCap, plan.wholePerPass}, plan.threads);
        expectSameRows(got, want,
                       "slab " + std::to_string(plan.slab) + ", " + std::to_string(plan.perPass) + " a pass, room " +
                           std::to_string(plan.listCap) + ", from " + std::to_string(first) +
                           (question->tfce ? ", TFCE" : ""));
        // Rounds up, so a shorter last slab counts: 1300 voxels in slabs of 300 would be 1599 /
        // 300 = 5 reads. The min makes the plan with a slab longer than the region count as one
        // read.
        const long slabs = (g.voxels + std::min(plan.slab, g.voxels) - 1) / std::min(plan.slab, g.voxels);
        // Also rounded up: 120 permutations at 7 a pass make 126 / 7 = 18 passes, the last with a
        // single permutation.
        const long passes = (count + plan.perPass - 1) / plan.perPass;
        // With a small room the number of extra passes depends on the data, so only a lower bound
        // is checked. It still demands that at least one permutation outgrew its list.
        if (plan.listCap == 0)
          EXPECT_EQ(reader.reads, slabs * passes) << "every slab read once a pass";
        else
          EXPECT_GT(reader.reads, slabs * passes) << "rows that outgrew their room made again";
      }
    }
  }
}

TEST(SignFlipStream, EverySignVectorAndTheWholeGrid) {
  const Group g;
  // The whole box as the maps' region: the grid's every voxel, values 0 outside the ellipsoid.
  std::vector<float> boxed(static_cast<std::size_t>(g.subjects * g.grid.voxels()), 0.0f);
  // j walks the region's voxels in flat order while v walks the grid, and it restarts for each
  // subject. The voxels left at 0 have a zero sum and zero squares, where a plain t would be 0 /
  // 0.
  for (int i = 0; i < g.subjects; i++) {
    long j = 0;
    for (long v = 0; v < g.grid.voxels(); v++)
      if (g.region[static_cast<std::size_t>(v)])
        boxed[static_cast<std::size_t>(i * g.grid.voxels() + v)] = g.maps[static_cast<std::size_t>(i * g.voxels + j++)];
  }
  NullQuestion question;
  question.threshold = 1.5f;
  const SignFlipMaps whole(g.grid, Region(), boxed.data(), g.subjects, SignSampling::kExhaustive, 0);
  // 2^9 = 512 permutations, so 100 a pass makes five full passes and one of 12. The 3135 voxels in
  // slabs of 777 leave a last slab of 27.
  const long count = 1L << g.subjects;
  MemoryReader reader(boxed, g.subjects, g.grid.voxels());
  expectSameRows(signFlipMaximaStreamed(g.grid, Region(), g.subjects, SignSampling::kExhaustive, 0, reader, 0, count,
                                        question, {777, 100}, 3),
                 signFlipMaxima(whole, 0, count, question, 2), "every sign vector");
}

TEST(SignFlipStream, RefusesWhatItCannotAnswerAndPassesOnAFailedRead) {
  const Group g;
  NullQuestion question;
  question.threshold = 2.0f;
  MemoryReader reader(g.maps, g.subjects, g.voxels);
  // All calls share one reader. A refused call that stopped after reading part of the region would
  // leave it expecting a later slab, and the accepted call at the end would then fail.
  auto run = [&](long slab, long perPass, std::uint64_t first, long count, SignSampling sampling) {
    return signFlipMaximaStreamed(g.grid, g.region, g.subjects, sampling, 1, reader, first, count, question,
                                  {slab, perPass}, 1);
  };
  EXPECT_THROW(run(0, 10, 0, 5, SignSampling::kRandom), std::invalid_argument);
  EXPECT_THROW(run(100, 0, 0, 5, SignSampling::kRandom), std::invalid_argument);
  EXPECT_THROW(run(100, 10, 0, -1, SignSampling::kRandom), std::invalid_argument);
  EXPECT_THROW(run(100, 10, 500, 13, SignSampling::kExhaustive), std::invalid_argument);  // 512 sign vectors
  // 500 + 12 reaches exactly 512, the last block that fits.
  EXPECT_NO_THROW(run(100, 10, 500, 12, SignSampling::kExhaustive));
  // The first slab succeeds and the second, at voxel 100, throws. The next slab may be read off
  // the calling thread while the current one is summed, so the exception has to be carried back to
  // the caller.
  class Failing final : public SignFlipSlabReader {
    void read(long first, long, float[]) override {
      if (first > 0) throw std::runtime_error("the disk is gone");
    }
  } failing;
  EXPECT_THROW(signFlipMaximaStreamed(g.grid, g.region, g.subjects, SignSampling::kRandom, 1, failing, 0, 5, question,
                                      {100, 10}, 2),
               std::runtime_error);
}

TEST(SignFlipStream, BytesGrowWithTheSlabAndThePassNotWithTheSubjectsData) {
  NullQuestion question;
  const double small = signFlipStreamBytes(1000000, 400000, 5000, {1024, 100}, 4, question);
  const double moreSlab = signFlipStreamBytes(1000000, 400000, 5000, {4096, 100}, 4, question);
  const double morePass = signFlipStreamBytes(1000000, 400000, 5000, {1024, 200}, 4, question);
  // The slabs differ by 4096 - 1024 = 3072 voxels, which for 5000 subjects at 8 bytes is about 123
  // MB. The 0.99 leaves slack for rounding.
  EXPECT_GT(moreSlab - small, 5000.0 * 3072 * 8 * 0.99);   // a slab as read and packed: 8 bytes a value
  // listCap is 0 in these plans, so each of the 100 added permutations has room for all 400000
  // region voxels, 160 MB together.
  EXPECT_GT(morePass - small, 100.0 * 400000 * 4 * 0.99);  // a listed voxel: 4 bytes
  // The bound is a quarter of the subjects' values, 2 GB.
  EXPECT_LT(small, 5000.0 * 400000 * 4 / 4);               // far below the 8 GB of the subjects' values
}

}  // namespace
}  // namespace engine
