// Null-field simulation: Gaussian white noise of the map's extent, smoothed to the map's FWHM,
// standardised, optionally masked, thresholded to the expected number of false positives and
// split into clusters, once per iteration; the cluster sizes are tallied for the correction table.
//
// Two paths compute the same bits (SimulationPaths.h): the literal loop, and an overlapped one
// (see "The overlapped loop" below) in which the noise is drawn ahead by one producer thread, the
// only user of the generator (gasdev, ran1 and gasdevFill share static state) while the loop
// runs, and the next iteration's field is built while the calling thread finishes the current
// one. The draws keep the loop's order exactly and stop after the last iteration's noise, so the
// next run goes on with the stream where this one ended. Every host call stays on the calling
// thread.
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "ClusterLabelling.h"
#include "FastSimulation.h"
#include "RunPhases.h"
#include "SimulationPaths.h"
#include "SimulationThreads.h"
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
// Fast-mode runs so far with the seed persistentNoiseSeed holds, so that a later fast run goes on
// with fresh fields instead of repeating them.
std::uint32_t fastRunsOfSeed = 0;
long fastRunsSeed = 1;

// The settings of SimulationPaths.h.
SimulationPath chosenPath = SimulationPath::kFast;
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
  long count() const { return static_cast<long>(x) * y * z; }
};

PaddedExtent paddedExtentOf(const RunState &s) {
  const int width = 2 * s.kernelRadius;
  return PaddedExtent{s.dimX + width, s.dimY + width, s.dimZ + width};
}

float ***allocatePaddedNoise(const RunState &s) {
  const PaddedExtent e = paddedExtentOf(s);
  return f3tensor(0, e.x - 1L, 0, e.y - 1L, 0, e.z - 1L);
}

// The draw order (z outer, x inner over the whole padded field) fixes which deviate lands where.
void drawNoise(float ***noise, PaddedExtent e, long *seed) {
  for (int z = 0; z < e.z; z++)
    for (int y = 0; y < e.y; y++)
      for (int x = 0; x < e.x; x++) noise[x][y][z] = gasdev(seed);
}

// --- One iteration, step by step --------------------------------------------------------------

void clearVolume(RunState &s) {
  for (int x = 0; x < s.dimX; x++)
    for (int y = 0; y < s.dimY; y++)
      for (int z = 0; z < s.dimZ; z++) s.volume[x][y][z] = 0.0f;
}

