/*
 * Builds the null distribution of a map's maxima: for each field index it makes one random field
 * and records the largest cluster size per tail, the peak and, on request, the largest cluster
 * mass and TFCE value. The result arrays are sized before the threads start and each index writes
 * its own entries, so the order in which fields finish does not affect the result. Working memory
 * belongs to a thread's slot and is reused from field to field. A source may list the voxels
 * beyond the threshold itself; otherwise the field is stored and scanned.
 */
#include "NullDistribution.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "GaussianNullFields.h"
#include "ListedClusters.h"
#include "Parallel.h"

namespace engine {

namespace {

// What one thread keeps from field to field.
struct SlotScratch {
  // Both start empty and are sized on a slot's first need, so field takes no memory while the
  // source lists its own voxels.
  std::vector<float> work, field;
  BeyondVoxels beyond;
  ComponentScratch components;
};

class GaussianSource final : public NullFieldSource {
 public:
  explicit GaussianSource(const GaussianNullFields &fields) : fields_(fields) {}
  const Grid &grid() const override { return fields_.grid(); }
  long workFloats() const override { return fields_.workFloats(); }
  void make(std::uint64_t index, float work[], float field[]) const override { fields_.make(index, work, field); }
  // Returning true tells nullMaxima that out is filled and that make need not be called for this
  // index.
  bool makeBeyond(std::uint64_t index, float work[], const BeyondQuestion &question, BeyondVoxels &out) const override {
    fields_.makeBeyond(index, work, question, out);
    return true;
  }

 private:
  // Held by value, so the source does not depend on the lifetime of the object it was built from.
  GaussianNullFields fields_;
};

}  // namespace

NullMaxima nullMaxima(const NullFieldSource &source, long fields, const NullQuestion &question, int threads,
                      const std::function<void(long)> &progress) {
  const Grid &grid = source.grid();
  const long voxels = grid.voxels();
  if (fields < 0) throw std::invalid_argument("null distribution: " + std::to_string(fields) + " fields asked for");
  if (!question.region.empty() && static_cast<long>(question.region.size()) != voxels)
    throw std::invalid_argument("null distribution: a region of " + std::to_string(question.region.size()) +
                                " bytes for a grid of " + std::to_string(voxels) + " voxels");
  const bool positive = question.tails != Tails::kNegative, negative = question.tails != Tails::kPositive;

  NullMaxima maxima;
  const auto count = static_cast<std::size_t>(fields);
  // The arrays of a tail or statistic not asked for stay empty, so every write below repeats the
  // condition used here.
  if (positive) maxima.positive.assign(count, 0);
  if (negative) maxima.negative.assign(count, 0);
  maxima.peak.assign(count, 0.0f);
  if (question.clusterMass) {
    if (positive) maxima.positiveMass.assign(count, 0.0);
    if (negative) maxima.negativeMass.assign(count, 0.0);
  }
  if (question.tfce) {
    checkTfceOptions(question.tfceOptions);
    if (positive) maxima.positiveTfce.assign(count, 0.0f);
    if (negative) maxima.negativeTfce.assign(count, 0.0f);
  }
  // Comes after the checks, so bad options are refused even when no fields are asked for.
  if (fields == 0) return maxima;

  int used = threads < 1 ? hardwareThreads() : threads;
  // No more slots than fields: 8 threads for 3 fields use 3.
  if (used > fields) used = static_cast<int>(fields);
  std::vector<SlotScratch> slots(static_cast<std::size_t>(used));
  std::atomic<long> done{0};
  // A plain long is enough: within the loop only slot 0 touches it, and the last read comes after
  // the loop.
  long reported = 0;
  BeyondQuestion beyond;
  beyond.region = &question.region;
  beyond.threshold = question.threshold;
  beyond.positive = positive;
  beyond.negative = negative;
  // Cluster sizes and the peak need only the voxels beyond the threshold: a source that finds them
  // while it makes a field spares storing the field and reading it again. Mass and TFCE need it.
  const bool wholeField = question.clusterMass || question.tfce;

  parallelFor(fields, used, [&](long index, int slot) {
    SlotScratch &s = slots[static_cast<std::size_t>(slot)];
    // At least one float, so that empty() still means "not yet sized" for a source that needs no
    // work space.
    if (s.work.empty()) s.work.resize(static_cast<std::size_t>(std::max(source.workFloats(), 1L)));
    // The order of the test matters: when the whole field is needed, makeBeyond is not called at
    // all. When makeBeyond succeeds, s.field is not filled, which is why only the mass and TFCE
    // steps read it.
    if (wholeField || !source.makeBeyond(static_cast<std::uint64_t>(index), s.work.data(), beyond, s.beyond)) {
      if (s.field.empty()) s.field.resize(static_cast<std::size_t>(std::max(voxels, 1L)));
      source.make(static_cast<std::uint64_t>(index), s.work.data(), s.field.data());
      listBeyond(s.field.data(), grid, beyond, s.beyond);
    }
    const auto i = static_cast<std::size_t>(index);
    if (positive)
      maxima.positive[i] = largestListedComponent(s.beyond.positive.data(), static_cast<long>(s.beyond.positive.size()),
                                                  grid, question.connectivity, s.components);
    if (negative)
      maxima.negative[i] = largestListedComponent(s.beyond.negative.data(), static_cast<long>(s.beyond.negative.size()),
                                                  grid, question.connectivity, s.components);
    for (const Sign sign : {Sign::kPositive, Sign::kNegative}) {
      if (!(sign == Sign::kPositive ? positive : negative)) continue;
      if (question.clusterMass) {
        const Components components =
            labelComponents(s.field.data(), grid, question.region, question.threshold, sign, question.connectivity);
        // Starting at 0 makes a field without clusters count as mass 0 and keeps its place in the
        // distribution.
        double largest = 0;
        for (const double mass : clusterMasses(s.field.data(), components, question.threshold))
          largest = std::max(largest, mass);
        (sign == Sign::kPositive ? maxima.positiveMass : maxima.negativeMass)[i] = largest;
      }
      if (question.tfce) {
        float largest = 0;
        for (const float value :
             tfceMap(s.field.data(), grid, question.region, sign, question.connectivity, question.tfceOptions))
          largest = std::max(largest, value);
        (sign == Sign::kPositive ? maxima.positiveTfce : maxima.negativeTfce)[i] = largest;
      }
    }
    maxima.peak[i] = s.beyond.peak;
    const long finished = done.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Slot 0 is the calling thread.
    if (slot == 0 && progress && finished > reported) {
      reported = finished;
      progress(finished);
    }
  });
  // Other slots may finish after slot 0's last report: if that said 8 of 10, this call says 10. If
  // 10 was already reported, it is not repeated.
  if (progress && reported < fields) progress(fields);
  return maxima;
}

std::unique_ptr<NullFieldSource> gaussianSource(const GaussianNullFields &fields) {
  return std::make_unique<GaussianSource>(fields);
}

}  // namespace engine
