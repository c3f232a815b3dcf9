// The loops of the null-field simulation and the choice of path. Two paths compute the same bits
// (SimulationPaths.h): the literal loop, and an overlapped one (see "The overlapped loop" below)
// in which the noise is drawn ahead by one producer thread, the only user of the generator
// (gasdev, ran1 and gasdevFill share static state) while the loop runs, the coming iterations'
// fields are smoothed in the noise's own flat layout, and earlier fields are finished on other
// threads meanwhile. The draws keep the loop's order exactly and stop after the last iteration's
// noise, so the next run goes on with the stream where this one ended. Every host call stays on
// the calling thread.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "CandidateThreshold.h"
#include "ClusterLabelling.h"
#include "FastSimulation.h"
#include "FieldScaling.h"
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
// Returns the variance before standardisation. The scaling as the instruction set allows
// (FieldScaling.h); the literal loop for the baseline.
float standardiseField(float field[], int count, SmoothingIsa isa) {
  float mean = 0.0f, variance = 0.0f;
  // avevar reads entries 1..n: the same storage seen from index 1.
  avevar(field - 1, static_cast<unsigned long>(count), &mean, &variance);
  const double sd = std::sqrt(static_cast<double>(variance));
  scaleField(field, count, mean, sd, isa);
  return variance;
}

void maskField(const RunState &s, float field[]) {
  if (s.useMask != kMaskAnswerYes) return;
  for (int k = 0; k < s.voxelCount; k++) field[k] = static_cast<float>(s.mask[k]) * field[k];
}

// Row `iteration` of the tally and its largest size, from the cluster sizes of count voxels (0
// for a voxel outside every cluster): written here alone.
void tallySizes(RunState &s, const int sizes[], int count, int iteration) {
  for (int k = 0; k < count; k++) {
    const int size = sizes[k];
    if (size < 1 || size > kMaxClusterSize) continue;
    s.sizeTally[iteration][size] += 1;
    if (size > s.maxClusterSize[iteration]) s.maxClusterSize[iteration] = size;
  }
}

// The same from every voxel's size.
void tallyClusters(RunState &s, const int sizes[], int iteration) { tallySizes(s, sizes, s.voxelCount, iteration); }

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
// Several things go on at once. The noise (NoiseRing: a shuffler and a pair stage) draws the
// deviates of the coming iterations in draw order, a few fields ahead: the only user of the
// generator from the loop's start to its end. A field stage builds each iteration's flat field from its deviates,
// smoothing them where they were drawn: the draw order (x fastest over the padded extent) is the flat layout of the
// smoothing (smoothFlatFieldWith), whose rows along x go straight into the field, sharing the rows among the library's
// pool. Finishing lanes (the calling thread and up to kMaxFinishLanes - 1 kept stages) take the built fields in turn,
// iteration k of the run to lane k mod lanes, and do what finishIteration does up to the observer: standardise, mask,
// threshold, label, tally. Each iteration's work stays on one thread in the literal order, so its bits are those of
// finishIteration. The calling thread alone calls the observer and the host, in order of iteration.
//
// The fields in flight live in kFieldSlots slots (iteration k in slot k mod kFieldSlots), each with
// its flat field, its labelling and its results. A slot's field is written by the field stage,
// then read and written by its iteration's lane, then read by the calling thread for the observer
// and the log line, and only then built over; every hand-over goes through the loop's lock.
// Each iteration's tally row is written by its lane alone.

// The noise and the fields of one run, as the field stage uses them.
struct FieldBuild {
  const SmoothingKernel *kernel;
  int dimX, dimY, dimZ;
  bool smooth;  // fwhm > 0
  SmoothingOptions options;
  DrawnField noise;    // this iteration's deviates in draw order, their pairs finished
  DrawnField next;     // the next iteration's, their pairs finished while this one is smoothed
  const float *drawn;  // noise's values
  float *field;        // its flat field
};

// Pairs finished per slab: enough to keep the logarithms' cost above the hand-over's.
constexpr long kPairsPerSlab = 4096;

int pairSlabs(const DrawnField &noise) {
  return static_cast<int>((noise.pairs.pairs + kPairsPerSlab - 1) / kPairsPerSlab);
}

// Slabs of one field's pairs (argument: its DrawnField).
void finishPairsSlab(void *argument, int slab) {
  const DrawnField &noise = *static_cast<const DrawnField *>(argument);
  gasdevFinishPairs(noise.values, noise.radius, noise.pairs, slab * kPairsPerSlab, (slab + 1L) * kPairsPerSlab);
}

