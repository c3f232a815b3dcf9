/*
 * Turns a 4D file of subjects' maps into a familywise-corrected answer by flipping signs. The maps
 * are read whole, and a region and a t map are worked out from them; the null's rows of maxima
 * come from the engine, and a correction table, a minimum cluster size and voxel p values are read
 * off those rows. Values lie subject after subject, so voxel v of subject i is at i * voxels + v
 * throughout. Making the rows and answering from them are separate steps, so rows made elsewhere
 * can enter at the second. An empty region or mask means the whole grid.
 */
#include "PermutationNull.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "ResidualSeries.h"
#include "SignFlip.h"

namespace runner {

// The volumes are copied as they arrive, while a flag per voxel remembers any value that is not
// finite; the flagged voxels are cleared in a second pass. After a false return maps may be partly
// filled and must not be used.
bool readGroupMaps(const std::string &path, const MapImage &geometry, GroupMaps &maps, std::string &error) {
  maps = GroupMaps{};
  maps.path = path;
  ResidualSeries series;
  // The subjects' values are all held (a float each a volume and voxel); the judgement counts them
  // against what the process may still allocate, before any is read.
  if (!judgeResidualSeries(path, geometry, 0, series, error, sizeof(float))) return false;
  maps.subjects = series.volumes;
  // The first factor is widened so that the whole product is taken in long, not int.
  maps.voxels = static_cast<long>(geometry.dims[0]) * geometry.dims[1] * geometry.dims[2];
  try {
    // The judgement above is made before this allocation, which can still fail; that becomes a
    // message instead of an exception.
    maps.values.assign(static_cast<std::size_t>(maps.subjects) * static_cast<std::size_t>(maps.voxels), 0.0f);
  } catch (const std::bad_alloc &) {
    error = "'" + path + "': its " + std::to_string(maps.subjects) + " volumes do not fit in this process's memory";
    return false;
  }
  std::vector<unsigned char> bad(static_cast<std::size_t>(maps.voxels), 0);
  const bool read = readResidualVolumes(
      series,
      [&](int volume, const float *values) {
        float *to = maps.values.data() + static_cast<std::size_t>(volume) * static_cast<std::size_t>(maps.voxels);
        for (long v = 0; v < maps.voxels; v++) {
          if (!std::isfinite(values[v])) bad[static_cast<std::size_t>(v)] = 1;
          to[v] = values[v];
        }
      },
      error);
  if (!read) return false;
  // Clearing has to wait for the last volume: a voxel finite in volumes 0 and 1 and NaN in volume
  // 2 has already been stored twice. Each such voxel counts once, however many of its volumes are
  // bad.
  for (long v = 0; v < maps.voxels; v++) {
    if (!bad[static_cast<std::size_t>(v)]) continue;
    maps.nonFiniteVoxels++;
    for (int i = 0; i < maps.subjects; i++)
      maps.values[static_cast<std::size_t>(i) * static_cast<std::size_t>(maps.voxels) + static_cast<std::size_t>(v)] =
          0.0f;
  }
  return true;
}

std::vector<unsigned char> groupRegion(const GroupMaps &maps, const std::vector<unsigned char> &mask) {
  std::vector<unsigned char> region(static_cast<std::size_t>(maps.voxels), 0);
  for (long v = 0; v < maps.voxels; v++) {
    if (!mask.empty() && mask[static_cast<std::size_t>(v)] == 0) continue;
    // The scan stops at the first subject with a value other than 0. Voxels cleared by
    // readGroupMaps are 0 in every subject, so they stay out.
    for (int i = 0; i < maps.subjects && region[static_cast<std::size_t>(v)] == 0; i++)
      if (maps.values[static_cast<std::size_t>(i) * static_cast<std::size_t>(maps.voxels) +
                      static_cast<std::size_t>(v)] != 0.0f)
        region[static_cast<std::size_t>(v)] = 1;
  }
  return region;
}

// One pass over the subjects gathers the sum S and the sum of squares Q. Values 1, 2, 3 give S =
// 6, Q = 14, d = 3 * 14 - 36 = 6 and t = 6 * sqrt(2) / sqrt(6), about 3.46.
std::vector<float> oneSampleT(const GroupMaps &maps, const std::vector<unsigned char> &region) {
  std::vector<float> t(static_cast<std::size_t>(maps.voxels), 0.0f);
  const double n = maps.subjects;
  for (long v = 0; v < maps.voxels; v++) {
    if (!region.empty() && region[static_cast<std::size_t>(v)] == 0) continue;
    double sum = 0, squares = 0;
    for (int i = 0; i < maps.subjects; i++) {
      const double x = maps.values[static_cast<std::size_t>(i) * static_cast<std::size_t>(maps.voxels) +
                                   static_cast<std::size_t>(v)];
      sum += x;
      squares += x * x;
    }
    // The engine's own form: t = S sqrt(n - 1) / sqrt(n Q - S^2), so that the map and the
    // identity permutation agree to the bit where the engine takes S in the same order.
    const double d = n * squares - sum * sum;
    // With one subject d is 0, and rounding can bring it below 0; t then keeps its initial 0 and
    // neither the root nor the division goes wrong.
    if (d > 0) t[static_cast<std::size_t>(v)] = static_cast<float>(sum * std::sqrt(n - 1.0) / std::sqrt(d));
  }
  return t;
}

namespace {

// The observed map's row: its largest cluster of each tail asked and its largest |t| in the region.
void observedRow(const std::vector<float> &map, const PermutationQuestion &question, long &positive, long &negative,
                 float &peak) {
  engine::Grid grid;
  for (int a = 0; a < 3; a++) grid.dims[a] = question.dims[a];
  engine::Region region(question.region.begin(), question.region.end());
  engine::ComponentScratch scratch;
  // A tail that is not asked keeps 0.
  positive = negative = 0;
  if (question.tails != engine::Tails::kNegative)
    positive = engine::largestComponent(map.data(), grid, region, question.threshold, engine::Sign::kPositive,
                                        question.connectivity, scratch);
  if (question.tails != engine::Tails::kPositive)
    negative = engine::largestComponent(map.data(), grid, region, question.threshold, engine::Sign::kNegative,
                                        question.connectivity, scratch);
  // The peak takes both signs whatever tails are asked, as voxelFamilywiseP compares magnitudes.
  peak = 0;
  for (std::size_t v = 0; v < map.size(); v++)
    if (region.empty() || region[v] != 0) peak = std::max(peak, std::fabs(map[v]));
}

}  // namespace

// With 5 subjects and 5000 asked, 2^5 = 32 vectors suffice and the null has 32 rows, if the
// engine's limit admits 5 subjects; with 13, 2^13 = 8192 exceeds 5000 and 5000 rows are drawn. The
// limit is tested first, so the shift is not evaluated for larger groups.
long permutationRowsOf(int subjects, long asked, bool &exhaustive) {
  // Where the sign vectors are no more than asked for, each is taken once: the exact null.
  exhaustive =
      subjects <= engine::kExhaustiveSubjectsMax && (std::uint64_t{1} << subjects) <= static_cast<std::uint64_t>(asked);
  return exhaustive ? static_cast<long>(std::uint64_t{1} << subjects) : asked;
}

// Carries only what is measured in each row; the grid, seed, sampling and thread count reach the
// engine by other arguments.
engine::NullQuestion engineQuestionOf(const PermutationQuestion &question) {
  engine::NullQuestion asked;
  asked.region.assign(question.region.begin(), question.region.end());
  asked.threshold = question.threshold;
  asked.tails = question.tails;
  asked.connectivity = question.connectivity;
  asked.tfce = question.tfce;
  asked.tfceOptions = question.tfceOptions;
  return asked;
}

engine::NullMaxima heldPermutationRows(const GroupMaps &maps, const PermutationQuestion &question, std::uint64_t first,
                                       long count, const std::function<void(long)> &progress) {
  engine::Grid grid;
  for (int a = 0; a < 3; a++) grid.dims[a] = question.dims[a];
  engine::Region region(question.region.begin(), question.region.end());
  // Grid indices of the region's voxels, ascending: column j of packed is voxel flat[j]. For
  // voxels 4, 7 and 9, subject 1's value at voxel 7 goes to 1 * 3 + 1 = 4.
  std::vector<long> flat;
  for (long v = 0; v < maps.voxels; v++)
    if (region.empty() || region[static_cast<std::size_t>(v)] != 0) flat.push_back(v);
  std::vector<float> packed(static_cast<std::size_t>(maps.subjects) * flat.size());
  for (int i = 0; i < maps.subjects; i++)
    for (std::size_t j = 0; j < flat.size(); j++)
      packed[static_cast<std::size_t>(i) * flat.size() + j] =
          maps.values[static_cast<std::size_t>(i) * static_cast<std::size_t>(maps.voxels) +
                      static_cast<std::size_t>(flat[j])];
  // The sampling follows from the size of the whole null, not from count, so that a block of a few
  // rows draws them as the full run does.
  bool exhaustive = false;
  permutationRowsOf(maps.subjects, question.permutations, exhaustive);
  const engine::SignFlipMaps flips(grid, region, packed.data(), maps.subjects,
                                   exhaustive ? engine::SignSampling::kExhaustive : engine::SignSampling::kRandom,
                                   question.seed);
  return engine::signFlipMaxima(flips, first, count, engineQuestionOf(question), question.threads, progress);
}

PermutationAnswer permutationNull(const GroupMaps &maps, const PermutationQuestion &question, double maxAlpha,
                                  const std::function<void(long)> &progress) {
  bool exhaustive = false;
  const long permutations = permutationRowsOf(maps.subjects, question.permutations, exhaustive);
  return permutationAnswerOf(heldPermutationRows(maps, question, 0, permutations, progress), question, maxAlpha,
                             maps.subjects);
}

// The maxima come by value because row 0 is overwritten and the peaks are moved out. The number of
// rows is taken from the peaks, while exhaustive is worked out again from the question and the
// subjects.
PermutationAnswer permutationAnswerOf(engine::NullMaxima maxima, const PermutationQuestion &question, double maxAlpha,
                                      int subjects) {
  engine::Grid grid;
  for (int a = 0; a < 3; a++) grid.dims[a] = question.dims[a];
  engine::Region region(question.region.begin(), question.region.end());
  PermutationAnswer answer;
  permutationRowsOf(subjects, question.permutations, answer.exhaustive);
  answer.permutations = static_cast<long>(maxima.peak.size());
  // Row 0 is the observed map's, thresholded and labelled as the map's clusters are, so that each
  // reported cluster's own size is among the null's rows (the identity flip of the subjects gives
  // the same t values; that of residuals does not).
  if (question.observed != nullptr) {
    long positive = 0, negative = 0;
    float peak = 0;
    observedRow(*question.observed, question, positive, negative, peak);
    if (!maxima.positive.empty()) maxima.positive[0] = positive;
    if (!maxima.negative.empty()) maxima.negative[0] = negative;
    if (!maxima.peak.empty()) maxima.peak[0] = peak;
  }
  // Must follow the replacement of row 0, so that the table counts the observed map's cluster.
  const std::vector<long> largest = question.tails == engine::Tails::kBoth
                                        ? engine::eitherTail(maxima.positive, maxima.negative)
                                    : question.tails == engine::Tails::kPositive ? maxima.positive
                                                                                 : maxima.negative;
  answer.table = engine::correctionTableOf(largest);
  answer.minClusterSize = static_cast<int>(answer.table.minimumSize(maxAlpha));
  for (long s : largest) answer.largestNullCluster = std::max(answer.largestNullCluster, s);
  // Entry k of the table stands for clusters of at least k + 1 voxels.
  for (std::size_t k = 0; k < answer.table.alphaAtLeast.size(); k++)
    answer.tableRows.push_back({static_cast<int>(k) + 1, answer.table.alphaAtLeast[k]});
  answer.peaks = std::move(maxima.peak);
  // Needs question.observed to be set: unlike row 0 above, this branch reads the map without
  // testing the pointer.
  if (question.tfce) {
    // The observed map's enhancement of each tail asked; its largest takes row 0, as the
    // clusters' do.
    answer.tfceMap.assign(static_cast<std::size_t>(grid.voxels()), 0.0f);
    float observedLargest = 0;
    for (engine::Sign sign : {engine::Sign::kPositive, engine::Sign::kNegative}) {
      if ((sign == engine::Sign::kPositive && question.tails == engine::Tails::kNegative) ||
          (sign == engine::Sign::kNegative && question.tails == engine::Tails::kPositive))
        continue;
      const std::vector<float> enhanced =
          engine::tfceMap(question.observed->data(), grid, region, sign, question.connectivity, question.tfceOptions);
      for (std::size_t v = 0; v < enhanced.size(); v++) {
        // Skipping zeros keeps the second tail's pass from wiping what the first one wrote.
        if (enhanced[v] <= 0) continue;
        answer.tfceMap[v] = sign == engine::Sign::kPositive ? enhanced[v] : -enhanced[v];
        observedLargest = std::max(observedLargest, enhanced[v]);
      }
    }
    // Each row keeps the larger of its tails: 12.5 and 9 give 12.5. The bounds tests let a tail
    // without rows drop out.
    answer.tfcePeaks.assign(static_cast<std::size_t>(answer.permutations), 0.0f);
    for (std::size_t k = 0; k < answer.tfcePeaks.size(); k++) {
      if (k < maxima.positiveTfce.size()) answer.tfcePeaks[k] = std::max(answer.tfcePeaks[k], maxima.positiveTfce[k]);
      if (k < maxima.negativeTfce.size()) answer.tfcePeaks[k] = std::max(answer.tfcePeaks[k], maxima.negativeTfce[k]);
    }
    // Assigned, not compared, so the engine's own row 0 has no say.
    if (!answer.tfcePeaks.empty()) answer.tfcePeaks[0] = observedLargest;
  }
  return answer;
}

// Sorts a copy of the peaks, then finds each voxel's count by binary search. With peaks 2, 3, 4, 5
// and |t| = 4, the search stops at index 2, two rows reach it and p = 0.5; a tie counts as
// reaching. When row 0 holds this map's own peak over the same region, p cannot fall below 1 /
// rows.
std::vector<float> voxelFamilywiseP(const std::vector<float> &tMap, const std::vector<unsigned char> &region,
                                    const std::vector<float> &peaks) {
  std::vector<float> sorted(peaks);
  std::sort(sorted.begin(), sorted.end());
  std::vector<float> p(tMap.size(), 1.0f);
  const double rows = static_cast<double>(sorted.size());
  for (std::size_t v = 0; v < tMap.size(); v++) {
    if (!region.empty() && region[v] == 0) continue;
    const float magnitude = std::fabs(tMap[v]);
    // Rows whose peak is at least the voxel's |t|.
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), magnitude);
    const double reaching = static_cast<double>(sorted.end() - first);
    p[v] = rows > 0 ? static_cast<float>(reaching / rows) : 1.0f;
  }
  return p;
}

}  // namespace runner
