// The permutation loop. Threads take batches of permutations; a batch passes once over the packed
// maps, tile by tile: the signed sums of all its permutations for the tile (a small matrix
// product that reuses each loaded tile for every permutation of the batch), their t values, and
// a scan that keeps the largest |t| and lists the voxels beyond the threshold per tail. The lists,
// short at the usual thresholds, are then labelled on their own. With TFCE the batch also keeps
// each permutation's t values and sweeps them. Every permutation's rows come from its own signs
// and the same arithmetic whatever batch, thread or instruction set computes it.
#include "SignFlip.h"

#include <Random123/philox.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "ListedClusters.h"
#include "Parallel.h"
#include "SignFlipKernels.h"
#include "Tfce.h"

namespace engine {

namespace {

constexpr int kSubjectsPerBlock = 128;  // one Philox4x32 block: 4 words of 32 signs
// Permutations per pass over the maps: enough that the maps' traffic is a small part of a
// permutation's time, few enough that the batch's sums of one tile stay in the second-level cache.
constexpr int kBatch = 32;
// With TFCE a batch keeps every permutation's t map (4 bytes a region voxel each).
constexpr int kTfceBatch = 4;
// The voxels whose sums a batch keeps at once: the sums and t values of a batch's tile stay in the
// second-level cache between the kernels that write and read them.
constexpr int kTileVoxels = 256;
// 1 - 1e-6: far wider than the double rounding of the bound's terms, far narrower than the gap
// between a float and the next.
constexpr double kCandidateMargin = 1.0 - 1e-6;

r123::Philox4x32::ctr_type signBlock(std::uint64_t seed, std::uint64_t permutation, int block) {
  const r123::Philox4x32::ctr_type counter = {{static_cast<std::uint32_t>(permutation),
                                               static_cast<std::uint32_t>(permutation >> 32),
                                               static_cast<std::uint32_t>(block), kSignFlipTag}};
  const r123::Philox4x32::key_type key = {{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)}};
  return r123::Philox4x32()(counter, key);
}

// What one thread keeps from batch to batch.
struct BatchScratch {
  std::vector<double> signs, sums;
  std::vector<std::uint64_t> flips;
  std::vector<float> t;
  std::vector<unsigned char> beyond;           // per chunk of a tile: whether any |t| exceeds the threshold
  std::vector<std::int32_t> above[2][kBatch];  // padded indices beyond the threshold, per tail
  std::vector<float> aboveMagnitude[2][kBatch];
  float peak[kBatch];
  std::vector<float> maps;  // with TFCE: each permutation's t values at the region's voxels
  std::vector<std::int32_t> tfceVoxels;
  std::vector<float> tfceValues;
  std::unique_ptr<ListedClusters> clusters;
  std::unique_ptr<TfceSweep> sweep;
};

}  // namespace

bool signFlipped(SignSampling sampling, std::uint64_t seed, std::uint64_t permutation, int subject) {
  if (subject < 0) throw std::invalid_argument("sign flip: subject " + std::to_string(subject));
  if (sampling == SignSampling::kExhaustive) return subject < 64 && ((permutation >> subject) & 1u) != 0;
  if (permutation == 0) return false;
  const r123::Philox4x32::ctr_type words = signBlock(seed, permutation, subject / kSubjectsPerBlock);
  const int bit = subject % kSubjectsPerBlock;
  return ((words.v[bit / 32] >> (bit % 32)) & 1u) != 0;
}

