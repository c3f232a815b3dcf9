// Null-field simulation: Gaussian white noise of the map's extent, smoothed to the map's FWHM,
// standardised, optionally masked, thresholded to the expected number of false positives and
// split into clusters, once per iteration; the cluster sizes are tallied for the correction table.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "ClusterLabelling.h"
#include "RunPhases.h"
#include "Smoothing.h"
#include "ThresholdAdjustment.h"
#include "nrutil.h"
#include "probability.h"
#include "random.h"

namespace {

// FWHM of a Gaussian in units of its sigma, 2 sqrt(2 ln 2), as a float constant.
constexpr float kFwhmPerSigma = 2.35482f;
// The kernel reaches this many sigmas from its centre.
constexpr float kKernelSigmas = 5.0f;

constexpr int kMaskAnswerYes = 1;
constexpr int kIterationsDefault = 10;
constexpr int kIterationsMin = 10;
constexpr int kIterationsMax = 10000;
// Below this many iterations the alpha values are too coarse to extrapolate.
constexpr int kIterationsAdvised = 500;
// The simulated fields are thresholded as t values of this many degrees of freedom: in practice
// a normal deviate.
constexpr unsigned long kSimulationDegreesOfFreedom = 1000;
// More expected false positives than this many times the active voxels make the map useless.
constexpr long long kFalsePositiveFactor = 100;

// The generator state the previous run of the loaded library left behind. The first run after
// loading starts from 1, so it is reproducible; every later run goes on with the stream.
long persistentNoiseSeed = 1;

// --- Preparation -------------------------------------------------------------------------------

// Asks about the mask and loads it. False when the user wants a mask the host cannot load.
bool takeMask(RunState &s, const HostTable &host, int &searchCount) {
  s.useMask = host.hmYesNoMessageBox("Do you like to apply a mask to the random 3d images?");
  searchCount = s.voxelCount;
  if (s.useMask != kMaskAnswerYes) return true;
  char maskFileName[kFileNameBufferBytes] = "";
  host.hmGetOpenFileName("Choose a mask file:", "", "*.msk", maskFileName);
  if (host.hmLoadMaskToCurrentVMR(maskFileName) == 0) return false;
  s.mask = host.hmGetMaskOfCurrentVMR();
  // A host that reports a loaded mask but gives no bytes has no usable mask either.
  if (s.mask == nullptr) return false;
  long long byteSum = 0;
  for (int k = 0; k < s.voxelCount; k++) byteSum += s.mask[k];
  // Bytes are 0 and 1 in practice; a sum beyond the int range is held at its top.
  searchCount = byteSum > INT_MAX ? INT_MAX : static_cast<int>(byteSum);
  logFormatted(host, "Orvalis> Number of masked voxels in the VTC : %i", searchCount);
  return true;
}

void allocateTallies(RunState &s) {
  s.sizeTally = imatrix(1, s.iterations, 1, kMaxClusterSize);
  s.maxClusterSize = ivector(1, s.iterations);
  for (int i = 1; i <= s.iterations; i++) {
    for (int size = 1; size <= kMaxClusterSize; size++) s.sizeTally[i][size] = 0;
    s.maxClusterSize[i] = 0;
  }
  s.clusterSizeOfVoxel = ivector(0, s.voxelCount - 1L);
  s.voxelCoords = imatrix(0, s.voxelCount - 1L, 0, 2);
  s.simField = vector(0, s.voxelCount - 1L);
}

// (float) searchCount x voxelP, truncated toward zero. A product that is not a number counts as
// no false positive at all, and one beyond the int range is held at its top.
int expectedFalsePositivesOf(int searchCount, float voxelP) {
  const float product = static_cast<float>(searchCount) * voxelP;
  if (std::isnan(product) || product < 0.0f) return 0;
  if (product >= 2147483648.0f) return INT_MAX;
  return static_cast<int>(product);
}

void fillVoxelCoords(RunState &s) {
  int row = 0;
  for (int z = 0; z < s.dimZ; z++)
    for (int y = 0; y < s.dimY; y++)
      for (int x = 0; x < s.dimX; x++) {
        s.voxelCoords[row][0] = x;
        s.voxelCoords[row][1] = y;
        s.voxelCoords[row][2] = z;
        row++;
      }
}

// --- One iteration, step by step --------------------------------------------------------------

void clearVolume(RunState &s) {
  for (int x = 0; x < s.dimX; x++)
    for (int y = 0; y < s.dimY; y++)
      for (int z = 0; z < s.dimZ; z++) s.volume[x][y][z] = 0.0f;
}

// The draw order (z outer, x inner over the whole padded field) fixes which deviate lands where.
void drawNoise(RunState &s) {
  const int width = 2 * s.kernelRadius;
  for (int z = 0; z < s.dimZ + width; z++)
    for (int y = 0; y < s.dimY + width; y++)
      for (int x = 0; x < s.dimX + width; x++) s.paddedNoise[x][y][z] = gasdev(&s.noiseSeed);
}

void smoothNoise(RunState &s) {
  if (s.fwhm > 0.0f) {
    smoothField(s.volume, s.paddedNoise, s.kernel, s.kernelSum, s.kernelRadius, s.dimX, s.dimY, s.dimZ);
    return;
  }
  for (int z = 0; z < s.dimZ; z++)
    for (int y = 0; y < s.dimY; y++)
      for (int x = 0; x < s.dimX; x++) s.volume[x][y][z] = s.paddedNoise[x][y][z];
}

void flattenField(RunState &s) {
  int k = 0;
  for (int z = 0; z < s.dimZ; z++)
    for (int y = 0; y < s.dimY; y++)
      for (int x = 0; x < s.dimX; x++) s.simField[k++] = s.volume[x][y][z];
}

// Mean and variance of the field, then |field - mean| / sd: both tails against one threshold.
// Returns the variance before standardisation.
float standardiseField(RunState &s) {
  float mean = 0.0f, variance = 0.0f;
  // avevar reads entries 1..n: the same storage seen from index 1.
  avevar(s.simField - 1, static_cast<unsigned long>(s.voxelCount), &mean, &variance);
  const double sd = std::sqrt(static_cast<double>(variance));
  for (int k = 0; k < s.voxelCount; k++) {
    const float centred = s.simField[k] - mean;
    s.simField[k] = std::fabs(static_cast<float>(static_cast<double>(centred) / sd));
  }
  return variance;
}

void maskField(RunState &s) {
  if (s.useMask != kMaskAnswerYes) return;
  for (int k = 0; k < s.voxelCount; k++) s.simField[k] = static_cast<float>(s.mask[k]) * s.simField[k];
}

float thresholdField(const RunState &s, int &passing) {
  const float t0 = p_to_t(s.voxelP, kSimulationDegreesOfFreedom);
  return adjustThreshold(s.simField, s.voxelCount, t0, s.expectedFalsePositives, &passing);
}

void labelClusters(RunState &s, float threshold) {
  nclu3D(s.simField, s.voxelCoords, s.voxelCount, threshold, 1, s.clusterSizeOfVoxel);
}

void tallyClusters(RunState &s, int iteration) {
  for (int k = 0; k < s.voxelCount; k++) {
    const int size = s.clusterSizeOfVoxel[k];
    if (size < 1 || size > kMaxClusterSize) continue;
    s.sizeTally[iteration][size] += 1;
    if (size > s.maxClusterSize[iteration]) s.maxClusterSize[iteration] = size;
  }
}

void logIteration(const RunState &s, const HostTable &host, int iteration, float variance, int passing) {
  logFormatted(host, "Orvalis> Iteration: %i   Variance: %f   Act. Voxels: %i   Max Cluster size: %i", iteration,
               variance, passing, s.maxClusterSize[iteration]);
}

void simulateIteration(RunState &s, const HostTable &host, int iteration) {
  clearVolume(s);
  drawNoise(s);
  smoothNoise(s);
  flattenField(s);
  const float variance = standardiseField(s);
  maskField(s);
  int passing = 0;
  const float threshold = thresholdField(s, passing);
  labelClusters(s, threshold);
  tallyClusters(s, iteration);
  logIteration(s, host, iteration, variance, passing);
}

}  // namespace

