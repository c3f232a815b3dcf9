// The sign-flip null of subjects' maps too large to hold at once. The maps are read a slab of
// region voxels at a time (every subject's values of those voxels), and the permutations are
// taken in passes: each pass reads every slab once and keeps, per permutation, only what its
// labelling needs (the voxels beyond the threshold and the largest |t|; with TFCE its t map).
// Memory then grows with the slab and the permutations of a pass, not with the subjects' data.
//
// Every voxel's signed sums and t value are those of SignFlipMaps (each voxel's arithmetic
// depends on its own values and the signs alone), and the voxels are listed in the region's flat
// order, so the rows are bit for bit those of signFlipMaxima for any slab, pass and thread count.
#pragma once

#include <cstdint>
#include <functional>

#include "Clusters.h"
#include "Grid.h"
#include "NullDistribution.h"
#include "SignFlip.h"

namespace engine {

// Where the slabs come from: the subjects' values at the region's voxels (flat order), a slab at a
// time.
class SignFlipSlabReader {
 public:
  virtual ~SignFlipSlabReader() = default;
  // Region voxels first .. first + count - 1 of every subject, subject after subject:
  // out[i * count + j]. Called for consecutive slabs of the plan's slabVoxels (the last one
  // shorter), once per slab and pass, one call at a time but not always on the calling thread (the
  // next slab is read while the current one is summed). Finite values; may throw (a read that
  // fails).
  virtual void read(long first, long count, float out[]) = 0;
};

struct SignFlipStreamPlan {
  long slabVoxels = 0;           // region voxels read at once, at least 1
  long permutationsPerPass = 0;  // at least 1
  // Voxels a permutation of a pass may list (0: every region voxel). A null map lists few, so a
  // pass holds many more permutations than if each had room for all; one that lists more is
  // left out of its pass and made again, in a pass of wholePerPass (0: permutationsPerPass)
  // permutations with room for every voxel.
  long listCap = 0;
  long wholePerPass = 0;
};

// The bytes signFlipMaximaStreamed holds at most with `plan` (the reader's own apart): two slabs
// as read and packed (the next one is read while the current one is summed), a pass's
// permutations' listed voxels at their most (the plan's room each; with TFCE their t maps too),
// the region's index tables and, per thread, the batch's sums and a labelling of the whole region.
double signFlipStreamBytes(long gridVoxels, long regionVoxels, int subjects, const SignFlipStreamPlan &plan,
                           int threads, const NullQuestion &question);

// Permutations first .. first + count - 1 of `subjects` maps of `mapsRegion` (the region the
// reader's voxels belong to; empty: the whole grid), asked `question`, as signFlipMaxima asks them
// of SignFlipMaps(grid, mapsRegion, maps, subjects, sampling, seed): the same rows, bit for bit.
// `progress` as for signFlipMaxima (the permutations done, counted in fractions of a pass as its
// slabs go by). Throws std::invalid_argument as signFlipMaxima and SignFlipMaps do, and for a plan
// of no slab voxels or no permutations a pass; rethrows what the reader throws.
NullMaxima signFlipMaximaStreamed(const Grid &grid, const Region &mapsRegion, int subjects, SignSampling sampling,
                                  std::uint64_t seed, SignFlipSlabReader &reader, std::uint64_t first, long count,
                                  const NullQuestion &question, const SignFlipStreamPlan &plan, int threads,
                                  const std::function<void(long)> &progress = {});

}  // namespace engine
