// The threads of the fast null-field simulation: a stage that runs one task at a time beside the
// calling thread, and a pool that shares many small tasks among its threads. Both keep their
// threads for the whole loop, since starting threads anew every iteration costs more than the
// work of a small map. Neither calls the host. A thread the system refuses leaves its work to the
// threads there are (in the end the calling thread), which gives the same results.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using SimulationTask = void (*)(void *argument);
using SimulationSlabTask = void (*)(void *argument, int slab);

// One background thread: post hands it a task, wait blocks until that task has returned. At most
// one task at a time (post only after the previous task's wait). The destructor waits for a
// posted task and ends the thread.
class BackgroundStage {
 public:
  BackgroundStage();
  ~BackgroundStage();
  BackgroundStage(const BackgroundStage &) = delete;
  BackgroundStage &operator=(const BackgroundStage &) = delete;

  void post(SimulationTask task, void *argument);  // runs the task itself when it has no thread
  void wait();

 private:
  void serve();

  std::mutex lock_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool quit_ = false;
  SimulationTask task_ = nullptr;
  void *argument_ = nullptr;
  std::thread thread_;
};

// workers - 1 threads that, together with the thread calling run, share out slabs 0..count-1 of a
// task; run returns when every slab's call has returned. One run at a time, from one thread.
class WorkerPool {
 public:
  explicit WorkerPool(int workers);  // workers counts the calling thread; below 1 counts as 1
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  void run(SimulationSlabTask task, void *argument, int count);

 private:
  void serve();
  void work();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  SimulationSlabTask task_ = nullptr;
  void *argument_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  unsigned long generation_ = 0;
  int running_ = 0;  // pool threads not yet through the current run
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// The deviates of a run of iterations, drawn in order by one producer thread that owns the normal
// deviate generator from start to finish: field k (from 0) is the next `perField` deviates of
// gasdev after field k - 1, in draw order, exactly as perField calls of gasdev would give them
// (gasdevFill). The producer runs ahead of the consumer by at most kNoiseSlots fields and stops
// after the last field asked for, so the generator ends where the last field's draws end. Nothing
// else may use the generator between start and finish. Without a thread, acquire draws the field.
constexpr int kNoiseSlots = 3;

class NoiseRing {
 public:
  explicit NoiseRing(long perField);  // allocates the slots (nrerror when that fails)
  ~NoiseRing();  // ends a started run (the producer stops at the next field), releases the slots
  NoiseRing(const NoiseRing &) = delete;
  NoiseRing &operator=(const NoiseRing &) = delete;

  void start(int fields, long seed);
  // The next field in order, at most kNoiseSlots - 1 acquired and not released at a time; waits
  // until it is drawn. Only one consumer thread at a time.
  const float *acquire();
  // The oldest acquired field may be drawn over.
  void release();
  // Waits for the producer to end; returns the seed as the last draw left it.
  long finish();

 private:
  void produce();
  void drawField(int field);

  long perField_;
  float *slots_[kNoiseSlots];
  std::mutex lock_;
  std::condition_variable changed_;
  int fields_ = 0;
  int drawn_ = 0;     // fields complete
  int acquired_ = 0;  // fields handed to the consumer
  int released_ = 0;  // fields the consumer is done with
  long seed_ = 0;
  bool running_ = false;
  bool abandoned_ = false;
  std::thread producer_;
};