void buildKernel(RunState &s) {
  const float sigma = s.fwhm / kFwhmPerSigma;
  const int R = static_cast<int>(kKernelSigmas * sigma);
  s.kernelRadius = R;
  s.kernel = f3tensor(0, 2L * R, 0, 2L * R, 0, 2L * R);
  s.kernelSum = 0.0f;
  const float denominator = sigma * (sigma + sigma);
  for (int i = -R; i <= R; i++)
    for (int j = -R; j <= R; j++)
      for (int k = -R; k <= R; k++) {
        const float w = expf(static_cast<float>(-(i * i + j * j + k * k)) / denominator);
        s.kernel[i + R][j + R][k + R] = w;
        s.kernelSum += w;
      }
}

PhaseOutcome runSimulation(RunState &s, const HostTable &host) {
  buildKernel(s);
  const long width = 2L * s.kernelRadius;
  s.paddedNoise = f3tensor(0, s.dimX + width - 1, 0, s.dimY + width - 1, 0, s.dimZ + width - 1);

  int searchCount = s.voxelCount;
  if (!takeMask(s, host, searchCount)) {
    host.hmLogText("Orvalis> Mask not valid! Exiting plugin...");
    return endRun(true);
  }

  s.iterations = host.hmGetIntegerInput(
      " Enter Number of Iterations for simulation (1000 adviced but try first 10 for correct ouput): ",
      kIterationsDefault, kIterationsMin, kIterationsMax);
  if (s.iterations < kIterationsMin) {
    s.iterations = 0;
    return endRun(true);
  }
  if (s.iterations < kIterationsAdvised)
    host.hmMessageBox("Too few iterations. Alpha extrapolation may not be reliable!");

  allocateTallies(s);

  s.expectedFalsePositives = expectedFalsePositivesOf(searchCount, s.voxelP);
  logFormatted(host, "Orvalis> Number of theoretical false positive voxels : %i", s.expectedFalsePositives);
  if (s.expectedFalsePositives <= 1) {
    host.hmLogText(
        "Orvalis>> Exiting plugin! Incorrect map, mask too small or threshold too high. Please try with a lower "
        "threshold ...");
    return endRun(true);
  }
  logFormatted(host, "Orvalis> Number of active voxels in the present map : %i", s.activeCount);
  if (s.expectedFalsePositives > kFalsePositiveFactor * s.activeCount) {
    host.hmLogText("Orvalis>> Too many false positive voxels. Exiting plugin! Please try with a higher threshold ...");
    return endRun(true);
  }
  host.hmLogText(" ");
  host.hmLogText("Orvalis> Starting Montecarlo simulations...");

  fillVoxelCoords(s);
  // The C library's generator serves the start of the log-linear fit; the noise has its own.
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  s.noiseSeed = persistentNoiseSeed;
  for (int i = 1; i <= s.iterations; i++) simulateIteration(s, host, i);
  persistentNoiseSeed = s.noiseSeed;

  releaseSimulationWork(s);
  return goOn();
}
