// The sign flips within a memory bound (--memory). A series (the subjects' maps, or the group
// model's residuals) whose values fit the bound is held whole, as it always was; a larger one is
// read once for the group map and the region, copied once into slabs on disk, and streamed a slab
// at a time for every pass of permutations (engine/SignFlipStream.h): slower, the same rows.
//
// Peak memory of a streamed run: the run's own maps of the grid (kRunBytesPerGridVoxel a voxel and
// kRunFixedBytes), one volume of the series, then the null's plan, its slab and its pass sized
// so that all of it stays within the bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "NiftiIntake.h"
#include "PermutationNull.h"
#include "SeriesSlabs.h"

namespace runner {

// What a run holds besides the series and the null: the program and its libraries, the threads'
// stacks, and its maps of the grid (the map, the region and mask, the scan's flags, the outputs,
// the results page's volumes): a run's peak resident memory with the maps held whole is about
// 13 MB and 27 bytes a grid voxel beyond the null's own (measured on 20 x 18 x 16 and 91 x 109 x
// 91 grids); these leave a margin.
constexpr double kRunFixedBytes = 24e6;
constexpr double kRunBytesPerGridVoxel = 48;

// A series streamed: the pass that found its region and group map, and its slabs on disk.
struct StreamedSeries {
  bool active = false;
  SeriesScan scan;
  SeriesSlabs slabs;
  std::string plan;  // how the null was taken, for the log: slabs, passes, threads
};

// The bytes a series of `volumes` volumes held whole needs with its sign flips: its values, the
// region's values packed, and the engine's panels of them.
double heldSeriesBytes(int volumes, long gridVoxels);

// Reads the series at `path` on the grid of `geometry`: whole into `maps` when
// heldSeriesBytes and the run's own maps fit within `memoryBytes`, else one pass into `streamed`
// (maps then holds the path, the volumes as subjects, the grid's voxels and the non-finite count,
// no values). With groupT, `t` receives the series' one-sample t (PermutationNull.h's oneSampleT
// of groupRegion), the same bits either way. False with a message naming the file.
bool readFlipSeries(const std::string &path, const MapImage &geometry, bool groupT, double memoryBytes, GroupMaps &maps,
                    StreamedSeries &streamed, std::vector<float> *t, std::string &error);

// Rows first .. first + count - 1 of the null asked `question`: from the maps held whole, or from
// the slabs (copied to disk on the first call) within `memoryBytes`, on fewer threads where a
// thread's labelling would not fit. Throws RunFailure: a bound too small for one slab and one
// permutation (naming the least that serves), or scratch files that cannot be written.
engine::NullMaxima permutationRows(const GroupMaps &maps, StreamedSeries &streamed, const MapImage &geometry,
                                   const PermutationQuestion &question, std::uint64_t first, long count,
                                   double memoryBytes, const std::function<void(long)> &progress);

}  // namespace runner
