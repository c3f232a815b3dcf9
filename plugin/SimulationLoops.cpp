// The loops of the null-field simulation and the choice of path. Two paths compute the same bits
// (SimulationPaths.h): the literal loop, and an overlapped one (see "The overlapped loop" below)
// in which the noise is drawn ahead by one producer thread, the only user of the generator
// (gasdev, ran1 and gasdevFill share static state) while the loop runs, and the next iteration's
// field is smoothed in the noise's own flat layout while the calling thread finishes the current
// one. The draws keep the loop's
// order exactly and stop after the last iteration's noise, so the next run goes on with the
// stream where this one ended. Every host call stays on the calling thread.
#include <cmath>
#include <mutex>
#include <utility>

#include "ClusterLabelling.h"
#include "FastSimulation.h"
#include "NoiseRing.h"
#include "PluginDialogue.h"
#include "RunPhases.h"
#include "SimulationLoop.h"
#include "Smoothing.h"
#include "SmoothingDispatch.h"
#include "ThreadPool.h"
#include "ThresholdAdjustment.h"
#include "nrutil.h"
#include "probability.h"
#include "random.h"

namespace {

constexpr int kMaskAnswerYes = 1;
// The simulated fields are thresholded as t values of this many degrees of freedom: in practice
// a normal deviate.
constexpr unsigned long kSimulationDegreesOfFreedom = 1000;

// The settings of SimulationPaths.h.
SimulationPath chosenPath = SimulationPath::kFast;
IterationObserver iterationObserver = nullptr;
void *iterationObserverContext = nullptr;

// --- Steps every loop shares -------------------------------------------------------------------

// Mean and variance of the field, then |field - mean| / sd: both tails against one threshold.
// Returns the variance before standardisation.
float standardiseField(RunState &s) {
  float mean = 0.0f, variance = 0.0f;
  // avevar reads entries 1..n: the same storage seen from index 1.
  avevar(s.simField.get() - 1, static_cast<unsigned long>(s.voxelCount), &mean, &variance);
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

void tallyClusters(RunState &s, int iteration) {
  for (int k = 0; k < s.voxelCount; k++) {
    const int size = s.clusterSizeOfVoxel[k];
    if (size < 1 || size > kMaxClusterSize) continue;
    s.sizeTally[iteration][size] += 1;
    if (size > s.maxClusterSize[iteration]) s.maxClusterSize[iteration] = size;
  }
}

void logIteration(const RunState &s, const HostTable &host, int iteration, float variance, int passing) {
  logFormatted(host, ORVALIS_ITERATION_LINE_FORMAT, iteration, variance, passing, s.maxClusterSize[iteration]);
}

// --- The literal loop --------------------------------------------------------------------------

void clearVolume(RunState &s) {
  for (int x = 0; x < s.dimX; x++)
    for (int y = 0; y < s.dimY; y++)
      for (int z = 0; z < s.dimZ; z++) s.volume[x][y][z] = 0.0f;
}

// The draw order (z outer, x inner over the whole padded field) fixes which deviate lands where.
void drawNoise(float ***noise, PaddedExtent e, long *seed) {
  for (int z = 0; z < e.z; z++)
    for (int y = 0; y < e.y; y++)
      for (int x = 0; x < e.x; x++) noise[x][y][z] = gasdev(seed);
}

void smoothNoise(RunState &s) {
  if (s.fwhm > 0.0f) {
    smoothFieldReference(FieldView{s.volume.get(), s.paddedNoise.get(), s.dimX, s.dimY, s.dimZ}, s.kernel);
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

// Each iteration in turn, its noise drawn right before it is used.
void simulateInTurn(RunState &s, const HostTable &host, const SimulationPathRow &path, int first, int last) {
  const PaddedExtent extent = paddedExtentOf(s);
  for (int i = first; i <= last; i++) {
    clearVolume(s);
    drawNoise(s.paddedNoise.get(), extent, &s.noiseSeed);
    smoothNoise(s);
    flattenField(s);
    finishIteration(s, host, path, i);
  }
}

// --- The overlapped loop -----------------------------------------------------------------------
//
// Three things go on at once. The calling thread finishes iteration i (standardising to the log
// line). A field stage builds the flat field of iteration i + 1 from that iteration's deviates,
// smoothing them where they were drawn: the draw order (x fastest over the padded extent) is the
// flat layout of the smoothing (smoothFlatFieldWith), whose rows along x go straight into the
// spare flat field, sharing the rows among the library's pool. A noise producer (NoiseRing) draws
// the deviates of the iterations after that, in draw order, a few fields ahead: the only user of
// the generator from the loop's start to its end. Every buffer a thread writes is read by nobody
// else until that thread has handed it over: the producer's slots, two flat fields;
// clusterSizeOfVoxel and the tallies belong to the calling thread.

struct FieldBuild {
  const SmoothingKernel *kernel;
  int dimX, dimY, dimZ;
  bool smooth;  // fwhm > 0
  PaddedExtent padded;
  SmoothingOptions options;
  DrawnField noise;    // this iteration's deviates in draw order, their pairs not yet finished
  const float *drawn;  // the same, finished
  float *field;        // its flat field
};

// Pairs finished per slab: enough to keep the logarithms' cost above the hand-over's.
constexpr long kPairsPerSlab = 4096;

int pairSlabs(const DrawnField &noise) {
  return static_cast<int>((noise.pairs.pairs + kPairsPerSlab - 1) / kPairsPerSlab);
}

void finishPairsSlab(void *argument, int slab) {
  const FieldBuild &b = *static_cast<const FieldBuild *>(argument);
  gasdevFinishPairs(b.noise.values, b.noise.radius, b.noise.pairs, slab * kPairsPerSlab, (slab + 1L) * kPairsPerSlab);
}

// At FWHM 0 the field is the noise itself (the padded extent is the map's).
void copyNoise(const FieldBuild &b) {
  const long count = static_cast<long>(b.dimX) * b.dimY * b.dimZ;
  for (long k = 0; k < count; k++) b.field[k] = b.drawn[k];
}

class OverlappedLoop {
 public:
  OverlappedLoop(RunState &s, const SmoothingOptions &options, LibraryThreads &threads)
      : s_(s),
        padded_(paddedExtentOf(s)),
        threads_(threads),
        noise_(padded_.count()),
        spareField_(0, s.voxelCount - 1L) {
    build_ = FieldBuild{&s.kernel, s.dimX, s.dimY, s.dimZ, s.fwhm > 0.0f, padded_, options, {}, nullptr, nullptr};
  }
  // The field stage may still be writing into the spare field.
  ~OverlappedLoop() { threads_.fieldStage.wait(); }
  OverlappedLoop(const OverlappedLoop &) = delete;
  OverlappedLoop &operator=(const OverlappedLoop &) = delete;

  void run(const HostTable &host, const SimulationPathRow &path, int first, int last) {
    noise_.start(last - first + 1, s_.noiseSeed, threads_.noiseStage);
    build_.field = s_.simField.get();
    buildFieldTask(this);
    for (int i = first; i <= last; i++) {
      if (i < last) {
        build_.field = spareField_.get();
        if (!threads_.fieldStage.post(buildFieldTask, this)) buildFieldTask(this);
      }
      finishIteration(s_, host, path, i);
      if (i < last) {
        threads_.fieldStage.wait();
        std::swap(s_.simField, spareField_);
      }
    }
    s_.noiseSeed = noise_.finish();
  }

 private:
  // The next iteration's field: its deviates finished from the drawn pairs, then smoothed; their
  // buffer then goes back to the noise producer.
  static void buildFieldTask(void *self) {
    OverlappedLoop &loop = *static_cast<OverlappedLoop *>(self);
    FieldBuild &b = loop.build_;
    b.noise = loop.noise_.acquire();
    libraryThreadPool().run(finishPairsSlab, &b, pairSlabs(b.noise), b.options.workers);
    b.drawn = b.noise.values;
    if (b.smooth)
      smoothFlatFieldWith(b.options, FlatFieldView{b.field, b.drawn, b.dimX, b.dimY, b.dimZ}, *b.kernel);
    else
      copyNoise(b);
    loop.noise_.release();
  }

  RunState &s_;
  PaddedExtent padded_;
  LibraryThreads &threads_;
  NoiseRing noise_;
  RangedVector<float> spareField_;  // the field being built while the current one is finished
  FieldBuild build_{};
};

// The instruction set and the number of workers (ORVALIS_ISA, ORVALIS_THREADS) as the smoothing
// reads them.
void simulateOverlapped(RunState &s, const HostTable &host, const SimulationPathRow &path, int first, int last) {
  LibraryThreads &threads = libraryThreads();
  std::lock_guard<std::mutex> stages(threads.stageLock);
  OverlappedLoop loop(s, smoothingOptionsFromEnvironment(), threads);
  loop.run(host, path, first, last);
}

// --- The paths ---------------------------------------------------------------------------------

const SimulationPathRow kPathRows[] = {
    {SimulationPath::kFast, adjustThreshold, nclu3D, simulateOverlapped},
    {SimulationPath::kReference, adjustThresholdReference, nclu3DReference, simulateInTurn},
    {SimulationPath::kCounterSeparable, adjustThreshold, nclu3D, simulateCounterSeparable},
};

}  // namespace

const SimulationPathRow &simulationPathRow(SimulationPath path) {
  for (const SimulationPathRow &row : kPathRows)
    if (row.path == path) return row;
  return kPathRows[0];
}

PaddedExtent paddedExtentOf(const RunState &s) {
  const int width = 2 * s.kernel.radius;
  return PaddedExtent{s.dimX + width, s.dimY + width, s.dimZ + width};
}

void finishIteration(RunState &s, const HostTable &host, const SimulationPathRow &path, int iteration) {
  const float variance = standardiseField(s);
  maskField(s);
  int passing = 0;
  const float t0 = p_to_t(s.voxelP, kSimulationDegreesOfFreedom);
  const float threshold = path.threshold(s.simField.get(), s.voxelCount, t0, s.expectedFalsePositives, &passing);
  path.labelling(s.simField.get(), s.voxelCoords.get(), s.voxelCount, threshold, 1, s.clusterSizeOfVoxel.get());
  tallyClusters(s, iteration);
  if (iterationObserver != nullptr)
    iterationObserver(s, IterationView{iteration, variance, threshold, passing}, iterationObserverContext);
  logIteration(s, host, iteration, variance, passing);
}

void setSimulationPath(SimulationPath path) { chosenPath = path; }
SimulationPath simulationPath() { return chosenPath; }

void setIterationObserver(IterationObserver observer, void *context) {
  iterationObserver = observer;
  iterationObserverContext = observer != nullptr ? context : nullptr;
}

void simulateIterations(RunState &s, const HostTable &host, int first, int last) {
  if (first > last) return;
  const SimulationPathRow &path = simulationPathRow(chosenPath);
  path.loop(s, host, path, first, last);
}
