// Null-field simulation: Gaussian white noise of the map's extent, smoothed to the map's FWHM,
// standardised, optionally masked, thresholded to the expected number of false positives and
// split into clusters, once per iteration; the cluster sizes are tallied for the correction table.
//
// Two paths compute the same bits (SimulationPaths.h). The fast one smooths, thresholds and labels
// with the fast routines and overlaps the noise: while the calling thread works on iteration i,
// one background thread draws the noise of iteration i + 1 into a second padded buffer. The
// generator (gasdev and ran1, with static state) is then used by that one thread only, and the
// calling thread joins it before the next draw could start, so the draws keep the loop's order
// exactly; nothing is drawn beyond the last iteration, so the next run goes on with the stream
// where this one ended. Every host call stays on the calling thread.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include "ClusterLabelling.h"
#include "RunPhases.h"
#include "SimulationPaths.h"
#include "Smoothing.h"
#include "SmoothingDispatch.h"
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

// The settings of SimulationPaths.h.
SimulationPath chosenPath = SimulationPath::kFast;
long long chosenMinTermsPerWorker = 0;
IterationObserver iterationObserver = nullptr;
void *iterationObserverContext = nullptr;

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

// --- Noise ---------------------------------------------------------------------------------------

struct PaddedExtent {
  int x, y, z;
};

PaddedExtent paddedExtentOf(const RunState &s) {
  const int width = 2 * s.kernelRadius;
  return PaddedExtent{s.dimX + width, s.dimY + width, s.dimZ + width};
}

float ***allocatePaddedNoise(const RunState &s) {
  const PaddedExtent e = paddedExtentOf(s);
  return f3tensor(0, e.x - 1L, 0, e.y - 1L, 0, e.z - 1L);
}

void freePaddedNoise(float ***noise, const RunState &s) {
  const PaddedExtent e = paddedExtentOf(s);
  free_f3tensor(noise, 0, e.x - 1L, 0, e.y - 1L, 0, e.z - 1L);
}

// The draw order (z outer, x inner over the whole padded field) fixes which deviate lands where.
void drawNoise(float ***noise, PaddedExtent e, long *seed) {
  for (int z = 0; z < e.z; z++)
    for (int y = 0; y < e.y; y++)
      for (int x = 0; x < e.x; x++) noise[x][y][z] = gasdev(seed);
}

// The noise of the next iteration, drawn into a spare padded buffer by one background thread.
// Between start and take the generator belongs to that thread: the calling thread draws nothing
// and reads neither the spare buffer nor the seed copy. The spare buffer is released, and a
// running draw joined, when the object goes.
class NoiseAhead {
 public:
  explicit NoiseAhead(RunState &s) : s_(s), extent_(paddedExtentOf(s)), spare_(allocatePaddedNoise(s)) {}
  ~NoiseAhead() {
    wait();
    freePaddedNoise(spare_, s_);
  }
  NoiseAhead(const NoiseAhead &) = delete;
  NoiseAhead &operator=(const NoiseAhead &) = delete;

  // Begins drawing the next iteration's noise from the seed as it stands now.
  void start() {
    seed_ = s_.noiseSeed;
    try {
      worker_ = std::thread(&NoiseAhead::draw, this);
    } catch (const std::system_error &) {
      draw();  // no thread to be had: the same draws, on this thread
    }
  }

  // Waits for the draw, then makes it the current noise and its seed the run's.
  void take() {
    wait();
    s_.noiseSeed = seed_;
    std::swap(s_.paddedNoise, spare_);
  }

 private:
  void draw() { drawNoise(spare_, extent_, &seed_); }
  void wait() {
    if (worker_.joinable()) worker_.join();
  }

  RunState &s_;
  PaddedExtent extent_;
  float ***spare_;
  long seed_ = 0;
  std::thread worker_;
};

// --- One iteration, step by step --------------------------------------------------------------

