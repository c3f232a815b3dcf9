// The library's threads: one pool that shares many small tasks (rows of a smoothing, slabs of a
// field) among its threads, and stages that each run one task at a time beside the calling thread
// (the simulation's noise producer, its field builder and its finishing lanes). They are made on first use and
// kept until the library is unloaded, so that no call starts a thread of its own: starting
// threads anew costs more than the work of a small map. None of them calls the host.
//
// A thread the system refuses leaves its work to the threads there are (in the end the calling
// thread), which gives the same results; so does a pool that is busy with another caller's run.
// Tasks must not end the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

using PoolTask = void (*)(void *argument);
using PoolSlabTask = void (*)(void *argument, int slab);

// Pool threads that, together with the thread calling run, share out slabs 0..count-1 of a task;
// run returns when every slab's call has returned, without waiting for threads that were slow to
// wake and found nothing left. A thread that took part in a run watches for the next for half a
// millisecond, yielding its core, before it sleeps.
class ThreadPool {
 public:
  ThreadPool() = default;
  ~ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  // At most `workers` threads take part, the calling thread among them (below 1 counts as 1);
  // the pool grows to workers - 1 threads the first time that many are asked for. A run asked
  // for while another is under way (from another thread, or from inside a task) runs its slabs
  // on the calling thread alone.
  void run(PoolSlabTask task, void *argument, int count, int workers);
  int threadCount();

 private:
  void grow(int threads);
  void serve(int index, std::uint32_t seen);
  // Claims and runs slabs of run `generation` while it has any left.
  void work(std::uint32_t generation, PoolSlabTask task, void *argument, int count);

  std::mutex runLock_;  // held for a whole run
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  PoolSlabTask task_ = nullptr;
  void *argument_ = nullptr;
  int count_ = 0;
  int taking_ = 0;  // pool threads asked to take part in the current run (indices below it)
  std::uint32_t generation_ = 0;
  // The current run's generation (high half) and its next unclaimed slab (low half): a thread
  // that wakes late claims nothing from a later run by mistake.
  std::atomic<std::uint64_t> claim_{0};
  std::atomic<int> finished_{0};  // slabs of the current run whose call has returned
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// One kept thread: post hands it a task, wait blocks until that task has returned. At most one
// task at a time (post only after the previous task's wait). When the system refuses the thread,
// post returns false and runs nothing, and wait returns at once: the caller does the work.
class BackgroundStage {
 public:
  BackgroundStage() = default;
  ~BackgroundStage();
  BackgroundStage(const BackgroundStage &) = delete;
  BackgroundStage &operator=(const BackgroundStage &) = delete;

  bool post(PoolTask task, void *argument);
  void wait();

 private:
  void serve();

  std::mutex lock_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool quit_ = false;
  PoolTask task_ = nullptr;
  void *argument_ = nullptr;
  std::thread thread_;
};

// Threads that finish simulated fields beside the calling thread, at most.
constexpr int kMaxFinishLanes = 3;

// The pool and the stages of the library. The stages serve one simulation at a time: hold
// stageLock while using them.
struct LibraryThreads {
  ThreadPool pool;
  std::mutex stageLock;
  BackgroundStage noiseStage;      // the noise's shuffle
  BackgroundStage noisePairStage;  // the noise's pair test and storing
  BackgroundStage fieldStage;
  BackgroundStage finishStages[kMaxFinishLanes - 1];
};

LibraryThreads &libraryThreads();
inline ThreadPool &libraryThreadPool() { return libraryThreads().pool; }
