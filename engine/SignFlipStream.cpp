// The streamed permutation loop. A pass holds, for each of its permutations, the voxels listed so
// far and the largest |t| so far; for each slab it packs the slab's maps as SignFlipMaps does and
// lets the threads take batches of the pass's permutations over the slab's tiles, each batch
// scanning its permutations' t values as signFlipMaxima does and appending to their lists. Once
// every slab has gone by, the lists are labelled. A permutation's lists grow in the region's flat
// order whatever the slab size, so they are the lists signFlipMaxima labels.
#include "SignFlipStream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ListedClusters.h"
#include "Parallel.h"
#include "SignFlipKernels.h"
#include "Tfce.h"

namespace engine {

namespace {

// Permutations a batch sums together (as in SignFlip.cpp; any batch gives the same rows).
constexpr int kBatch = 32;
constexpr int kTfceBatch = 4;
// The exact bound's margin of SignFlip.cpp: far wider than the double rounding of the bound's
// terms, far narrower than the gap between a float and the next.
constexpr double kCandidateMargin = 1.0 - 1e-6;
// A list's first room; it then doubles, never beyond the region's voxels.
constexpr std::size_t kFirstRoom = 256;
// Bytes of a labelling's per-voxel tables at most: union-find over every listed voxel (parent,
// size, mass) and the tails' lists apart; with TFCE, the sweep's tables and its lists.
constexpr double kLabelBytesPerVoxel = 4 + 8 + 8 + 8;
constexpr double kTfceBytesPerVoxel = 200 + 8;

// What a pass keeps of one permutation between slabs.
struct Kept {
  // Listed voxels in flat order: the padded index for the positive tail, its complement (below 0)
  // for the negative one; with cluster mass, their |t|.
  std::vector<std::int32_t> voxels;
  std::vector<float> magnitudes;
  float peak = 0.0f;
  bool overflowed = false;  // listed more voxels than its pass has room for
};

template <typename T>
void pushCapped(std::vector<T> &list, T value, std::size_t most) {
  if (list.size() == list.capacity()) list.reserve(std::min(most, std::max(kFirstRoom, 2 * list.capacity())));
  list.push_back(value);
}

struct ThreadScratch {
  std::vector<double> signs, sums;
  std::vector<std::uint64_t> flips;
  std::vector<float> t;
  std::vector<unsigned char> beyond;
  std::vector<std::int32_t> tail[2];
  std::vector<float> tailMagnitude[2];
  std::vector<std::int32_t> tfceVoxels;
  std::vector<float> tfceValues;
  std::unique_ptr<ListedClusters> clusters;
  std::unique_ptr<TfceSweep> sweep;
};

}  // namespace

double signFlipStreamBytes(long gridVoxels, long regionVoxels, int subjects, const SignFlipStreamPlan &plan,
                           int threads, const NullQuestion &question) {
  const double n = subjects, voxels = regionVoxels;
  const double slab = static_cast<double>(std::min(plan.slabVoxels, std::max(regionVoxels, 1L)));
  const double tiles = std::ceil(slab / 256.0) * 256.0;
  // The slab as read and packed, its sums of squares and totals, its flat indices and region.
  // Two of them: the next is read and packed while the threads take the current one.
  const double slabBytes = 2 * (n * slab * 4 + n * tiles * 4 + 16 * tiles + 8 * slab + 2.0 * gridVoxels);
  // The region's flat and padded indices and which voxels are asked.
  const double tables = voxels * (8 + 4 + 1);
  // A permutation's lists (4 bytes a listed voxel, 8 with cluster mass; at most the pass's room),
  // and with TFCE its t map.
  auto perPermutation = [&](double room) {
    return sizeof(Kept) + std::min(room, voxels) * 4 * (question.clusterMass ? 2 : 1) +
           (question.tfce ? voxels * 4 : 0);
  };
  const double room = plan.listCap > 0 ? static_cast<double>(plan.listCap) : voxels;
  const double whole = static_cast<double>(plan.wholePerPass > 0 ? plan.wholePerPass : plan.permutationsPerPass);
  const double passBytes =
      std::max(static_cast<double>(plan.permutationsPerPass) * perPermutation(room), whole * perPermutation(voxels));
  const int batch = question.tfce ? kTfceBatch : kBatch;
  const double padded = static_cast<double>(gridVoxels) * 1.1 + 1e5;  // the grid grown by a voxel a side, at most
  double perThread = n * 8 * (1 + batch) + batch * 256.0 * 12 + 4 * padded + voxels * kLabelBytesPerVoxel;
  if (question.tfce) perThread += 4 * padded + voxels * kTfceBytesPerVoxel;
  const int used = threads < 1 ? hardwareThreads() : threads;
  return slabBytes + tables + passBytes + used * perThread;
}

NullMaxima signFlipMaximaStreamed(const Grid &grid, const Region &mapsRegion, int subjects, SignSampling sampling,
                                  std::uint64_t seed, SignFlipSlabReader &reader, std::uint64_t first, long count,
                                  const NullQuestion &question, const SignFlipStreamPlan &plan, int threads,
                                  const std::function<void(long)> &progress) {
  for (int axis = 0; axis < 3; axis++)
    if (grid.dims[axis] < 0)
      throw std::invalid_argument("streamed sign flip: extent " + std::to_string(grid.dims[axis]) + " of axis " +
                                  std::to_string(axis) + " is negative");
  for (const Region *region : {&mapsRegion, &question.region})
    if (!region->empty() && static_cast<long>(region->size()) != grid.voxels())
      throw std::invalid_argument("streamed sign flip: a region of " + std::to_string(region->size()) +
                                  " bytes for a grid of " + std::to_string(grid.voxels()) + " voxels");
  if (subjects < 2)
    throw std::invalid_argument("streamed sign flip: " + std::to_string(subjects) + " maps; a t map needs at least 2");
  if (sampling == SignSampling::kExhaustive && subjects > kExhaustiveSubjectsMax)
    throw std::invalid_argument("streamed sign flip: " + std::to_string(subjects) +
                                " maps are too many to enumerate (at most " + std::to_string(kExhaustiveSubjectsMax) +
                                ")");
  if (count < 0)
    throw std::invalid_argument("streamed sign flip: " + std::to_string(count) + " permutations asked for");
  if (!(question.threshold >= 0))
    throw std::invalid_argument("streamed sign flip: threshold " + std::to_string(question.threshold) + " is below 0");
  if (plan.slabVoxels < 1 || plan.permutationsPerPass < 1)
    throw std::invalid_argument("streamed sign flip: a plan of " + std::to_string(plan.slabVoxels) +
                                " voxels a slab and " + std::to_string(plan.permutationsPerPass) +
                                " permutations a pass");
  const std::uint64_t available = sampling == SignSampling::kExhaustive ? std::uint64_t{1} << subjects : UINT64_MAX;
  if (first > available || static_cast<std::uint64_t>(count) > available - first)
    throw std::invalid_argument("streamed sign flip: permutations " + std::to_string(first) + " to " +
                                std::to_string(first + static_cast<std::uint64_t>(count)) + " asked of " +
                                std::to_string(available));
  if (question.tfce) checkTfceOptions(question.tfceOptions);

  const bool tail[2] = {question.tails != Tails::kNegative, question.tails != Tails::kPositive};
  NullMaxima maxima;
  const auto rows = static_cast<std::size_t>(count);
  if (tail[0]) maxima.positive.assign(rows, 0);
  if (tail[1]) maxima.negative.assign(rows, 0);
  maxima.peak.assign(rows, 0.0f);
  if (question.clusterMass) {
    if (tail[0]) maxima.positiveMass.assign(rows, 0.0);
    if (tail[1]) maxima.negativeMass.assign(rows, 0.0);
  }
  if (question.tfce) {
    if (tail[0]) maxima.positiveTfce.assign(rows, 0.0f);
    if (tail[1]) maxima.negativeTfce.assign(rows, 0.0f);
  }
  if (count == 0) return maxima;

  // The maps' voxels in flat order, their padded indices, and those the question asks about.
  std::vector<long> flat;
  for (long v = 0; v < grid.voxels(); v++)
    if (inside(mapsRegion, v)) flat.push_back(v);
  const long voxels = static_cast<long>(flat.size());
  const PaddedGrid padded(grid);
  std::vector<std::int32_t> paddedIndex(flat.size());
  std::vector<char> asked(flat.size(), 1);
  bool allAsked = true;
  for (long j = 0; j < voxels; j++) {
    const long v = flat[static_cast<std::size_t>(j)];
    const int x = static_cast<int>(v % grid.dims[0]);
    const int y = static_cast<int>(v / grid.dims[0] % grid.dims[1]);
    const int z = static_cast<int>(v / grid.dims[0] / grid.dims[1]);
    paddedIndex[static_cast<std::size_t>(j)] = padded.index(x, y, z);
    if (!inside(question.region, v)) {
      asked[static_cast<std::size_t>(j)] = 0;
      allAsked = false;
    }
  }
  const std::size_t most = static_cast<std::size_t>(std::max(voxels, 1L));

  // A pass lists at most `cap` voxels a permutation; one that would list more is left out of
  // its pass and taken again in a pass whose lists may hold every voxel.
  const std::size_t cap = plan.listCap > 0 ? std::min(static_cast<std::size_t>(plan.listCap), most) : most;
  const long perPass = std::min(plan.permutationsPerPass, count);
  const long wholePerPass = std::max(1L, plan.wholePerPass > 0 ? plan.wholePerPass : plan.permutationsPerPass);
  const int wanted = threads < 1 ? hardwareThreads() : threads;
  const long slabVoxels = std::min(plan.slabVoxels, std::max(voxels, 1L));
  const long slabs = (voxels + slabVoxels - 1) / slabVoxels;
  const SignFlipKernels &kernels = signFlipKernels();
  const float threshold = question.threshold;
  std::vector<ThreadScratch> slots(static_cast<std::size_t>(std::max(1, wanted)));
  // Slab s, read and packed.
  auto load = [&](long s) {
    const long j0 = s * slabVoxels;
    const long length = std::min(slabVoxels, voxels - j0);
    std::vector<float> slab(static_cast<std::size_t>(length) * static_cast<std::size_t>(subjects));
    reader.read(j0, length, slab.data());
    Region slabRegion(static_cast<std::size_t>(grid.voxels()), 0);
    for (long j = j0; j < j0 + length; j++) slabRegion[static_cast<std::size_t>(flat[static_cast<std::size_t>(j)])] = 1;
    return std::make_unique<const SignFlipMaps>(grid, slabRegion, slab.data(), subjects, sampling, seed);
  };
  std::future<std::unique_ptr<const SignFlipMaps>> ahead;
  std::vector<Kept> kept;
  std::vector<float> tMaps;  // with TFCE: each permutation's t values at the region's voxels
  long reported = 0, done = 0;
  auto report = [&](long value) {
    if (progress && value > reported) {
      reported = value;
      progress(value);
    }
  };

  // One pass over the slabs for the rows `rows`; the rows whose lists outgrew `room` go to `over`.
  // `followed`: another pass comes next, whose first slab is read while this one ends.
  auto pass = [&](const std::vector<long> &rows, std::size_t room, bool followed, std::vector<long> &over) {
    const long perms = static_cast<long>(rows.size());
    // Batches small enough that a short pass still gives every thread some (a batch's size never
    // changes a row).
    const int batch =
        question.tfce ? kTfceBatch : static_cast<int>(std::clamp<long>((perms + wanted - 1) / wanted, 4, kBatch));
    kept.assign(static_cast<std::size_t>(perms), Kept{});
    if (question.tfce) tMaps.assign(static_cast<std::size_t>(perms) * static_cast<std::size_t>(voxels), 0.0f);
    const long batches = (perms + batch - 1) / batch;
    const int used = static_cast<int>(std::min<long>(wanted, batches));
    if (slabs > 0 && !ahead.valid()) ahead = std::async(std::launch::async, load, 0L);

    for (long s = 0; s < slabs; s++) {
      const long j0 = s * slabVoxels;
      const long length = std::min(slabVoxels, voxels - j0);
      const std::unique_ptr<const SignFlipMaps> held = ahead.get();
      if (s + 1 < slabs || followed) ahead = std::async(std::launch::async, load, (s + 1) % slabs);
      const SignFlipMaps &maps = *held;
      const int tileVoxels = maps.tileVoxels();

      parallelFor(batches, used, [&](long batchIndex, int slot) {
        ThreadScratch &w = slots[static_cast<std::size_t>(slot)];
        if (w.flips.size() < static_cast<std::size_t>(batch) * subjects) {
          w.signs.resize(static_cast<std::size_t>(subjects));
          w.flips.resize(static_cast<std::size_t>(batch) * subjects);
          w.sums.resize(static_cast<std::size_t>(batch) * tileVoxels);
          w.t.resize(static_cast<std::size_t>(batch) * tileVoxels);
          w.beyond.resize(static_cast<std::size_t>(tileVoxels / kScanChunk));
        }
        const long k0 = batchIndex * batch;
        const int inBatch = static_cast<int>(std::min<long>(batch, perms - k0));
        for (int k = 0; k < inBatch; k++) {
          maps.signs(first + static_cast<std::uint64_t>(rows[static_cast<std::size_t>(k0 + k)]), w.signs.data());
          for (int i = 0; i < subjects; i++)
            w.flips[static_cast<std::size_t>(k) * static_cast<std::size_t>(subjects) + static_cast<std::size_t>(i)] =
                w.signs[static_cast<std::size_t>(i)] < 0 ? ~std::uint64_t{0} : 0;
        }
        for (long tileIndex = 0; tileIndex < maps.tiles(); tileIndex++) {
          const long t0 = tileIndex * tileVoxels;  // within the slab
          const long valid = std::min<long>(tileVoxels, length - t0);
          kernels.signedSums(maps.tile(tileIndex), tileVoxels, subjects, w.flips.data(), maps.totals(tileIndex),
                             inBatch, w.sums.data());
          for (int k = 0; k < inBatch; k++) {
            Kept &mine = kept[static_cast<std::size_t>(k0 + k)];
            if (mine.overflowed) continue;
            float *t = w.t.data() + static_cast<long>(k) * tileVoxels;
            const double *sums = w.sums.data() + static_cast<long>(k) * tileVoxels;
            float peak = mine.peak;
            auto list = [&](long from, long to) {
              for (long v = from; v < to && !mine.overflowed; v++) {
                const std::size_t j = static_cast<std::size_t>(j0 + t0 + v);
                if (!allAsked && !asked[j]) continue;
                const float value = t[v];
                const float magnitude = std::fabs(value);
                if (magnitude > peak) peak = magnitude;
                std::int32_t entry = 0;
                if (value > threshold) {
                  if (!tail[0]) continue;
                  entry = paddedIndex[j];
                } else if (value < -threshold && tail[1]) {
                  entry = ~paddedIndex[j];
                } else {
                  continue;
                }
                if (mine.voxels.size() == room) {
                  // Beyond its pass's room: this row is made again in a pass of its own kind.
                  mine.overflowed = true;
                  mine.voxels = std::vector<std::int32_t>();
                  mine.magnitudes = std::vector<float>();
                  break;
                }
                pushCapped(mine.voxels, entry, room);
                if (question.clusterMass) pushCapped(mine.magnitudes, magnitude, room);
              }
            };
            if (question.tfce || !allAsked) {
              kernels.tValues(sums, maps.nq(tileIndex), tileVoxels, maps.rootDf(), t);
              list(0, valid);
              if (question.tfce)
                std::memcpy(tMaps.data() + static_cast<std::size_t>(k0 + k) * static_cast<std::size_t>(voxels) +
                                static_cast<std::size_t>(j0 + t0),
                            t, static_cast<std::size_t>(valid) * sizeof(float));
            } else {
              const double m = std::min(threshold, peak);
              kernels.candidates(sums, maps.nq(tileIndex), tileVoxels, subjects - 1.0, m * m * kCandidateMargin,
                                 w.beyond.data());
              for (int c = 0; c < tileVoxels / kScanChunk; c++) {
                if (!w.beyond[static_cast<std::size_t>(c)]) continue;
                const long from = static_cast<long>(c) * kScanChunk;
                kernels.tValues(sums + from, maps.nq(tileIndex) + from, kScanChunk, maps.rootDf(), t + from);
                list(from, std::min<long>(valid, from + kScanChunk));
              }
            }
            mine.peak = peak;
          }
        }
      });
      report(std::min(count - 1, done + perms * (s + 1) / (slabs + 1)));
    }

    // Every slab has gone by: each permutation's lists are whole.
    for (long k = 0; k < perms; k++)
      if (kept[static_cast<std::size_t>(k)].overflowed) over.push_back(rows[static_cast<std::size_t>(k)]);
    parallelFor(perms, used, [&](long k, int slot) {
      Kept &mine = kept[static_cast<std::size_t>(k)];
      if (mine.overflowed) return;
      ThreadScratch &w = slots[static_cast<std::size_t>(slot)];
      if (!w.clusters) w.clusters = std::make_unique<ListedClusters>(grid, question.connectivity);
      if (question.tfce && !w.sweep)
        w.sweep = std::make_unique<TfceSweep>(grid, question.connectivity, question.tfceOptions);
      for (int side = 0; side < 2; side++) {
        w.tail[side].clear();
        w.tailMagnitude[side].clear();
      }
      for (std::size_t e = 0; e < mine.voxels.size(); e++) {
        const std::int32_t entry = mine.voxels[e];
        const int side = entry < 0 ? 1 : 0;
        w.tail[side].push_back(entry < 0 ? ~entry : entry);
        if (question.clusterMass) w.tailMagnitude[side].push_back(mine.magnitudes[e]);
      }
      mine.voxels = std::vector<std::int32_t>();
      mine.magnitudes = std::vector<float>();
      const auto row = static_cast<std::size_t>(rows[static_cast<std::size_t>(k)]);
      maxima.peak[row] = mine.peak;
      for (int side = 0; side < 2; side++) {
        if (!tail[side]) continue;
        double mass = 0;
        const long size = w.clusters->largest(w.tail[side].data(), static_cast<long>(w.tail[side].size()),
                                              question.clusterMass ? w.tailMagnitude[side].data() : nullptr, threshold,
                                              question.clusterMass ? &mass : nullptr);
        (side == 0 ? maxima.positive : maxima.negative)[row] = size;
        if (question.clusterMass) (side == 0 ? maxima.positiveMass : maxima.negativeMass)[row] = mass;
        if (question.tfce) {
          const float *t = tMaps.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(voxels);
          w.tfceVoxels.clear();
          w.tfceValues.clear();
          for (long j = 0; j < voxels; j++) {
            const float value = side == 0 ? t[j] : -t[j];
            if (value > 0 && (allAsked || asked[static_cast<std::size_t>(j)])) {
              w.tfceVoxels.push_back(paddedIndex[static_cast<std::size_t>(j)]);
              w.tfceValues.push_back(value);
            }
          }
          (side == 0 ? maxima.positiveTfce : maxima.negativeTfce)[row] =
              w.sweep->run(w.tfceVoxels.data(), w.tfceValues.data(), static_cast<long>(w.tfceVoxels.size()));
        }
      }
    });
    done += perms - static_cast<long>(over.size());
    report(std::min(count - 1, done));
  };

  std::vector<long> passRows, over, again;
  for (long row0 = 0; row0 < count; row0 += perPass) {
    passRows.clear();
    for (long r = row0; r < std::min(count, row0 + perPass); r++) passRows.push_back(r);
    pass(passRows, cap, row0 + perPass < count, over);
  }
  // The rows whose lists outgrew their pass, taken again with room for every voxel.
  for (std::size_t k = 0; k < over.size(); k += static_cast<std::size_t>(wholePerPass)) {
    passRows.assign(
        over.begin() + static_cast<long>(k),
        over.begin() + static_cast<long>(std::min(over.size(), k + static_cast<std::size_t>(wholePerPass))));
    pass(passRows, most, k + static_cast<std::size_t>(wholePerPass) < over.size(), again);
  }
  report(count);
  return maxima;
}

}  // namespace engine
