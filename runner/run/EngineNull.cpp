/*
 * Answers a map's cluster-size question by simulation: a source of null fields, mixed or Gaussian,
 * feeds engine::nullMaxima, and the largest clusters it returns become the correction table and
 * the minimum size. The threshold from nullThresholdFor is both what the fields are cut at and
 * what the answer reports.
 */
#include "EngineNull.h"

#include <algorithm>
#include <cmath>

#include <memory>

#include "GaussianNullFields.h"
#include "MixedNullFields.h"
#include "NormalDistribution.h"
#include "NullDistribution.h"

namespace runner {

// The helper takes a two-sided p, so an upper-tail p is doubled first: 0.001 goes in as 0.002, of
// which the symmetric normal leaves 0.001 above the threshold.
double nullThresholdFor(double voxelP, bool twoSided) {
  return normalThresholdForTwoSidedP(twoSided ? voxelP : 2.0 * voxelP);
}

EngineNullAnswer simulateEngineNull(const EngineNullQuestion &question, double maxAlpha,
                                    const std::function<void(long)> &progress) {
  engine::Grid grid;
  for (int a = 0; a < 3; a++) grid.dims[a] = question.dims[a];
  std::unique_ptr<engine::NullFieldSource> source;
  if (question.mixed)
    source = std::make_unique<engine::MixedNullFields>(grid, question.voxelMm, *question.mixed, question.seed);
  else
    source = engine::gaussianSource(engine::GaussianNullFields(grid, question.fwhmVoxels, question.seed));

  EngineNullAnswer answer;
  const bool bothTails = question.tails == engine::Tails::kBoth;
  answer.zThreshold = static_cast<float>(nullThresholdFor(question.voxelP, bothTails));
  engine::NullQuestion asked;
  asked.region.assign(question.region.begin(), question.region.end());
  asked.threshold = answer.zThreshold;
  asked.tails = question.tails;
  asked.connectivity = question.connectivity;
  const engine::NullMaxima maxima = engine::nullMaxima(*source, question.iterations, asked, question.threads, progress);
  // A one-tailed question reads its own sign's maxima alone, matching the one-sided p behind the
  // threshold.
  const std::vector<long> largest = bothTails ? engine::eitherTail(maxima.positive, maxima.negative)
                                    : question.tails == engine::Tails::kPositive ? maxima.positive
                                                                                 : maxima.negative;
  answer.table = engine::correctionTableOf(largest);
  answer.minClusterSize = static_cast<int>(answer.table.minimumSize(maxAlpha));
  for (long s : largest) answer.largestNullCluster = std::max(answer.largestNullCluster, s);
  // Entry k of alphaAtLeast belongs to size k + 1, so entry 0 becomes the row for size 1.
  for (std::size_t k = 0; k < answer.table.alphaAtLeast.size(); k++)
    answer.tableRows.push_back({static_cast<int>(k) + 1, answer.table.alphaAtLeast[k]});
  return answer;
}

}  // namespace runner