// At FWHM 0 the field is the noise itself (the padded extent is the map's).
void copyNoise(const FieldBuild &b) {
  const long count = static_cast<long>(b.dimX) * b.dimY * b.dimZ;
  for (long k = 0; k < count; k++) b.field[k] = b.drawn[k];
}

// A finishing lane for every few smoothing workers: the finishing of one field costs about what
// six workers take to smooth the next.
constexpr int kWorkersPerFinishLane = 6;
constexpr int kFieldSlots = kMaxFinishLanes + 2;

int finishLanesFor(const SmoothingOptions &options) {
  return std::min(kMaxFinishLanes, 1 + std::max(options.workers, 1) / kWorkersPerFinishLane);
}

struct FieldSlot {
  RangedVector<float> field;
  RangedVector<int> sizes;
  IterationView result{};  // what its finishing leaves for the observer and the log line
};

class OverlappedLoop {
 public:
  OverlappedLoop(RunState &s, const SimulationPathRow &path, const SmoothingOptions &options, LibraryThreads &threads,
                 int first, int last)
      : s_(s), threads_(threads), first_(first), count_(last - first + 1), noise_(paddedExtentOf(s).count()) {
    build_ = FieldBuild{&s.kernel, s.dimX, s.dimY, s.dimZ, s.fwhm > 0.0f, options, {}, {}, nullptr, nullptr};
    lanes_ = std::min(finishLanesFor(options), count_);
    slotsUsed_ = std::min(kFieldSlots, count_);
    for (int k = 0; k < slotsUsed_; k++) {
      slots_[k].field = RangedVector<float>(0, s.voxelCount - 1L);
      slots_[k].sizes = RangedVector<int>(0, s.voxelCount - 1L);
    }
    for (int lane = 0; lane < lanes_; lane++) finishers_[lane] = std::make_unique<FieldFinisher>(s, path, options.isa);
  }
  // Every stage is done before the slots and the noise go.
  ~OverlappedLoop() { waitForStages(); }
  OverlappedLoop(const OverlappedLoop &) = delete;
  OverlappedLoop &operator=(const OverlappedLoop &) = delete;

  void run(const HostTable &host) {
    noise_.start(count_, s_.noiseSeed, threads_.noiseStage, threads_.noisePairStage);
    fieldsPosted_ = threads_.fieldStage.post(buildFieldsTask, this);
    for (int lane = 1; lane < lanes_; lane++) {
      lanePosted_[lane] = fieldsPosted_ && threads_.finishStages[lane - 1].post(laneTaskOf(lane), this);
    }
    for (int k = 0; k < count_; k++) {
      FieldSlot &slot = slots_[k % slotsUsed_];
      const int lane = k % lanes_;
      if (!fieldsPosted_) buildField(k);
      if (lane == 0 || !lanePosted_[lane]) {
        waitUntil([this, k] { return built_ > k; });
        finishField(k);
      } else {
        waitUntil([this, k] { return finished_[k % slotsUsed_] == k + 1; });
      }
      report(host, slot, first_ + k);
      {
        std::lock_guard<std::mutex> hold(lock_);
        reported_ = k + 1;
      }
      changed_.notify_all();
    }
    waitForStages();
    s_.noiseSeed = noise_.finish();
    // The state as the literal loop leaves it: the last field and its labelling.
    FieldSlot &lastSlot = slots_[(count_ - 1) % slotsUsed_];
    std::swap(s_.simField, lastSlot.field);
    std::swap(s_.clusterSizeOfVoxel, lastSlot.sizes);
  }

