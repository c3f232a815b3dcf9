#include "StreamedNull.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "MemorySize.h"
#include "ResidualSeries.h"
#include "RunFailure.h"
#include "SignFlipStream.h"

namespace runner {
namespace {

// The share of the null's room a slab takes; the rest holds the pass's permutations and the
// threads' labellings. A slab of a quarter is long enough that its reads are large, and the
// passes few.
constexpr double kSlabShare = 0.25;
constexpr int kMappedBlockBytes = 1 << 20;
// A pass's room for each permutation's listed voxels: a sixteenth of the region, at least 4096.
constexpr long kListCapShare = 16;
constexpr long kListCapLeast = 4096;

double ownBytes(long gridVoxels) { return kRunFixedBytes + kRunBytesPerGridVoxel * static_cast<double>(gridVoxels); }

}  // namespace

double heldSeriesBytes(int volumes, long gridVoxels) {
  return 3.0 * sizeof(float) * static_cast<double>(volumes) * static_cast<double>(gridVoxels);
}

bool readFlipSeries(const std::string &path, const MapImage &geometry, bool groupT, double memoryBytes, GroupMaps &maps,
                    StreamedSeries &streamed, std::vector<float> *t, std::string &error) {
  ResidualSeries series;
  if (!judgeResidualSeries(path, geometry, 0, series, error)) return false;
  const long voxels = static_cast<long>(geometry.dims[0]) * geometry.dims[1] * geometry.dims[2];
  streamed.active = false;
  streamed.plan.clear();
  if (heldSeriesBytes(series.volumes, voxels) + ownBytes(voxels) <= memoryBytes) {
    if (!readGroupMaps(path, geometry, maps, error)) return false;
    if (t != nullptr) *t = oneSampleT(maps, groupRegion(maps, {}));
    return true;
  }
  streamed.active = true;
  // The slabs and the passes' lists are large blocks made and freed over and over, on several
  // threads: above this size each is mapped and unmapped whole, instead of the allocator's
  // threshold rising to them and freed blocks staying with the process (measured: a run bounded at
  // 256 MiB peaked at 288 MB with the allocator's default, at 125 MB with this).
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  if (!scanSeries(path, geometry, groupT, streamed.scan, error)) return false;
  maps = GroupMaps{};
  maps.path = path;
  maps.subjects = streamed.scan.volumes;
  maps.voxels = streamed.scan.voxels;
  maps.nonFiniteVoxels = streamed.scan.nonFiniteVoxels;
  if (t != nullptr) *t = std::move(streamed.scan.t);
  streamed.scan.t = std::vector<float>();
  return true;
}

engine::NullMaxima permutationRows(const GroupMaps &maps, StreamedSeries &streamed, const MapImage &geometry,
                                   const PermutationQuestion &question, std::uint64_t first, long count,
                                   double memoryBytes, const std::function<void(long)> &progress) {
  if (!streamed.active) return heldPermutationRows(maps, question, first, count, progress);
  engine::Grid grid;
  for (int a = 0; a < 3; a++) grid.dims[a] = question.dims[a];
  const engine::Region region(question.region.begin(), question.region.end());
  std::vector<long> flat;
  for (long v = 0; v < grid.voxels(); v++)
    if (engine::inside(region, v)) flat.push_back(v);
  const long voxels = static_cast<long>(flat.size());
  const int subjects = maps.subjects;
  bool exhaustive = false;
  permutationRowsOf(subjects, question.permutations, exhaustive);
  const engine::NullQuestion asked = engineQuestionOf(question);

  // The plan: a slab of a share of the room, then as many permutations a pass as the rest holds,
  // on as many of the threads as fit; the slab is fixed once the slabs are on disk.
  const double room = memoryBytes - ownBytes(grid.voxels());
  const long fixedSlab = streamed.slabs.slabVoxels();
  engine::SignFlipStreamPlan plan;
  int threads = std::max(1, question.threads);
  bool planned = false;
  for (; threads >= 1 && !planned; threads = threads > 1 ? threads / 2 : 0) {
    long slab = fixedSlab;
    if (slab == 0) {
      const double perVoxel = 8.0 * subjects + 24;
      slab = static_cast<long>(std::min<double>(std::max(1L, voxels), std::floor(room * kSlabShare / perVoxel)));
      slab = std::max(slab, std::min(256L, std::max(1L, voxels)));
    }
    plan.slabVoxels = slab;
    // A pass's permutations have room for a sixteenth of the region each (a null map lists far
    // fewer); the few that list more are made again in passes with room for every voxel, as
    // many as take the same memory.
    plan.listCap = std::max(std::min(kListCapLeast, voxels), voxels / kListCapShare);
    auto fits = [&](long perPass) {
      plan.permutationsPerPass = perPass;
      plan.wholePerPass = std::max(1L, perPass * plan.listCap / std::max(1L, voxels));
      return engine::signFlipStreamBytes(grid.voxels(), voxels, subjects, plan, threads, asked) <= room;
    };
    if (fits(1)) {
      long low = 1, high = std::max(1L, count);
      while (low < high) {
        const long middle = low + (high - low + 1) / 2;
        if (fits(middle))
          low = middle;
        else
          high = middle - 1;
      }
      fits(low);
      planned = true;
      break;
    }
  }
  if (!planned) {
    plan.slabVoxels = std::min(256L, std::max(1L, voxels));
    plan.permutationsPerPass = 1;
    plan.wholePerPass = 1;
    const double least =
        engine::signFlipStreamBytes(grid.voxels(), voxels, subjects, plan, 1, asked) + ownBytes(grid.voxels());
    throw RunFailure::usage("--memory " + memoryText(memoryBytes) + ": too little for the sign flips of " +
                            std::to_string(subjects) + " maps of " + std::to_string(voxels) +
                            " voxels; a run takes at least " + memoryText(least) +
                            " (one slab of the maps and one permutation at a time)");
  }

  if (fixedSlab == 0) {
    std::string error;
    const std::string folder = scratchFolder();
    if (!streamed.slabs.create(streamed.scan, geometry, flat, plan.slabVoxels, folder, error))
      throw RunFailure::output(error);
  }
  const long slabs = (voxels + plan.slabVoxels - 1) / std::max(1L, plan.slabVoxels);
  const long passes = (count + plan.permutationsPerPass - 1) / std::max(1L, plan.permutationsPerPass);
  char text[256];
  std::snprintf(text, sizeof text,
                "the %d maps streamed from a scratch file within --memory %s: %ld slab%s of %ld voxels, %ld pass%s of "
                "up to %ld permutations, %d thread%s",
                subjects, memoryText(memoryBytes).c_str(), slabs, slabs == 1 ? "" : "s", plan.slabVoxels, passes,
                passes == 1 ? "" : "es", plan.permutationsPerPass, threads, threads == 1 ? "" : "s");
  streamed.plan = text;
  try {
    return engine::signFlipMaximaStreamed(
        grid, region, subjects, exhaustive ? engine::SignSampling::kExhaustive : engine::SignSampling::kRandom,
        question.seed, streamed.slabs, first, count, asked, plan, threads, progress);
  } catch (const std::runtime_error &failure) {
    throw RunFailure::run(failure.what());
  }
}

}  // namespace runner