void smoothNoise(RunState &s) {
  if (s.fwhm > 0.0f) {
    smoothFieldReference(s.volume, s.paddedNoise, s.kernel, s.kernelSum, s.kernelRadius, s.dimX, s.dimY, s.dimZ);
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

// Steps 5 to 12 of an iteration, on its flat field in simField; on the calling thread.
void finishIteration(RunState &s, const HostTable &host, int iteration) {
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

// The literal loop: each iteration in turn, its noise drawn right before it is used.
void simulateInTurn(RunState &s, const HostTable &host, int first, int last) {
  const PaddedExtent extent = paddedExtentOf(s);
  for (int i = first; i <= last; i++) {
    clearVolume(s);
    drawNoise(s.paddedNoise, extent, &s.noiseSeed);
    smoothNoise(s);
    flattenField(s);
    finishIteration(s, host, i);
  }
}

// --- The overlapped loop -----------------------------------------------------------------------
//
// Three things go on at once. The calling thread finishes iteration i (standardising to the log
// line). A field stage builds the flat field of iteration i + 1: it places that iteration's
// deviates into paddedNoise, clears the volume and smooths into it, and flattens it into a spare
// field, sharing each step out in slabs among a pool of workers. A noise producer (NoiseRing)
// draws the deviates of the iterations after that, in draw order, a few fields ahead: the only
// user of the generator from the loop's start to its end. Every buffer a thread writes is read by
// nobody else until that thread has handed it over: the producer's slots, two flat fields;
// paddedNoise and the volume belong to the field stage, clusterSizeOfVoxel and the tallies to the
// calling thread.

// Runs of this many consecutive x are copied together, so that both sides of a transposing copy
// move along whole cache lines.
constexpr int kTileRows = 16;

int tileCount(int extent) { return (extent + kTileRows - 1) / kTileRows; }

struct FieldBuild {
  float ***volume;
  float ***noise;  // paddedNoise
  float ***kernel;
  float kernelSum;
  int kernelRadius;
  int dimX, dimY, dimZ;
  bool smooth;  // fwhm > 0
  PaddedExtent padded;
  SmoothingOptions oneWorker;  // the options of the run, for one slab on one thread
  const float *drawn;          // this iteration's deviates in draw order
  float *field;                // its flat field
};

// Slab (tile, y): deviates of the x tile at row y, all z, from draw order into paddedNoise.
void placeNoiseSlab(void *argument, int slab) {
  const FieldBuild &b = *static_cast<const FieldBuild *>(argument);
  const int tiles = tileCount(b.padded.x);
  const int x0 = (slab % tiles) * kTileRows, y = slab / tiles;
  const int rows = b.padded.x - x0 < kTileRows ? b.padded.x - x0 : kTileRows;
  float *target[kTileRows];
  for (int r = 0; r < rows; r++) target[r] = b.noise[x0 + r][y];
  const long planeSize = static_cast<long>(b.padded.x) * b.padded.y;
  const float *source = b.drawn + x0 + static_cast<long>(b.padded.x) * y;
  for (int z = 0; z < b.padded.z; z++, source += planeSize)
    for (int r = 0; r < rows; r++) target[r][z] = source[r];
}

// Slab x: the volume's plane x cleared and smoothed (or, at FWHM 0, the noise corner copied). The
// smoothing of one plane is the smoothing of a map one voxel thick whose noise starts at x.
void smoothPlaneSlab(void *argument, int x) {
  const FieldBuild &b = *static_cast<const FieldBuild *>(argument);
  for (int y = 0; y < b.dimY; y++)
    for (int z = 0; z < b.dimZ; z++) b.volume[x][y][z] = 0.0f;
  if (b.smooth) {
    smoothFieldWith(b.oneWorker, b.volume + x, b.noise + x, b.kernel, b.kernelSum, b.kernelRadius, 1, b.dimY,
                    b.dimZ);
    return;
  }
  for (int y = 0; y < b.dimY; y++)
    for (int z = 0; z < b.dimZ; z++) b.volume[x][y][z] = b.noise[x][y][z];
}

// Slab (tile, y): the x tile at row y, all z, from the volume into the flat field.
void flattenSlab(void *argument, int slab) {
  const FieldBuild &b = *static_cast<const FieldBuild *>(argument);
  const int tiles = tileCount(b.dimX);
  const int x0 = (slab % tiles) * kTileRows, y = slab / tiles;
  const int rows = b.dimX - x0 < kTileRows ? b.dimX - x0 : kTileRows;
  const float *source[kTileRows];
  for (int r = 0; r < rows; r++) source[r] = b.volume[x0 + r][y];
  const long planeSize = static_cast<long>(b.dimX) * b.dimY;
  float *target = b.field + x0 + static_cast<long>(b.dimX) * y;
  for (int z = 0; z < b.dimZ; z++, target += planeSize)
    for (int r = 0; r < rows; r++) target[r] = source[r][z];
}

class OverlappedLoop {
 public:
  OverlappedLoop(RunState &s, const SmoothingOptions &options)
      : s_(s),
        padded_(paddedExtentOf(s)),
        pool_(options.workers),
        noise_(padded_.count()),
        spareField_(vector(0, s.voxelCount - 1L)) {
    build_ = FieldBuild{s.volume, s.paddedNoise, s.kernel,  s.kernelSum, s.kernelRadius, s.dimX, s.dimY,
                        s.dimZ,   s.fwhm > 0.0f, padded_,   options,     nullptr,         nullptr};
    build_.oneWorker.workers = 1;
  }
  ~OverlappedLoop() {
    fieldStage_.wait();
    free_vector(spareField_, 0, s_.voxelCount - 1L);
  }
  OverlappedLoop(const OverlappedLoop &) = delete;
  OverlappedLoop &operator=(const OverlappedLoop &) = delete;

  void run(const HostTable &host, int first, int last) {
    noise_.start(last - first + 1, s_.noiseSeed);
    build_.field = s_.simField;
    buildFieldTask(this);
    for (int i = first; i <= last; i++) {
      if (i < last) {
        build_.field = spareField_;
        fieldStage_.post(buildFieldTask, this);
      }
      finishIteration(s_, host, i);
      if (i < last) {
        fieldStage_.wait();
        std::swap(s_.simField, spareField_);
      }
    }
    s_.noiseSeed = noise_.finish();
  }

 private:
  // The next iteration's field: its deviates placed (their draw-order buffer then goes back to the
  // noise producer), the volume smoothed, the field flattened.
  static void buildFieldTask(void *self) {
    OverlappedLoop &loop = *static_cast<OverlappedLoop *>(self);
    FieldBuild &b = loop.build_;
    b.drawn = loop.noise_.acquire();
    loop.pool_.run(placeNoiseSlab, &b, tileCount(b.padded.x) * b.padded.y);
    loop.noise_.release();
    loop.pool_.run(smoothPlaneSlab, &b, b.dimX);
    loop.pool_.run(flattenSlab, &b, tileCount(b.dimX) * b.dimY);
  }

  RunState &s_;
  PaddedExtent padded_;
  WorkerPool pool_;
  NoiseRing noise_;
  float *spareField_;
  FieldBuild build_{};
  // Declared last, so that it ends (after a last wait) before anything its task uses.
  BackgroundStage fieldStage_;
};

// The instruction set and the number of workers (ORVALIS_ISA, ORVALIS_THREADS) as the smoothing
// reads them. The pool takes one worker per thread; each plane is smoothed on one thread.
SmoothingOptions simulationSmoothingOptions() { return smoothingOptionsFromEnvironment(); }

}  // namespace

void setSimulationPath(SimulationPath path) { chosenPath = path; }
SimulationPath simulationPath() { return chosenPath; }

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
  if (chosenPath == SimulationPath::kReference) {
    simulateInTurn(s, host, first, last);
    return;
  }
  OverlappedLoop loop(s, simulationSmoothingOptions());
  loop.run(host, first, last);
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
  if (simulationModeFromEnvironment() == SimulationMode::kFast) {
    if (fastRunsSeed != persistentNoiseSeed) fastRunsOfSeed = 0;
    fastRunsSeed = persistentNoiseSeed;
    const FastNoiseStream stream{static_cast<std::uint64_t>(persistentNoiseSeed), fastRunsOfSeed++};
    simulateIterationsFast(s, host, 1, s.iterations, stream, 0);
  } else {
    simulateIterations(s, host, 1, s.iterations);
    persistentNoiseSeed = s.noiseSeed;
  }

  releaseSimulationWork(s);
  return goOn();
}
