#include "FastSimulation.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "CandidateThreshold.h"
#include "ClusterLabelling.h"
#include "CounterNoise.h"
#include "RunPhases.h"
#include "SeparableFieldKernels.h"
#include "ThreadPool.h"
#include "nrutil.h"
#include "probability.h"

namespace {

constexpr int kMaskAnswerYes = 1;
// As the exact mode: the fields are thresholded as t values of this many degrees of freedom.
constexpr unsigned long kSimulationDegreesOfFreedom = 1000;

// One thread's buffers: the smoothing's planes, the field, its candidates and its labelling.
// The candidates (values, and in `labels` their indices and then the cluster sizes of those
// labelled) have room for `room` entries; where the whole field is labelled instead, the sizes of
// all its voxels take the whole of `labels`. Every entry is written before it is read, so none is
// cleared first: clearing would touch each page of them once more.
struct FieldWorkspace {
  FieldWorkspace(long workFloats, long voxels, long room)
      : work(new float[static_cast<std::size_t>(workFloats)]),
        field(new float[static_cast<std::size_t>(voxels)]),
        candidates(new float[static_cast<std::size_t>(room)]),
        labels(new int[static_cast<std::size_t>(labelInts(voxels, room))]),
        room(room) {}
  static long labelInts(long voxels, long room) { return voxels > 2 * room ? voxels : 2 * room; }
  int *indices() const { return labels.get(); }
  int *candidateSizes() const { return labels.get() + room; }
  int *fieldSizes() const { return labels.get(); }
  std::unique_ptr<float[]> work;
  std::unique_ptr<float[]> field;
  std::unique_ptr<float[]> candidates;
  std::unique_ptr<int[]> labels;
  long room;
};

struct IterationResult {
  float variance = 0.0f;
  int passing = 0;
};

class FastLoop {
 public:
  FastLoop(RunState &s, const SimulationPathRow &path, int first, int last, const FastNoiseStream &stream, int workers,
           long candidateRoom)
      : s_(s),
        path_(path),
        first_(first),
        last_(last),
        // At FWHM 0 the exact mode takes the noise as it is: one weight of 1 does the same.
        weights_(s.fwhm > 0.0f ? separableWeightsOf(s.kernel) : std::vector<float>{1.0f}),
        kernels_(separableFieldKernelsFor(smoothingOptionsFromEnvironment().isa)),
        results_(static_cast<std::size_t>(last - first + 1)),
        done_(results_.size(), 0) {
    job_ = SeparableFieldJob{
        CounterNoiseKey{stream.seed, 0u, stream.stream}, weights_.data(), s.kernel.radius, s.dimX, s.dimY, s.dimZ};
    threshold0_ = p_to_t(s.voxelP, kSimulationDegreesOfFreedom);
    floor_ = threshold0_ - kCandidateMargin;
    mask_ = s.useMask == kMaskAnswerYes ? s.mask : nullptr;
    boundTheGathering();
    room_ = candidateRoom <= 0 ? roomForCandidates() : candidateRoom < s.voxelCount ? candidateRoom : s.voxelCount;
    const long long perWorker =
        4LL * (separableWorkFloats(job_) + s.voxelCount + room_ + FieldWorkspace::labelInts(s.voxelCount, room_));
    long long fit = kFastSimulationMemoryBytes / (perWorker > 0 ? perWorker : 1);
    if (fit < 1) fit = 1;
    if (workers > fit) workers = static_cast<int>(fit);
    const int iterations = last - first + 1;
    workers_ = workers < iterations ? workers : iterations;
    for (int w = 0; w < workers_; w++) {
      auto space = std::make_unique<FieldWorkspace>(separableWorkFloats(job_), s.voxelCount, room_);
      idle_.push_back(space.get());
      spaces_.push_back(std::move(space));
    }
  }

  void run(const HostTable &host) {
    // The library's pool makes the fields, driven from its field stage, while this thread logs
    // each iteration as it completes.
    LibraryThreads &threads = libraryThreads();
    std::lock_guard<std::mutex> stages(threads.stageLock);
    pool_ = &threads.pool;
    const bool posted = threads.fieldStage.post(runAll, this);
    if (!posted) runAll(this);
    for (int i = first_; i <= last_; i++) {
      IterationResult r;
      {
        std::unique_lock<std::mutex> hold(lock_);
        completed_.wait(hold, [&] { return done_[static_cast<std::size_t>(i - first_)] != 0; });
        r = results_[static_cast<std::size_t>(i - first_)];
      }
      logFormatted(host, "Orvalis> Iteration: %i   Variance: %f   Act. Voxels: %i   Max Cluster size: %i", i,
                   r.variance, r.passing, s_.maxClusterSize[i]);
    }
    if (posted) threads.fieldStage.wait();
    pool_ = nullptr;
  }

