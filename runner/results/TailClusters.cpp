/*
 * Finds the clusters of a map beyond a threshold, for one sign or both, and ranks them in one
 * report. The negative side is searched by negating the map, so both signs go through the same
 * search for high values. Each sign yields its own labels and rows; the rows are then merged,
 * sorted and numbered, and the per-sign labels are translated into those numbers. Sub-peaks are a
 * later step that reads the finished labels and numbers, so it must follow the cluster search and
 * use the same map.
 */
#include "TailClusters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Clusters.h"

namespace runner {
namespace {

// Running sums for one cluster, filled in a single pass over the voxels; peakIndex -1 means no
// voxel has been seen yet.
struct Tally {
  int size = 0;
  float peak = 0;  // of the signed values: the magnitude
  int peakIndex = -1;
  double weight = 0, weighted[3] = {0, 0, 0};
};

// The clusters of one sign: labels of `signed` values (the map times the sign, NaN outside the
// mask), described in rows that still carry labelClusters' labels.
void addSign(const MapImage &map, const std::vector<float> &signedValues, int sign, float threshold, int minClusterSize,
             const ClusterPartition &partition, std::vector<int> &labels, std::vector<ClusterRow> &rows,
             int &clusterCount) {
  int count = 0;
  if (partition.components) {
    engine::Grid grid;
    for (int a = 0; a < 3; a++) grid.dims[a] = map.dims[a];
    engine::Connectivity connectivity = engine::Connectivity::kCorners;
    engine::connectivityOf(partition.neighbours, connectivity);
    // The sign is positive for both tails because the values were already multiplied by it, and
    // the mask is already in them as NaN.
    engine::Components components = engine::labelComponents(signedValues.data(), grid, engine::Region{}, threshold,
                                                            engine::Sign::kPositive, connectivity);
    labels = std::move(components.labels);
    count = static_cast<int>(components.sizes.size());
  } else {
    labels = labelClusters(signedValues.data(), map.dims, threshold, count);
  }
  // Added before the size filter, so the total includes clusters too small to get a row.
  clusterCount += count;
  // One extra slot lets labels 1 to count index directly; slot 0, the background, stays unused.
  std::vector<Tally> tally(static_cast<std::size_t>(count) + 1);
  const int nx = map.dims[0], ny = map.dims[1];
  for (std::size_t i = 0; i < labels.size(); i++) {
    const int label = labels[i];
    if (label == 0) continue;
    Tally &t = tally[static_cast<std::size_t>(label)];
    const float v = signedValues[i];
    // x runs fastest: with nx 4 and ny 3, index 17 is x 1, y 1, z 1.
    const int x = static_cast<int>(i % nx), y = static_cast<int>((i / nx) % ny), z = static_cast<int>(i / nx / ny);
    t.size++;
    // The strict comparison keeps the first voxel in flat order when several share the peak value.
    if (t.peakIndex < 0 || v > t.peak) {
      t.peak = v;
      t.peakIndex = static_cast<int>(i);
    }
    t.weight += v;
    t.weighted[0] += static_cast<double>(v) * x;
    t.weighted[1] += static_cast<double>(v) * y;
    t.weighted[2] += static_cast<double>(v) * z;
  }
  const double voxelVolume = map.voxelMm[0] * map.voxelMm[1] * map.voxelMm[2];
  for (int label = 1; label <= count; label++) {
    const Tally &t = tally[static_cast<std::size_t>(label)];
    // The voxels of a skipped cluster keep their label here; findClusters clears them later
    // because no number is assigned to it.
    if (t.size < minClusterSize) continue;
    ClusterRow row;
    row.label = label;
    row.sign = sign;
    row.size = t.size;
    row.volumeMm3 = t.size * voxelVolume;
    // Back to the map's own sign: a negative cluster tallied at 4.2 reports -4.2.
    row.peak = sign > 0 ? t.peak : -t.peak;
    row.peakVoxel[0] = t.peakIndex % nx;
    row.peakVoxel[1] = (t.peakIndex / nx) % ny;
    row.peakVoxel[2] = t.peakIndex / nx / ny;
    const double peak[3] = {double(row.peakVoxel[0]), double(row.peakVoxel[1]), double(row.peakVoxel[2])};
    voxelToScanner(map.voxelToMm, peak, row.peakMm);
    // The centre is weighted by value: 2 at x 5 and 4 at x 8 give (10 + 32) / 6 = 7.
    for (int a = 0; a < 3; a++) row.centreVoxel[a] = t.weighted[a] / t.weight;
    voxelToScanner(map.voxelToMm, row.centreVoxel, row.centreMm);
    rows.push_back(row);
  }
}

double distanceMm(const double a[3], const double b[3]) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

// With the listing size equal to the minimum, every row returned survives.
ClusterSet findClusters(const MapImage &map, float threshold, int minClusterSize,
                        const std::vector<unsigned char> &mask, Tail tail, const ClusterPartition &partition) {
  return findClusters(map, threshold, minClusterSize, minClusterSize, mask, tail, partition);
}

// Clusters from listFrom up to the minimum get a row and a number but leave no mark in the maps.
// An empty mask admits every voxel; otherwise it needs one entry per voxel.
ClusterSet findClusters(const MapImage &map, float threshold, int minClusterSize, int listFrom,
                        const std::vector<unsigned char> &mask, Tail tail, const ClusterPartition &partition) {
  const std::size_t count = map.values.size();
  ClusterSet result;
  std::vector<ClusterRow> rows;
  std::vector<int> labelsOf[2];  // positive, negative
  for (int s = 0; s < 2; s++) {
    const int sign = s == 0 ? 1 : -1;
    // A skipped sign leaves its label vector empty, which the loops below test for.
    if ((sign > 0 && tail == Tail::Negative) || (sign < 0 && tail == Tail::Positive)) continue;
    std::vector<float> signedValues(count);
    // NaN fails every ordered comparison, so a masked voxel cannot pass a threshold test.
    for (std::size_t i = 0; i < count; i++)
      signedValues[i] = !mask.empty() && mask[i] == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                      : (sign > 0 ? map.values[i] : -map.values[i]);
    // Taking the smaller size keeps a large listFrom from dropping surviving clusters.
    addSign(map, signedValues, sign, threshold, std::min(listFrom, minClusterSize), partition, labelsOf[s], rows,
            result.clusterCount);
  }
  // Full ties keep the order of insertion, positive clusters before negative ones, so numbering is
  // repeatable.
  std::stable_sort(rows.begin(), rows.end(), [](const ClusterRow &a, const ClusterRow &b) {
    if (a.size != b.size) return a.size > b.size;
    return std::fabs(a.peak) > std::fabs(b.peak);
  });

  // Report numbers per sign and label, then the label map and the surviving values.
  std::vector<int> numberOf[2];
  // There cannot be more labels than voxels, so count + 1 slots cover any label; 0 means no
  // surviving number.
  for (int s = 0; s < 2; s++)
    if (!labelsOf[s].empty()) numberOf[s].assign(count + 1, 0);
  // Sorting by size puts survivors first, so their numbers have no gaps: sizes 80, 45 and 25 with
  // a minimum of 40 give survivors 1 and 2, while 3 is merely listed.
  for (std::size_t r = 0; r < rows.size(); r++) {
    rows[r].number = static_cast<int>(r) + 1;
    rows[r].survives = rows[r].size >= minClusterSize;
    if (rows[r].survives) numberOf[rows[r].sign > 0 ? 0 : 1][static_cast<std::size_t>(rows[r].label)] = rows[r].number;
  }
  result.values.assign(count, 0.0f);
  result.labels.assign(count, 0);
  for (int s = 0; s < 2; s++) {
    if (labelsOf[s].empty()) continue;
    for (std::size_t i = 0; i < count; i++) {
      const int label = labelsOf[s][i];
      if (label == 0) continue;
      const int number = numberOf[s][static_cast<std::size_t>(label)];
      if (number == 0) continue;
      result.labels[i] = number;
      // Values come from the map itself, so negative clusters keep their negative values.
      result.values[i] = map.values[i];
    }
  }
  result.rows = std::move(rows);
  return result;
}

// Collects each cluster's local maxima, then picks from them strongest first. Row numbers must run
// from 1 to the row count, as findClusters assigns them. A listed cluster that did not survive has
// no labelled voxels and so gets no sub-peaks.
void findSubPeaks(const MapImage &map, double minDistanceMm, int most, ClusterSet &clusters) {
  const int nx = map.dims[0], ny = map.dims[1], nz = map.dims[2];
  std::vector<std::vector<int>> candidates(clusters.rows.size() + 1);
  std::vector<int> signOf(clusters.rows.size() + 1, 1);
  for (const ClusterRow &row : clusters.rows) signOf[static_cast<std::size_t>(row.number)] = row.sign;
  // Flipping by the cluster's sign lets the deepest points of a negative cluster count as maxima.
  auto magnitude = [&](int i, int number) { return signOf[static_cast<std::size_t>(number)] * map.values[i]; };

  for (int z = 0; z < nz; z++)
    for (int y = 0; y < ny; y++)
      for (int x = 0; x < nx; x++) {
        const int i = x + nx * (y + ny * z);
        const int number = clusters.labels[static_cast<std::size_t>(i)];
        if (number == 0) continue;
        const float here = magnitude(i, number);
        bool isMaximum = true;
        for (int dz = -1; dz <= 1 && isMaximum; dz++)
          for (int dy = -1; dy <= 1 && isMaximum; dy++)
            for (int dx = -1; dx <= 1 && isMaximum; dx++) {
              const int px = x + dx, py = y + dy, pz = z + dz;
              if ((dx == 0 && dy == 0 && dz == 0) || px < 0 || py < 0 || pz < 0 || px >= nx || py >= ny || pz >= nz)
                continue;
              const int k = px + nx * (py + ny * pz);
              // Neighbours outside this cluster are ignored, so a voxel is compared with up to 26
              // of its own cluster.
              if (clusters.labels[static_cast<std::size_t>(k)] != number) continue;
              const float there = magnitude(k, number);
              // A plateau keeps its first voxel in flat order only.
              if (there > here || (there == here && k < i)) isMaximum = false;
            }
        if (isMaximum) candidates[static_cast<std::size_t>(number)].push_back(i);
      }

  for (ClusterRow &row : clusters.rows) {
    row.subPeaks.clear();
    std::vector<int> &list = candidates[static_cast<std::size_t>(row.number)];
    std::stable_sort(list.begin(), list.end(),
                     [&](int a, int b) { return magnitude(a, row.number) > magnitude(b, row.number); });
    // The size is capped at `most`, so the vector does not reallocate and leave those pointers
    // dangling; a negative `most` counts as 0.
    row.subPeaks.reserve(static_cast<std::size_t>(std::max(most, 0)));  // `taken` points into it
    // Starting with the main peak makes sub-peaks keep their distance from it too.
    std::vector<const double *> taken = {row.peakMm};
    const int peakIndex = row.peakVoxel[0] + nx * (row.peakVoxel[1] + ny * row.peakVoxel[2]);
    for (int i : list) {
      if (static_cast<int>(row.subPeaks.size()) >= most) break;
      // The distance test alone would let the main peak through again when the minimum distance is
      // 0.
      if (i == peakIndex) continue;
      ClusterPeak peak;
      peak.value = map.values[static_cast<std::size_t>(i)];
      peak.voxel[0] = i % nx;
      peak.voxel[1] = (i / nx) % ny;
      peak.voxel[2] = i / nx / ny;
      const double voxel[3] = {double(peak.voxel[0]), double(peak.voxel[1]), double(peak.voxel[2])};
      voxelToScanner(map.voxelToMm, voxel, peak.mm);
      // With an 8 mm minimum, the main peak at 0 and candidates at 6, 12 and 16 mm along a line,
      // strongest first, 6 is dropped, 12 kept and 16 dropped for being 4 mm from 12. Exactly 8 mm
      // would pass.
      bool farEnough = true;
      for (const double *other : taken)
        if (distanceMm(peak.mm, other) < minDistanceMm) farEnough = false;
      if (!farEnough) continue;
      row.subPeaks.push_back(peak);
      taken.push_back(row.subPeaks.back().mm);
    }
  }
}

}  // namespace runner