 private:
  template <class Ready>
  void waitUntil(Ready ready) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, ready);
  }

  void waitForStages() {
    if (fieldsPosted_) threads_.fieldStage.wait();
    for (int lane = 1; lane < lanes_; lane++)
      if (lanePosted_[lane]) threads_.finishStages[lane - 1].wait();
    fieldsPosted_ = false;
    for (bool &posted : lanePosted_) posted = false;
  }

  // Field k into its slot, once the slot's previous iteration has been reported: its deviates
  // finished from the drawn pairs, then smoothed; their buffer then goes back to the producer.
  //
  // The next iteration's deviates are taken as this field starts and their pairs finished in the
  // same run of the pool, by the workers that run out of rows: the first field's alone are
  // finished on their own.
  void buildField(int k) {
    waitUntil([this, k] { return reported_ > k - slotsUsed_; });
    FieldBuild &b = build_;
    b.field = slots_[k % slotsUsed_].field.get();
    if (k == 0) {
      b.noise = noise_.acquire();
      libraryThreadPool().run(finishPairsSlab, &b.noise, pairSlabs(b.noise), b.options.workers);
    }
    const bool more = k + 1 < count_;
    if (more) b.next = noise_.acquire();  // at most two fields held: this one and the next
    const SmoothingSideWork nextPairs =
        more ? SmoothingSideWork{finishPairsSlab, &b.next, pairSlabs(b.next)} : SmoothingSideWork{};
    b.drawn = b.noise.values;
    if (b.smooth) {
      smoothFlatFieldWith(b.options, FlatFieldView{b.field, b.drawn, b.dimX, b.dimY, b.dimZ}, *b.kernel, nextPairs);
    } else {
      copyNoise(b);
      if (more) libraryThreadPool().run(finishPairsSlab, &b.next, nextPairs.slabs, b.options.workers);
    }
    noise_.release();
    b.noise = b.next;
    {
      std::lock_guard<std::mutex> hold(lock_);
      built_ = k + 1;
    }
    changed_.notify_all();
  }

  static void buildFieldsTask(void *self) {
    OverlappedLoop &loop = *static_cast<OverlappedLoop *>(self);
    for (int k = 0; k < loop.count_; k++) loop.buildField(k);
  }

  // Iteration k's field on its slot standardised, masked, thresholded, labelled and tallied, as
  // finishIteration does it; its observer and log line follow on the calling thread.
  void finishField(int k) {
    FieldSlot &slot = slots_[k % slotsUsed_];
    slot.result = finishers_[k % lanes_]->finish(s_, slot.field.get(), slot.sizes.get(), first_ + k);
  }

  // The iterations of one lane in order, each once its field is built.
  template <int Lane>
  static void laneTask(void *self) {
    OverlappedLoop &loop = *static_cast<OverlappedLoop *>(self);
    for (int k = Lane; k < loop.count_; k += loop.lanes_) {
      loop.waitUntil([&loop, k] { return loop.built_ > k; });
      loop.finishField(k);
      {
        std::lock_guard<std::mutex> hold(loop.lock_);
        loop.finished_[k % loop.slotsUsed_] = k + 1;
      }
      loop.changed_.notify_all();
    }
  }
  static PoolTask laneTaskOf(int lane) {
    static_assert(kMaxFinishLanes == 3, "a task for every lane");
    return lane == 1 ? laneTask<1> : laneTask<2>;
  }

  // The observer and the log line of a finished iteration, on the calling thread, with the state
  // holding the iteration's field and labelling meanwhile.
  void report(const HostTable &host, FieldSlot &slot, int iteration) {
    if (iterationObserver != nullptr) {
      std::swap(s_.simField, slot.field);
      std::swap(s_.clusterSizeOfVoxel, slot.sizes);
      iterationObserver(s_, slot.result, iterationObserverContext);
      std::swap(s_.simField, slot.field);
      std::swap(s_.clusterSizeOfVoxel, slot.sizes);
    }
    logIteration(s_, host, iteration, slot.result.variance, slot.result.passing);
  }

  RunState &s_;
  LibraryThreads &threads_;
  const int first_, count_;
  NoiseRing noise_;
  FieldBuild build_{};  // the field stage's alone
  int lanes_ = 1, slotsUsed_ = 1;
  FieldSlot slots_[kFieldSlots];
  std::unique_ptr<FieldFinisher> finishers_[kMaxFinishLanes];  // lane k mod lanes_'s, for iteration k
  bool fieldsPosted_ = false;
  bool lanePosted_[kMaxFinishLanes] = {};
  std::mutex lock_;
  std::condition_variable changed_;
  int built_ = 0;                   // fields built, in order
  int finished_[kFieldSlots] = {};  // per slot: 1 + the iteration (from 0) a lane finished in it
  int reported_ = 0;                // iterations reported, in order
};

// The instruction set and the number of workers (ORVALIS_ISA, ORVALIS_THREADS) as the smoothing
// reads them.
void simulateOverlapped(RunState &s, const HostTable &host, const SimulationPathRow &path, int first, int last) {
  LibraryThreads &threads = libraryThreads();
  std::lock_guard<std::mutex> stages(threads.stageLock);
  OverlappedLoop loop(s, path, smoothingOptionsFromEnvironment(), threads, first, last);
  loop.run(host);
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
  const float variance = standardiseField(s.simField.get(), s.voxelCount, SmoothingIsa::kBaseline);
  maskField(s, s.simField.get());
  int passing = 0;
  const float t0 = p_to_t(s.voxelP, kSimulationDegreesOfFreedom);
  const float threshold = path.threshold(s.simField.get(), s.voxelCount, t0, s.expectedFalsePositives, &passing);
  path.labelling(s.simField.get(), s.voxelCoords.get(), s.voxelCount, threshold, 1, s.clusterSizeOfVoxel.get());
  tallyClusters(s, s.clusterSizeOfVoxel.get(), iteration);
  if (iterationObserver != nullptr)
    iterationObserver(s, IterationView{iteration, variance, threshold, passing}, iterationObserverContext);
  logIteration(s, host, iteration, variance, passing);
}

