// The one-sample sign-flip permutation null. Under the null hypothesis each subject's map is
// symmetric about zero and the subjects are exchangeable, so flipping the sign of any subset of
// the maps leaves their joint distribution unchanged: the t maps of all sign vectors are equally
// likely, and their maxima give familywise-corrected p values.
//
// Permutation k of the maps x_1 .. x_n (region voxels only) is the t map of the signed maps:
// S = sum s_i x_i = T - 2 N, T the sum of all x_i and N that of the flipped ones (each in double,
// in subject order), Q = sum x_i^2 (double, the same for every k), and
// t = S sqrt(n - 1) / sqrt(n Q - S^2) in double, rounded to float (the mean over its standard
// error); a voxel whose values are all equal has t 0 when S = 0, else +-infinity.
//
// Signs. Permutation 0 is the identity, the observed maps. Drawn at random (SignSampling::kRandom),
// permutation k >= 1 flips subject i when bit i mod 32 of word (i mod 128) / 32 of the Philox4x32-10
// block with counter {k low 32 bits, k high 32 bits, i / 128, kSignFlipTag} and key {seed low, seed
// high} is set: a pure function of seed, k and i, so any block of permutations, on any machine,
// gives the same signs. Enumerated (SignSampling::kExhaustive), permutation k flips subject i when
// bit i of k is set, so k = 0 .. 2^n - 1 visits every sign vector once.
//
// p values. The null of K permutations holds permutation 0 with the others, so a statistic m of
// the observed map has the corrected p (1 + #{k >= 1 : max_k >= m}) / K, the fraction of the K
// maxima at or above m: CorrectionTable's alpha over all K rows.
//
// Residuals. Sign flips of the group map's residuals (each subject's map minus the group mean)
// give null t maps the same way: pass the residuals as the maps. Their identity flip is not the
// observed map (for residuals about the mean it is zero), so the caller puts the group map's own
// maxima in row 0 of the null; every other row is a null t map.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Clusters.h"
#include "Grid.h"
#include "NullDistribution.h"

namespace engine {

enum class SignSampling { kRandom, kExhaustive };

constexpr std::uint32_t kSignFlipTag = 0x5347464Cu;
// Enumerated permutations are numbered by a 64-bit index.
constexpr int kExhaustiveSubjectsMax = 62;

// Whether permutation `permutation` flips subject `subject` (see above).
bool signFlipped(SignSampling sampling, std::uint64_t seed, std::uint64_t permutation, int subject);

// The subjects' maps and everything the null needs from them, packed for the signed sums. As a
// NullFieldSource, field k is the t map of permutation k on the whole grid (0 outside the region).
class SignFlipMaps final : public NullFieldSource {
 public:
  // maps: `subjects` maps of the region's voxels in flat order, subject after subject
  // (maps[i * regionVoxels + j]); finite values. At least 2 subjects; at most
  // kExhaustiveSubjectsMax when enumerated. Throws std::invalid_argument naming what is wrong.
  SignFlipMaps(const Grid &grid, const Region &region, const float maps[], int subjects, SignSampling sampling,
               std::uint64_t seed);

  const Grid &grid() const override { return grid_; }
  long workFloats() const override;
  void make(std::uint64_t index, float work[], float field[]) const override;

  const Region &region() const { return region_; }
  int subjects() const { return subjects_; }
  long regionVoxels() const { return static_cast<long>(flat_.size()); }
  SignSampling sampling() const { return sampling_; }
  std::uint64_t seed() const { return seed_; }
  // The permutations there are to take: 2^n enumerated, else without end (UINT64_MAX).
  std::uint64_t permutationsAvailable() const;

  // Permutation k's signs, +1 or -1 for each subject.
  void signs(std::uint64_t permutation, double out[]) const;
  // Permutation k's t values at the region's voxels, in flat order.
  std::vector<float> tValues(std::uint64_t permutation) const;

  // The packed form, for the null's loop.
  int tileVoxels() const { return tileVoxels_; }
  long tiles() const { return tiles_; }
  const float *tile(long t) const { return packed_.data() + t * static_cast<long>(subjects_) * tileVoxels_; }
  const double *nq(long t) const { return nq_.data() + t * tileVoxels_; }
  const double *totals(long t) const { return totals_.data() + t * tileVoxels_; }
  double rootDf() const { return rootDf_; }
  const std::vector<long> &flat() const { return flat_; }

 private:
  Grid grid_;
  Region region_;
  int subjects_;
  SignSampling sampling_;
  std::uint64_t seed_;
  int tileVoxels_;
  long tiles_;
  std::vector<float> packed_;   // panel after panel (see SignFlipKernels.h), the last tile padded with 0
  std::vector<double> nq_;      // n Q per voxel, tile by tile (0 in the padding)
  std::vector<double> totals_;  // T, the sum of the subjects' values per voxel, likewise
  std::vector<long> flat_;      // the region's voxels' flat indices
  double rootDf_;
};

// Permutations first .. first + count - 1 of `maps` asked `question` (as nullMaxima asks its
// fields), row r for permutation first + r: each permutation's maxima depend only on its index,
// so any split into blocks, and any thread count (below 1: the hardware's), gives the same rows.
// Equal, row for row, to nullMaxima(maps, ...) from field `first` on; faster, as it sums several
// permutations per pass over the maps and labels only the voxels beyond the threshold. The
// threshold is at least 0. `progress` as for nullMaxima, with the permutations done. Throws
// std::invalid_argument for a negative count or threshold, a region of another size than the
// grid, or permutations beyond those available.
NullMaxima signFlipMaxima(const SignFlipMaps &maps, std::uint64_t first, long count, const NullQuestion &question,
                          int threads, const std::function<void(long)> &progress = {});

}  // namespace engine