void clearVolume(RunState &s) {
  for (int x = 0; x < s.dimX; x++)
    for (int y = 0; y < s.dimY; y++)
      for (int z = 0; z < s.dimZ; z++) s.volume[x][y][z] = 0.0f;
}

void smoothNoise(RunState &s, const SmoothingOptions &options) {
  if (s.fwhm > 0.0f) {
    if (chosenPath == SimulationPath::kReference)
      smoothFieldReference(s.volume, s.paddedNoise, s.kernel, s.kernelSum, s.kernelRadius, s.dimX, s.dimY, s.dimZ);
    else
      smoothFieldWith(options, s.volume, s.paddedNoise, s.kernel, s.kernelSum, s.kernelRadius, s.dimX, s.dimY,
                      s.dimZ);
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
  if (chosenPath == SimulationPath::kReference)
    return adjustThresholdReference(s.simField, s.voxelCount, t0, s.expectedFalsePositives, &passing);
  return adjustThreshold(s.simField, s.voxelCount, t0, s.expectedFalsePositives, &passing);
}

void labelClusters(RunState &s, float threshold) {
  if (chosenPath == SimulationPath::kReference)
    nclu3DReference(s.simField, s.voxelCoords, s.voxelCount, threshold, 1, s.clusterSizeOfVoxel);
  else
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

// Steps 3 to 12 of an iteration, on noise already drawn into paddedNoise.
void processIteration(RunState &s, const HostTable &host, int iteration, const SmoothingOptions &options) {
  smoothNoise(s, options);
  flattenField(s);
  const float variance = standardiseField(s);
  maskField(s);
  int passing = 0;
  const float threshold = thresholdField(s, passing);
  labelClusters(s, threshold);
  tallyClusters(s, iteration);
  if (iterationObserver != nullptr)
    iterationObserver(s, IterationView{iteration, variance, threshold, passing}, iterationObserverContext);
  logIteration(s, host, iteration, variance, passing);
}

SmoothingOptions simulationSmoothingOptions() {
  SmoothingOptions options = smoothingOptionsFromEnvironment();
  if (chosenMinTermsPerWorker > 0) options.minTermsPerWorker = chosenMinTermsPerWorker;
  return options;
}

}  // namespace

void setSimulationPath(SimulationPath path) { chosenPath = path; }
SimulationPath simulationPath() { return chosenPath; }
void setSimulationMinTermsPerWorker(long long terms) { chosenMinTermsPerWorker = terms > 0 ? terms : 0; }

void setIterationObserver(IterationObserver observer, void *context) {
  iterationObserver = observer;
  iterationObserverContext = observer != nullptr ? context : nullptr;
}

void allocateSimulationArrays(RunState &s) {
  s.paddedNoise = allocatePaddedNoise(s);
  allocateTallies(s);
  fillVoxelCoords(s);
}

void simulateIterations(RunState &s, const HostTable &host, int first, int last) {
  if (first > last) return;
  const SmoothingOptions options = simulationSmoothingOptions();
  const PaddedExtent extent = paddedExtentOf(s);
  if (chosenPath == SimulationPath::kReference) {
    for (int i = first; i <= last; i++) {
      clearVolume(s);
      drawNoise(s.paddedNoise, extent, &s.noiseSeed);
      processIteration(s, host, i, options);
    }
    return;
  }
  // The first iteration's noise is drawn in turn; each later one is drawn while its predecessor
  // is processed, and taken over once that is done.
  NoiseAhead ahead(s);
  drawNoise(s.paddedNoise, extent, &s.noiseSeed);
  for (int i = first; i <= last; i++) {
    clearVolume(s);
    if (i < last) ahead.start();
    processIteration(s, host, i, options);
    if (i < last) ahead.take();
  }
}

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
  s.paddedNoise = allocatePaddedNoise(s);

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
  simulateIterations(s, host, 1, s.iterations);
  persistentNoiseSeed = s.noiseSeed;

  releaseSimulationWork(s);
  return goOn();
}
