// Smoothness estimation (Forman et al., MRM 1995): compares each map value with its
// neighbourhood and turns the ratio of the two sums of squares into a Gaussian FWHM.
#include <cmath>

#include "PluginDialogue.h"
#include "RunPhases.h"

namespace {

constexpr float kSmallestFwhm = dialogue::kFwhmLowest;
constexpr float kLargestFwhm = dialogue::kFwhmHighest;

// The summed difference d of a voxel to its neighbourhood and the number E of counted positions.
// A position counts when every coordinate lies in 1..extent-1 (index 0 never counts, the voxel's
// own position neither when it lies there). Differences in float, dz outer, dx inner.
struct Neighbourhood {
  float d;
  int e;
};

Neighbourhood neighbourhood(float ***volume, int x, int y, int z, int dimX, int dimY, int dimZ) {
  const float v = volume[x][y][z];
  Neighbourhood n{0.0f, 0};
  for (int dz = -1; dz <= 1; dz++) {
    const int pz = z + dz;
    if (pz < 1 || pz > dimZ - 1) continue;
    for (int dy = -1; dy <= 1; dy++) {
      const int py = y + dy;
      if (py < 1 || py > dimY - 1) continue;
      for (int dx = -1; dx <= 1; dx++) {
        const int px = x + dx;
        if (px < 1 || px > dimX - 1) continue;
        n.d += v - volume[px][py][pz];
        n.e++;
      }
    }
  }
  return n;
}

}  // namespace

SmoothnessEstimate estimateSmoothness(float ***volume, int dimX, int dimY, int dimZ, const HostTable &host) {
  const int voxelCount = dimX * dimY * dimZ;

  double S = 0.0, G = 0.0;
  for (int z = 0; z < dimZ; z++)
    for (int y = 0; y < dimY; y++)
      for (int x = 0; x < dimX; x++) {
        S += static_cast<double>(volume[x][y][z]);
        Neighbourhood n = neighbourhood(volume, x, y, z, dimX, dimY, dimZ);
        if (n.e >= 2) G += static_cast<double>(n.d) / static_cast<double>(n.e - 1);
      }
  const double meanV = S / voxelCount;
  const double meanG = G / voxelCount;

  double A = 0.0, B = 0.0;
  for (int z = 0; z < dimZ; z++)
    for (int y = 0; y < dimY; y++)
      for (int x = 0; x < dimX; x++) {
        const float v = volume[x][y][z];
        B += static_cast<double>(v) * static_cast<double>(v) - meanV;
        Neighbourhood n = neighbourhood(volume, x, y, z, dimX, dimY, dimZ);
        if (n.e >= 2) {
          const float g = n.d / static_cast<float>(n.e - 1);
          A += static_cast<double>(g * g) - meanG;
        }
      }

  const double ratio = A / B;
  const double logTerm = std::log(1.0 - ratio) * 4.0;
  SmoothnessEstimate estimate;
  estimate.measured = static_cast<float>(std::sqrt(-1.0 / logTerm));
  logFormatted(host, ORVALIS_ESTIMATE_LINE_FORMAT, estimate.measured);

  estimate.corrected = estimate.measured;
  if (std::isnan(estimate.measured)) {
    host.hmLogText("Orvalis> Absnormal value for smoothness. Please set this manually...");
    estimate.corrected = kSmallestFwhm;
  } else if (estimate.measured < kSmallestFwhm) {
    host.hmLogText("Orvalis> Estimated FWHM < 1 voxels. FWHM set to 1 ...");
    estimate.corrected = kSmallestFwhm;
  }
  return estimate;
}

PhaseOutcome runSmoothnessEstimate(RunState &s, const HostTable &host) {
  host.hmLogText("Orvalis> Estimating the smoothness of the map...");
  s.fwhmEstimate = estimateSmoothness(s.volume.get(), s.dimX, s.dimY, s.dimZ, host).corrected;
  s.fwhm = host.hmGetFloatInput(dialogue::kFwhmPrompt, s.fwhmEstimate, kSmallestFwhm, kLargestFwhm);
  // A negative answer is the host's way of saying that no value was given.
  if (s.fwhm < 0.0f) return endRun(true);
  return goOn();
}