SignFlipMaps::SignFlipMaps(const Grid &grid, const Region &region, const float maps[], int subjects,
                           SignSampling sampling, std::uint64_t seed)
    : grid_(grid),
      region_(region),
      subjects_(subjects),
      sampling_(sampling),
      seed_(seed),
      tileVoxels_(kTileVoxels),
      tiles_(0),
      rootDf_(0) {
  for (int axis = 0; axis < 3; axis++)
    if (grid.dims[axis] < 0)
      throw std::invalid_argument("sign flip: extent " + std::to_string(grid.dims[axis]) + " of axis " +
                                  std::to_string(axis) + " is negative");
  if (!region.empty() && static_cast<long>(region.size()) != grid.voxels())
    throw std::invalid_argument("sign flip: a region of " + std::to_string(region.size()) + " bytes for a grid of " +
                                std::to_string(grid.voxels()) + " voxels");
  if (subjects < 2)
    throw std::invalid_argument("sign flip: " + std::to_string(subjects) + " maps; a t map needs at least 2");
  if (sampling == SignSampling::kExhaustive && subjects > kExhaustiveSubjectsMax)
    throw std::invalid_argument("sign flip: " + std::to_string(subjects) + " maps are too many to enumerate (at most " +
                                std::to_string(kExhaustiveSubjectsMax) + ")");
  for (long v = 0; v < grid.voxels(); v++)
    if (inside(region, v)) flat_.push_back(v);
  const long voxels = regionVoxels();
  tiles_ = (voxels + tileVoxels_ - 1) / tileVoxels_;
  const long padded = tiles_ * tileVoxels_;
  packed_.assign(static_cast<std::size_t>(padded * subjects), 0.0f);
  nq_.assign(static_cast<std::size_t>(padded), 0.0);
  totals_.assign(static_cast<std::size_t>(padded), 0.0);
  for (int i = 0; i < subjects; i++) {
    const float *row = maps + static_cast<long>(i) * voxels;
    for (long j = 0; j < voxels; j++) {
      const float x = row[j];
      if (!std::isfinite(x))
        throw std::invalid_argument("sign flip: map " + std::to_string(i + 1) + " has the non-finite value " +
                                    std::to_string(x) + " at voxel " +
                                    std::to_string(flat_[static_cast<std::size_t>(j)]));
      const long panel = j / kPanelVoxels, v = j % kPanelVoxels;
      packed_[static_cast<std::size_t>((panel * subjects + i) * kPanelVoxels + v)] = x;
      nq_[static_cast<std::size_t>(j)] += static_cast<double>(x) * x;
      totals_[static_cast<std::size_t>(j)] += x;
    }
  }
  for (long j = 0; j < voxels; j++) nq_[static_cast<std::size_t>(j)] *= subjects;
  rootDf_ = std::sqrt(static_cast<double>(subjects - 1));
}

std::uint64_t SignFlipMaps::permutationsAvailable() const {
  return sampling_ == SignSampling::kExhaustive ? std::uint64_t{1} << subjects_ : UINT64_MAX;
}

void SignFlipMaps::signs(std::uint64_t permutation, double out[]) const {
  if (sampling_ == SignSampling::kExhaustive || permutation == 0) {
    for (int i = 0; i < subjects_; i++) out[i] = signFlipped(sampling_, seed_, permutation, i) ? -1.0 : 1.0;
    return;
  }
  for (int block = 0; block * kSubjectsPerBlock < subjects_; block++) {
    const r123::Philox4x32::ctr_type words = signBlock(seed_, permutation, block);
    const int end = std::min(subjects_, (block + 1) * kSubjectsPerBlock);
    for (int i = block * kSubjectsPerBlock; i < end; i++) {
      const int bit = i % kSubjectsPerBlock;
      out[i] = ((words.v[bit / 32] >> (bit % 32)) & 1u) != 0 ? -1.0 : 1.0;
    }
  }
}

long SignFlipMaps::workFloats() const { return tileVoxels_; }

void SignFlipMaps::make(std::uint64_t index, float work[], float field[]) const {
  float *t = work;
  std::vector<double> signs(static_cast<std::size_t>(subjects_)), sums(static_cast<std::size_t>(tileVoxels_));
  std::vector<std::uint64_t> flips(static_cast<std::size_t>(subjects_));
  std::fill(field, field + grid_.voxels(), 0.0f);
  this->signs(index, signs.data());
  for (int i = 0; i < subjects_; i++)
    flips[static_cast<std::size_t>(i)] = signs[static_cast<std::size_t>(i)] < 0 ? ~std::uint64_t{0} : 0;
  const SignFlipKernels &kernels = signFlipKernels();
  const long voxels = regionVoxels();
  for (long tileIndex = 0; tileIndex < tiles_; tileIndex++) {
    const long first = tileIndex * tileVoxels_;
    const long valid = std::min<long>(tileVoxels_, voxels - first);
    kernels.signedSums(tile(tileIndex), tileVoxels_, subjects_, flips.data(), totals(tileIndex), 1, sums.data());
    kernels.tValues(sums.data(), nq(tileIndex), tileVoxels_, rootDf_, t);
    for (long v = 0; v < valid; v++) field[flat_[static_cast<std::size_t>(first + v)]] = t[v];
  }
}