 private:
  static void runAll(void *self) {
    FastLoop &loop = *static_cast<FastLoop *>(self);
    loop.pool_->run(iterationTask, self, loop.last_ - loop.first_ + 1, loop.workers_);
  }

  static void iterationTask(void *self, int offset) {
    FastLoop &loop = *static_cast<FastLoop *>(self);
    FieldWorkspace *space;
    {
      std::lock_guard<std::mutex> hold(loop.lock_);
      space = loop.idle_.back();
      loop.idle_.pop_back();
    }
    const IterationResult r = loop.simulate(*space, loop.first_ + offset);
    std::lock_guard<std::mutex> hold(loop.lock_);
    loop.idle_.push_back(space);
    loop.results_[static_cast<std::size_t>(offset)] = r;
    loop.done_[static_cast<std::size_t>(offset)] = 1;
    loop.completed_.notify_all();
  }

  // The variance's pass gathers the entries with |field - mean| >= rawFloor_: every entry that can
  // standardise (times its mask byte) to the candidates' floor or above, as long as the field's sd
  // is at least sdBound_, 0.95 of the sd the weights give white noise, (sum w^2)^(3/2); the
  // bound allows for every rounding of the float steps between. The bound decides only the speed:
  // an entry missed above the threshold could only leave the candidates short of the expected
  // count, their threshold would fall below the floor, and the whole field would decide.
  void boundTheGathering() {
    if (!(floor_ > 0.0f)) return;
    double squares = 0.0;
    for (float w : weights_) squares += static_cast<double>(w) * w;
    sdBound_ = static_cast<float>(0.95 * std::sqrt(squares * squares * squares));
    int largestWeight = 1;
    if (mask_ != nullptr) {
      largestWeight = 0;
      for (int k = 0; k < s_.voxelCount; k++) largestWeight = mask_[k] > largestWeight ? mask_[k] : largestWeight;
    }
    largestMaskByte_ = largestWeight;
    rawFloor_ = largestWeight == 0 ? INFINITY
                                   : static_cast<float>(static_cast<double>(floor_) / largestWeight *
                                                        static_cast<double>(sdBound_) * (1.0 - 1e-4));
  }

  // Room for the candidates of a field. With a floor of at least 1.2, a third of the field
  // (candidateRoomFor): a normal field has 23% of its entries at or beyond 1.2 sd (the variance's
  // pass gathers from 0.95 of the floor: 25%), so only a rare field fills it, and that one is
  // labelled whole. Lower floors (a voxel p above about 0.09) and mask bytes above 1, which
  // multiply the standardised values, keep room for the whole field, as there would be many.
  long roomForCandidates() const {
    const long n = s_.voxelCount;
    constexpr float kNarrowFloor = 1.2f;
    if (!(floor_ >= kNarrowFloor) || largestMaskByte_ > 1) return n;
    const long third = candidateRoomFor(n);
    return third < n ? third : n;
  }

  // One iteration, start to tally, on the buffers of one thread.
  IterationResult simulate(FieldWorkspace &space, int iteration) const {
    SeparableFieldJob job = job_;
    job.key.iteration = static_cast<std::uint32_t>(iteration);
    const long n = s_.voxelCount;
    float *field = space.field.get();
    double sumLanes[kSumLanes] = {};
    kernels_.smoothPlanes(job, space.work.get(), 0, s_.dimZ, field, sumLanes);
    const double mean = meanOfSumLanes(sumLanes, n);
    const float m = static_cast<float>(mean);
    double variance = 0.0;
    long raw = -1;
    if (rawFloor_ > 0.0f)
      raw = kernels_.varianceGathering(field, n, mean, m, rawFloor_, &variance, space.candidates.get(), space.indices(),
                                       space.room);
    else
      variance = kernels_.varianceAbout(field, n, mean);
    const float sd = static_cast<float>(std::sqrt(variance));
    IterationResult r;
    r.variance = static_cast<float>(variance);
    const int labelled = labelNearThreshold(space, m, sd, raw, &r.passing);
    if (labelled >= 0) {
      tally(iteration, space.candidateSizes(), labelled);
      return r;
    }
    int *sizes = space.fieldSizes();
    kernels_.standardise(field, n, m, sd, mask_);
    const float threshold = path_.threshold(field, s_.voxelCount, threshold0_, s_.expectedFalsePositives, &r.passing);
    path_.labelling(field, s_.voxelCoords.get(), s_.voxelCount, threshold, 1, sizes);
    tally(iteration, sizes, n);
    return r;
  }