FieldFinisher::FieldFinisher(const RunState &s, const SimulationPathRow &path, SmoothingIsa isa)
    : path_(path),
      isa_(isa),
      t0_(p_to_t(s.voxelP, kSimulationDegreesOfFreedom)),
      capacity_(static_cast<int>(candidateRoomFor(s.voxelCount))),
      values_(0, capacity_ - 1L),
      indices_(0, capacity_ - 1L),
      sizes_(0, capacity_ - 1L) {}

IterationView FieldFinisher::finish(RunState &s, float field[], int sizes[], int iteration) {
  IterationView view{iteration, 0.0f, 0.0f, 0};
  view.variance = standardiseField(field, s.voxelCount, isa_);
  maskField(s, field);
  if (finishFromCandidates(s, field, sizes, iteration, view)) return view;
  view.threshold = path_.threshold(field, s.voxelCount, t0_, s.expectedFalsePositives, &view.passing);
  path_.labelling(field, s.voxelCoords.get(), s.voxelCount, view.threshold, 1, sizes);
  tallyClusters(s, sizes, iteration);
  return view;
}

// The threshold, labelling and tally of the standardised (and masked) field from its entries at
// or above the candidates' floor t0 - kCandidateMargin, when they decide them: the same threshold
// and count (CandidateThreshold.h), and nclu3D's labelling, since the voxels above the threshold
// are then exactly the candidates above it, in ascending order. False, with nothing of the
// iteration written, when the whole field must decide: a floor not above 0, more candidates than
// there is room for, a threshold below the floor, or coordinates beyond the list labelling's range.
bool FieldFinisher::finishFromCandidates(RunState &s, const float field[], int sizes[], int iteration,
                                         IterationView &view) {
  const float floor = t0_ - kCandidateMargin;
  if (!(floor > 0.0f)) return false;
  const int n = s.voxelCount;
  float *values = values_.get();
  int *at = indices_.get();
  // Few entries qualify (NaN never does): groups of them are skipped on one vector test, and
  // room for a whole group is checked before it is gathered.
  constexpr int kGroup = 16;
  int gathered = 0;
  // Entries from .. to - 1 (at most a group), each written and kept when it qualifies.
  const auto gather = [&](int from, int to) {
    for (int j = from; j < to; j++) {
      values[gathered] = field[j];
      at[gathered] = j;
      gathered += field[j] >= floor;
    }
  };
  const __m128 f = _mm_set1_ps(floor);
  int k = 0;
  for (; k + kGroup <= n; k += kGroup) {
    const __m128 any = _mm_or_ps(
        _mm_or_ps(_mm_cmpge_ps(_mm_loadu_ps(field + k), f), _mm_cmpge_ps(_mm_loadu_ps(field + k + 4), f)),
        _mm_or_ps(_mm_cmpge_ps(_mm_loadu_ps(field + k + 8), f), _mm_cmpge_ps(_mm_loadu_ps(field + k + 12), f)));
    if (_mm_movemask_ps(any) == 0) continue;
    if (gathered > capacity_ - kGroup) return false;
    gather(k, k + kGroup);
  }
  if (gathered > capacity_ - kGroup) return false;
  gather(k, n);
  float t = 0.0f;
  int passing = 0;
  if (!adjustOnCandidates(path_.threshold, values, gathered, t0_, s.expectedFalsePositives, &t, &passing)) return false;
  int above = 0;
  for (int k = 0; k < gathered; k++)
    if (values[k] > t) at[above++] = at[k];
  int *listSizes = sizes_.get();
  if (nclu3DOfList(at, above, s.voxelCoords.get(), 1, listSizes) < 0) return false;
  std::fill(sizes, sizes + n, 0);
  for (int k = 0; k < above; k++) sizes[at[k]] = listSizes[k];
  tallySizes(s, listSizes, above, iteration);
  view.threshold = t;
  view.passing = passing;
  return true;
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
