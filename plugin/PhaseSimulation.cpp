// The null-field simulation phase: its questions (mask, iterations), the checks of the expected
// false positives, the kernel and the loop's arrays; the iterations themselves run in
// SimulationLoops.cpp: white noise of the map's extent, smoothed to the map's FWHM,
// standardised, optionally masked, thresholded to the expected number of false positives and
// split into clusters, once per iteration; the cluster sizes are tallied for the correction table.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "FastSimulation.h"
#include "NoiseSeed.h"
#include "PluginDialogue.h"
#include "RunPhases.h"
#include "SimulationLoop.h"
#include "SimulationPaths.h"
#include "SmoothingKernel.h"
#include "nrutil.h"

namespace {

using dialogue::kIterationsAdvised;
using dialogue::kIterationsDefault;
using dialogue::kMaskAnswerYes;
constexpr int kIterationsMin = dialogue::kIterationsLowest;
constexpr int kIterationsMax = dialogue::kIterationsHighest;
// More expected false positives than this many times the active voxels make the map useless.
constexpr long long kFalsePositiveFactor = 100;

// The generator state the previous run of the loaded library left behind. The first run after
// loading starts from 1, so it is reproducible; every later run goes on with the stream.
long persistentNoiseSeed = 1;
// Fast-mode runs of this load so far with the seed fastRunsSeed, so that a later unseeded fast run
// goes on with fresh fields instead of repeating them.
unsigned fastRunsOfSeed = 0;
long fastRunsSeed = 0;

// --- Preparation -------------------------------------------------------------------------------

// Asks about the mask and loads it. False when the user wants a mask the host cannot load.
bool takeMask(RunState &s, const HostTable &host, int &searchCount) {
  s.useMask = host.hmYesNoMessageBox(dialogue::kMaskQuestion);
  searchCount = s.voxelCount;
  if (s.useMask != kMaskAnswerYes) return true;
  char maskFileName[kFileNameBufferBytes] = "";
  host.hmGetOpenFileName(dialogue::kMaskCaption, dialogue::kMaskStartFolder, dialogue::kMaskFilter, maskFileName);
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
  s.sizeTally = RangedMatrix<int>(1, s.iterations, 1, kMaxClusterSize);
  s.maxClusterSize = RangedVector<int>(1, s.iterations);
  for (int i = 1; i <= s.iterations; i++) {
    for (int size = 1; size <= kMaxClusterSize; size++) s.sizeTally[i][size] = 0;
    s.maxClusterSize[i] = 0;
  }
  s.clusterSizeOfVoxel = RangedVector<int>(0, s.voxelCount - 1L);
  s.voxelCoords = RangedMatrix<int>(0, s.voxelCount - 1L, 0, 2);
  s.simField = RangedVector<float>(0, s.voxelCount - 1L);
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

}  // namespace

void allocateSimulationArrays(RunState &s) {
  const PaddedExtent e = paddedExtentOf(s);
  s.paddedNoise = RangedTensor<float>(0, e.x - 1L, 0, e.y - 1L, 0, e.z - 1L);
  allocateTallies(s);
  fillVoxelCoords(s);
}

PhaseOutcome runSimulation(RunState &s, const HostTable &host) {
  s.kernel = gaussianKernel(s.fwhm);

  int searchCount = s.voxelCount;
  if (!takeMask(s, host, searchCount)) {
    host.hmLogText(dialogue::kMaskNotValidLine);
    return endRun(true);
  }

  s.iterations =
      host.hmGetIntegerInput(dialogue::kIterationsPrompt, kIterationsDefault, kIterationsMin, kIterationsMax);
  if (s.iterations < kIterationsMin) {
    s.iterations = 0;
    return endRun(true);
  }
  if (s.iterations < kIterationsAdvised) host.hmMessageBox(dialogue::kTooFewIterationsBox);

  allocateSimulationArrays(s);

  s.expectedFalsePositives = expectedFalsePositivesOf(searchCount, s.voxelP);
  logFormatted(host, "Orvalis> Number of theoretical false positive voxels : %i", s.expectedFalsePositives);
  if (s.expectedFalsePositives <= 1) {
    host.hmLogText(dialogue::kTooFewFalsePositivesLine);
    return endRun(true);
  }
  logFormatted(host, "Orvalis> Number of active voxels in the present map : %i", s.activeCount);
  if (s.expectedFalsePositives > kFalsePositiveFactor * s.activeCount) {
    host.hmLogText(dialogue::kTooManyFalsePositivesLine);
    return endRun(true);
  }
  host.hmLogText(" ");
  host.hmLogText(dialogue::kSimulationStartLine);

  // The C library's generator serves the start of the log-linear fit; the noise has its own.
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  // A negative seed makes the generator start afresh from its magnitude.
  long requestedSeed = 0;
  const bool seeded = noiseSeedFromEnvironment(requestedSeed);
  if (simulationModeFromEnvironment() == SimulationMode::kFast) {
    // The fast mode leaves gasdev's stream where it is; a seeded run always starts its own stream
    // afresh, an unseeded one goes on to the next stream of the seed.
    if (seeded) {
      s.noiseSeed = requestedSeed;
      s.noiseStream = 0;
    } else {
      if (persistentNoiseSeed != fastRunsSeed) fastRunsOfSeed = 0;
      fastRunsSeed = persistentNoiseSeed;
      s.noiseSeed = persistentNoiseSeed;
      s.noiseStream = fastRunsOfSeed++;
    }
    const SimulationPathRow &fast = simulationPathRow(SimulationPath::kCounterSeparable);
    fast.loop(s, host, fast, 1, s.iterations);
  } else {
    s.noiseSeed = seeded ? -requestedSeed : persistentNoiseSeed;
    simulateIterations(s, host, 1, s.iterations);
    persistentNoiseSeed = s.noiseSeed;
  }

  releaseSimulationWork(s);
  return goOn();
}