std::vector<float> SignFlipMaps::tValues(std::uint64_t permutation) const {
  std::vector<float> work(static_cast<std::size_t>(workFloats()));
  std::vector<float> field(static_cast<std::size_t>(grid_.voxels()));
  make(permutation, work.data(), field.data());
  std::vector<float> out(flat_.size());
  for (std::size_t j = 0; j < flat_.size(); j++) out[j] = field[static_cast<std::size_t>(flat_[j])];
  return out;
}

NullMaxima signFlipMaxima(const SignFlipMaps &maps, std::uint64_t first, long count, const NullQuestion &question,
                          int threads, const std::function<void(long)> &progress) {
  const Grid &grid = maps.grid();
  if (count < 0) throw std::invalid_argument("sign flip null: " + std::to_string(count) + " permutations asked for");
  if (!question.region.empty() && static_cast<long>(question.region.size()) != grid.voxels())
    throw std::invalid_argument("sign flip null: a region of " + std::to_string(question.region.size()) +
                                " bytes for a grid of " + std::to_string(grid.voxels()) + " voxels");
  if (!(question.threshold >= 0))
    throw std::invalid_argument("sign flip null: threshold " + std::to_string(question.threshold) + " is below 0");
  const std::uint64_t available = maps.permutationsAvailable();
  if (first > available || static_cast<std::uint64_t>(count) > available - first)
    throw std::invalid_argument("sign flip null: permutations " + std::to_string(first) + " to " +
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

  // The region's voxels as the labelling sees them, and those the question asks about.
  const long voxels = maps.regionVoxels();
  const PaddedGrid padded(grid);
  std::vector<std::int32_t> paddedIndex(static_cast<std::size_t>(voxels));
  std::vector<char> asked(static_cast<std::size_t>(voxels), 1);
  bool allAsked = true;
  for (long j = 0; j < voxels; j++) {
    const long v = maps.flat()[static_cast<std::size_t>(j)];
    const int x = static_cast<int>(v % grid.dims[0]);
    const int y = static_cast<int>(v / grid.dims[0] % grid.dims[1]);
    const int z = static_cast<int>(v / grid.dims[0] / grid.dims[1]);
    paddedIndex[static_cast<std::size_t>(j)] = padded.index(x, y, z);
    if (!inside(question.region, v)) {
      asked[static_cast<std::size_t>(j)] = 0;
      allAsked = false;
    }
  }

  const int subjects = maps.subjects(), tileVoxels = maps.tileVoxels();
  const int batch = question.tfce ? kTfceBatch : kBatch;
  const long batches = (count + batch - 1) / batch;
  int used = threads < 1 ? hardwareThreads() : threads;
  if (used > batches) used = static_cast<int>(batches);
  std::vector<BatchScratch> slots(static_cast<std::size_t>(used));
  const SignFlipKernels &kernels = signFlipKernels();
  const float threshold = question.threshold;
  std::atomic<long> done{0};
  long reported = 0;

  parallelFor(batches, used, [&](long batchIndex, int slot) {
    BatchScratch &s = slots[static_cast<std::size_t>(slot)];
    if (!s.clusters) {
      s.signs.resize(static_cast<std::size_t>(subjects));
      s.flips.resize(static_cast<std::size_t>(batch) * subjects);
      s.sums.resize(static_cast<std::size_t>(batch) * tileVoxels);
      s.t.resize(static_cast<std::size_t>(batch) * tileVoxels);
      s.beyond.resize(static_cast<std::size_t>(tileVoxels / kScanChunk));
      s.clusters = std::make_unique<ListedClusters>(grid, question.connectivity);
      if (question.tfce) {
        s.maps.resize(static_cast<std::size_t>(batch) * static_cast<std::size_t>(voxels));
        s.sweep = std::make_unique<TfceSweep>(grid, question.connectivity, question.tfceOptions);
      }
    }
    const long row0 = batchIndex * batch;
    const int perms = static_cast<int>(std::min<long>(batch, count - row0));
    for (int k = 0; k < perms; k++) {
      maps.signs(first + static_cast<std::uint64_t>(row0 + k), s.signs.data());
      for (int i = 0; i < subjects; i++)
        s.flips[static_cast<std::size_t>(k) * static_cast<std::size_t>(subjects) + static_cast<std::size_t>(i)] =
            s.signs[static_cast<std::size_t>(i)] < 0 ? ~std::uint64_t{0} : 0;
      for (int side = 0; side < 2; side++) {
        s.above[side][k].clear();
        s.aboveMagnitude[side][k].clear();
      }
      s.peak[k] = 0.0f;
    }

    for (long tileIndex = 0; tileIndex < maps.tiles(); tileIndex++) {
      const long j0 = tileIndex * tileVoxels;
      const long valid = std::min<long>(tileVoxels, voxels - j0);
      kernels.signedSums(maps.tile(tileIndex), tileVoxels, subjects, s.flips.data(), maps.totals(tileIndex), perms,
                         s.sums.data());
      for (int k = 0; k < perms; k++) {
        float *t = s.t.data() + static_cast<long>(k) * tileVoxels;
        const double *sums = s.sums.data() + static_cast<long>(k) * tileVoxels;
        float peak = s.peak[k];
        auto list = [&](long from, long to) {
          for (long v = from; v < to; v++) {
            const std::size_t j = static_cast<std::size_t>(j0 + v);
            if (!allAsked && !asked[j]) continue;
            const float value = t[v];
            const float magnitude = std::fabs(value);
            if (magnitude > peak) peak = magnitude;
            if (value > threshold) {
              if (tail[0]) {
                s.above[0][k].push_back(paddedIndex[j]);
                s.aboveMagnitude[0][k].push_back(magnitude);
              }
            } else if (value < -threshold && tail[1]) {
              s.above[1][k].push_back(paddedIndex[j]);
              s.aboveMagnitude[1][k].push_back(magnitude);
            }
          }
        };
        if (question.tfce || !allAsked) {
          // Every t value (TFCE sweeps them all); the tile's padding has sums and nq 0, so t 0.
          kernels.tValues(sums, maps.nq(tileIndex), tileVoxels, maps.rootDf(), t);
          list(0, valid);
          if (question.tfce)
            std::memcpy(s.maps.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(voxels) + j0, t,
                        static_cast<std::size_t>(valid) * sizeof(float));
        } else {
          // Most chunks of a null map hold no voxel beyond the threshold nor above the largest |t|
          // so far: an exact bound on S^2 / (n Q - S^2) finds the others, and only their t values
          // are taken, the same floats a whole map's are.
          const double m = std::min(threshold, peak);
          kernels.candidates(sums, maps.nq(tileIndex), tileVoxels, subjects - 1.0, m * m * kCandidateMargin,
                             s.beyond.data());
          for (int c = 0; c < tileVoxels / kScanChunk; c++) {
            if (!s.beyond[static_cast<std::size_t>(c)]) continue;
            const long from = static_cast<long>(c) * kScanChunk;
            kernels.tValues(sums + from, maps.nq(tileIndex) + from, kScanChunk, maps.rootDf(), t + from);
            list(from, std::min<long>(valid, from + kScanChunk));
          }
        }
        s.peak[k] = peak;
      }
    }

    for (int k = 0; k < perms; k++) {
      const auto row = static_cast<std::size_t>(row0 + k);
      maxima.peak[row] = s.peak[k];
      for (int side = 0; side < 2; side++) {
        if (!tail[side]) continue;
        const std::vector<std::int32_t> &list = s.above[side][k];
        double mass = 0;
        const long size =
            s.clusters->largest(list.data(), static_cast<long>(list.size()), s.aboveMagnitude[side][k].data(),
                                threshold, question.clusterMass ? &mass : nullptr);
        (side == 0 ? maxima.positive : maxima.negative)[row] = size;
        if (question.clusterMass) (side == 0 ? maxima.positiveMass : maxima.negativeMass)[row] = mass;
        if (question.tfce) {
          const float *t = s.maps.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(voxels);
          s.tfceVoxels.clear();
          s.tfceValues.clear();
          for (long j = 0; j < voxels; j++) {
            const float value = side == 0 ? t[j] : -t[j];
            if (value > 0 && (allAsked || asked[static_cast<std::size_t>(j)])) {
              s.tfceVoxels.push_back(paddedIndex[static_cast<std::size_t>(j)]);
              s.tfceValues.push_back(value);
            }
          }
          (side == 0 ? maxima.positiveTfce : maxima.negativeTfce)[row] =
              s.sweep->run(s.tfceVoxels.data(), s.tfceValues.data(), static_cast<long>(s.tfceVoxels.size()));
        }
      }
    }
    const long finished = done.fetch_add(perms, std::memory_order_acq_rel) + perms;
    // Slot 0 is the calling thread.
    if (slot == 0 && progress && finished > reported) {
      reported = finished;
      progress(finished);
    }
  });
  if (progress && reported < count) progress(count);
  return maxima;
}

}  // namespace engine