  // The threshold and the labelling from the entries that can decide them: those standardised to
  // at least t0 - kCandidateMargin. When the threshold falls to or above that floor, the entries
  // >= t are exactly the gathered ones >= t (CandidateThreshold.h), and the voxels above it, in
  // ascending order, are what nclu3D labels. The variance's pass has gathered the entries that
  // could reach the floor (raw of them, unless raw is negative): their standardised values are
  // made here, as standardise makes them; where that pass could have missed one (a field sd below
  // the bound it assumed) or ran out of room, one more pass gathers them. Writes the cluster sizes
  // into space.candidateSizes() and returns their number, with *passing; -1 when the whole field
  // must be standardised instead (among other cases, when the candidates outnumber the room).
  int labelNearThreshold(FieldWorkspace &space, float mean, float sd, long raw, int *passing) const {
    if (!(floor_ > 0.0f)) return -1;
    float *values = space.candidates.get();
    int *supra = space.indices();
    int gathered = 0;
    if (raw >= 0 && sd >= sdBound_) {
      for (long k = 0; k < raw; k++) {
        const int at = supra[k];
        const float a = std::fabs((values[k] - mean) / sd);
        const float v = mask_ != nullptr ? static_cast<float>(mask_[at]) * a : a;
        if (!(v >= floor_)) continue;
        values[gathered] = v;
        supra[gathered++] = at;
      }
    } else {
      const long found = kernels_.standardisedCandidates(space.field.get(), s_.voxelCount, mean, sd, mask_, floor_,
                                                         values, supra, space.room);
      if (found < 0) return -1;
      gathered = static_cast<int>(found);
    }
    float t = 0.0f;
    int among = 0;
    if (!adjustOnCandidates(path_.threshold, values, gathered, threshold0_, s_.expectedFalsePositives, &t, &among))
      return -1;
    int kept = 0;
    for (int k = 0; k < gathered; k++)
      if (values[k] > t) supra[kept++] = supra[k];
    if (nclu3DOfList(supra, kept, s_.voxelCoords.get(), 1, space.candidateSizes()) < 0) return -1;
    *passing = among;
    return kept;
  }

  // The iteration's tally from the cluster sizes of its labelled voxels (0 for the others).
  void tally(int iteration, const int sizes[], long count) const {
    int *row = s_.sizeTally[iteration];
    int largest = 0;
    for (long k = 0; k < count; k++) {
      const int size = sizes[k];
      if (size < 1 || size > kMaxClusterSize) continue;
      row[size] += 1;
      if (size > largest) largest = size;
    }
    s_.maxClusterSize[iteration] = largest;
  }

  RunState &s_;
  const SimulationPathRow &path_;
  int first_, last_;
  std::vector<float> weights_;
  const SeparableFieldKernels &kernels_;
  SeparableFieldJob job_{};
  float threshold0_ = 0.0f;
  float floor_ = 0.0f;  // the candidates' floor, t0 - kCandidateMargin
  const unsigned char *mask_ = nullptr;
  float sdBound_ = INFINITY;  // no gathering in the variance's pass unless set
  float rawFloor_ = 0.0f;
  int largestMaskByte_ = 1;
  long room_ = 0;  // candidates a workspace holds
  int workers_ = 1;
  std::vector<std::unique_ptr<FieldWorkspace>> spaces_;
  std::vector<FieldWorkspace *> idle_;
  std::vector<IterationResult> results_;
  std::vector<char> done_;
  std::mutex lock_;
  std::condition_variable completed_;
  ThreadPool *pool_ = nullptr;
};

}  // namespace

SimulationMode simulationModeFromEnvironment() {
  const char *value = std::getenv(kSimulationModeVariable);
  if (value != nullptr && std::strcmp(value, "fast") == 0) return SimulationMode::kFast;
  return SimulationMode::kExact;
}

const char *simulationModeName(SimulationMode mode) { return mode == SimulationMode::kFast ? "fast" : "exact"; }

std::vector<float> separableWeightsOf(const SmoothingKernel &kernel) {
  const int R = kernel.radius, taps = kernel.width();
  std::vector<float> weights(static_cast<std::size_t>(taps));
  double sum = 0.0;
  for (int i = 0; i < taps; i++) sum += static_cast<double>(kernel.weights[i][R][R]);
  for (int i = 0; i < taps; i++)
    weights[static_cast<std::size_t>(i)] = static_cast<float>(static_cast<double>(kernel.weights[i][R][R]) / sum);
  return weights;
}

void simulateIterationsFast(RunState &s, const HostTable &host, int first, int last, const FastNoiseStream &stream,
                            int workers, long candidateRoom) {
  if (first > last) return;
  if (workers < 1) workers = smoothingOptionsFromEnvironment().workers;
  FastLoop loop(s, simulationPathRow(SimulationPath::kCounterSeparable), first, last, stream, workers, candidateRoom);
  loop.run(host);
}

void simulateCounterSeparable(RunState &s, const HostTable &host, const SimulationPathRow &path, int first, int last) {
  if (first > last) return;
  FastLoop loop(s, path, first, last, FastNoiseStream{static_cast<std::uint64_t>(s.noiseSeed), s.noiseStream},
                smoothingOptionsFromEnvironment().workers, 0);
  loop.run(host);
}
