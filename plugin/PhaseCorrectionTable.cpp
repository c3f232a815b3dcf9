// Correction table and cluster-size threshold: alpha(s), the fraction of simulated fields whose
// largest cluster has at least s voxels; the smallest size whose alpha the user accepts; and a
// log-linear model of alpha against cluster volume, fitted with the downhill simplex.
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "LogLinearFit.h"
#include "PluginDialogue.h"
#include "RunPhases.h"
#include "simplex.h"
#include "ranged_arrays.h"

namespace {

using dialogue::kTableFileName;

constexpr float kMaxAlphaDefault = dialogue::kAlphaDefault;
constexpr float kMaxAlphaMin = dialogue::kAlphaLowest;
constexpr float kMaxAlphaMax = dialogue::kAlphaHighest;

// The fit: slope and intercept, three vertices.
constexpr int kFitDimensions = 2;
constexpr int kFitVertices = kFitDimensions + 1;
// Fractional tolerance of the simplex on the sum of squares.
constexpr double kFitTolerance = 1e-5;
// Start vertices are rand() / kStartScale, an integer division.
constexpr int kStartScale = 1000;
// Fewer points than this leave the model undetermined.
constexpr int kFewestFitPoints = 3;

// Largest size whose tally, summed over the iterations, is not 0; 0 when there is none. Summed
// in 64 bits: over many iterations of a large map the voxel counts can pass the int range.
int largestTalliedSize(const RunState &s) {
  int largest = 0;
  for (int size = 1; size <= kMaxClusterSize; size++) {
    long long summed = 0;
    for (int i = 1; i <= s.iterations; i++) summed += s.sizeTally[i][size];
    if (summed != 0) largest = size;
  }
  return largest;
}

// Points of the fit: every size from the smallest with alpha below 1 up to the largest, at its
// volume in anatomical voxels. Returns the number of points.
int takeFitPoints(const double logAlpha[], int largestSize, int resolution) {
  int first = 0;
  for (int size = 1; size <= largestSize; size++)
    if (logAlpha[size] != 0.0) {
      first = size;
      break;
    }
  replaceFitPoints(first == 0 ? 0 : largestSize - first + 1);
  // The volume of one map voxel; 64 bits so that no resolution can overflow the product.
  const long long voxelVolume = static_cast<long long>(resolution) * resolution * resolution;
  for (int k = 1; k <= NrOfPoints; k++) {
    const int size = first + k - 1;
    PX[k] = static_cast<double>(size * voxelVolume);
    PY[k] = logAlpha[size];
  }
  return NrOfPoints;
}

}  // namespace

PhaseOutcome runCorrectionTable(RunState &s, const HostTable &host) {
  s.largestSize = largestTalliedSize(s);

  RangedVector<int> maxHistogram(1, kMaxClusterSize);
  for (int size = 1; size <= kMaxClusterSize; size++) maxHistogram[size] = 0;
  for (int i = 1; i <= s.iterations; i++) {
    const int largest = s.maxClusterSize[i];
    if (largest >= 1 && largest <= kMaxClusterSize) maxHistogram[largest] += 1;
  }

  RangedVector<double> logAlpha(1, kMaxClusterSize);
  for (int size = 1; size <= kMaxClusterSize; size++) logAlpha[size] = 0.0;

  host.hmLogText(" ");
  host.hmLogText("Orvalis> Correction table:");

  s.maxAlpha = host.hmGetFloatInput(dialogue::kAlphaPrompt, kMaxAlphaDefault, kMaxAlphaMin, kMaxAlphaMax);
  if (s.maxAlpha < 0.0f) s.maxAlpha = kMaxAlphaDefault;

  std::ofstream table(kTableFileName, std::ios::out | std::ios::trunc);
  table << "Cluster size "
        << " "
        << "Alpha value"
        << "\n";

  s.minClusterSize = s.largestSize;
  int cumulative = 0;
  for (int size = s.largestSize; size >= 1; size--) {
    cumulative += maxHistogram[size];
    const float alpha = static_cast<float>(cumulative) / static_cast<float>(s.iterations);
    logFormatted(host, "Orvalis> Cluster size : %i   Alpha : %f", size, alpha);
    table << size << " " << static_cast<double>(alpha) << "\n";
    if (alpha <= s.maxAlpha) s.minClusterSize = size;
    if (alpha < 1.0f) logAlpha[size] = std::log(static_cast<double>(alpha));
  }
  table.close();
  if (!table) {
    logFormatted(host, "Orvalis> Warning. The correction table could not be written to \"%s\"; it is only in this log.",
                 kTableFileName);
  }
  releaseSizeTally(s);
  maxHistogram.reset();

  takeFitPoints(logAlpha.get(), s.largestSize, s.resolution);
  logAlpha.reset();

  RangedMatrix<double> vertices(1, kFitVertices, 1, kFitDimensions);
  RangedVector<double> values(1, kFitVertices);
  for (int r = 1; r <= kFitVertices; r++) {
    vertices[r][1] = static_cast<double>(std::rand() / kStartScale);
    vertices[r][2] = static_cast<double>(std::rand() / kStartScale);
  }
  for (int r = 1; r <= kFitVertices; r++) values[r] = myFun(vertices[r]);

  host.hmLogText(" ");
  host.hmLogText(" ");
  logFormatted(host, "Orvalis> Minimum cluster size based on the original table (native resolution) : %i",
               s.minClusterSize);

  PhaseOutcome outcome = goOn();
  if (NrOfPoints < kFewestFitPoints) {
    host.hmLogText(dialogue::kTooFewEntriesLine);
    outcome = endRun(true);
  } else {
    int evaluations = 0;
    amoeba(vertices.get(), values.get(), kFitDimensions, kFitTolerance, myFun, &evaluations);
    // The best vertex: ln(alpha) = slope x volume + intercept.
    const double slope = vertices[1][1];
    const double intercept = vertices[1][2];
    const double minVolume = (static_cast<double>(logf(s.maxAlpha)) - intercept) / slope;
    char line[kLineBytes];
    formatMinVolumeLine(line, sizeof line, minVolume);
    host.hmLogText(line);
    host.hmLogText(" ");
    host.hmLogText(" ");
    host.hmLogText(" ");
  }
  return outcome;
}
