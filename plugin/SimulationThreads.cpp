/*
 * Runs the simulation's background work on kept threads that sleep on condition variables between
 * jobs. The stage and the pool take a job under their mutex, run it with the mutex released and
 * report completion under it again, so whoever waits also sees what the job wrote. The noise ring
 * works as a bounded queue: one producer fills slots in order, and the consumer's releases let it
 * go on. Its calls go start, then acquire and release per field, then finish.
 */
#include "SimulationThreads.h"

#include <system_error>

#include "nrutil.h"
#include "random_fill.h"

// --- BackgroundStage ---------------------------------------------------------------------------

BackgroundStage::BackgroundStage() {
  try {
    thread_ = std::thread(&BackgroundStage::serve, this);
  } catch (const std::system_error &) {
    // No thread: post runs each task on the posting thread.
  }
}

BackgroundStage::~BackgroundStage() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundStage::post(SimulationTask task, void *argument) {
  // Only the constructor assigns thread_, so this test needs no lock. After a task run here
  // pending_ is still false, and a following wait returns at once.
  if (!thread_.joinable()) {
    task(argument);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    task_ = task;
    argument_ = argument;
    pending_ = true;
  }
  changed_.notify_all();
}

void BackgroundStage::wait() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return !pending_; });
}

void BackgroundStage::serve() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return pending_ || quit_; });
    // Testing pending_ rather than quit_ lets a task posted just before destruction still run.
    if (!pending_) return;  // asked to end with nothing left to do
    hold.unlock();
    task_(argument_);
    hold.lock();
    // Cleared only after the task has returned; clearing it when the task is picked up would let
    // wait return too early.
    pending_ = false;
    changed_.notify_all();
  }
}

// --- WorkerPool --------------------------------------------------------------------------------

WorkerPool::WorkerPool(int workers) {
  // The caller of run works too: workers = 4 starts 3 threads, while 1, 0 or a negative count
  // starts none.
  const int poolThreads = workers > 1 ? workers - 1 : 0;
  threads_.reserve(static_cast<std::size_t>(poolThreads));
  for (int k = 0; k < poolThreads; k++) {
    try {
      threads_.emplace_back(&WorkerPool::serve, this);
    } catch (const std::system_error &) {
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void WorkerPool::work() {
  // Each fetch_add hands out a different slab. Relaxed order is enough because the job's fields
  // were published under lock_. Every participant overshoots once: 10 slabs shared by 4 threads
  // leave next_ at 14.
  for (int slab = next_.fetch_add(1, std::memory_order_relaxed); slab < count_;
       slab = next_.fetch_add(1, std::memory_order_relaxed))
    task_(argument_, slab);
}

void WorkerPool::run(SimulationSlabTask task, void *argument, int count) {
  if (count <= 0) return;
  if (threads_.empty() || count == 1) {
    for (int slab = 0; slab < count; slab++) task(argument, slab);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    task_ = task;
    argument_ = argument;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    // Counts the threads that really started, which may be fewer than the constructor asked for.
    running_ = static_cast<int>(threads_.size());
    // A new number tells a sleeping thread that this run is not the one it last served, so a
    // spurious wake-up does no work.
    generation_++;
  }
  wake_.notify_all();
  work();
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [this] { return running_ == 0; });
}

// Each thread takes part in every run once: a thread slow to wake still finds the slabs taken
// and reports, so run never returns while a thread could still call the task.
void WorkerPool::serve() {
  unsigned long seen = 0;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this, seen] { return quit_ || generation_ != seen; });
    if (quit_) return;
    seen = generation_;
    hold.unlock();
    work();
    hold.lock();
    if (--running_ == 0) done_.notify_one();
  }
}

// --- NoiseRing ---------------------------------------------------------------------------------

NoiseRing::NoiseRing(long perField) : perField_(perField) {
  for (float *&slot : slots_) slot = vector(0, perField_ - 1);
}

NoiseRing::~NoiseRing() {
  if (running_) {
    // A consumer that stops early leaves the producer waiting for a slot: let it go.
    {
      std::lock_guard<std::mutex> hold(lock_);
      abandoned_ = true;
    }
    changed_.notify_all();
    finish();
  }
  for (float *slot : slots_) free_vector(slot, 0, perField_ - 1);
}

void NoiseRing::start(int fields, long seed) {
  fields_ = fields;
  drawn_ = acquired_ = released_ = 0;
  abandoned_ = false;
  seed_ = seed;
  running_ = true;
  try {
    producer_ = std::thread(&NoiseRing::produce, this);
  } catch (const std::system_error &) {
    // No thread: acquire draws each field when it is asked for.
  }
}

void NoiseRing::drawField(int field) { gasdevFill(slots_[field % kNoiseSlots], perField_, &seed_); }

void NoiseRing::produce() {
  for (int field = 0; field < fields_; field++) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      // With nothing released, fields 0, 1 and 2 may be drawn; field 3 would overwrite slot 0 and
      // waits until released_ is 1.
      changed_.wait(hold, [this, field] { return abandoned_ || field - released_ < kNoiseSlots; });
      if (abandoned_) return;
    }
    // Drawn without the lock, so the consumer can go on meanwhile; it does not touch the slot
    // until drawn_ passes this field.
    drawField(field);
    {
      std::lock_guard<std::mutex> hold(lock_);
      drawn_ = field + 1;
    }
    changed_.notify_all();
  }
}

const float *NoiseRing::acquire() {
  const int field = acquired_;
  if (!producer_.joinable()) {
    drawField(field);  // the slot is free: at most kNoiseSlots - 1 fields are held
    drawn_ = field + 1;
  } else {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this, field] { return drawn_ > field; });
  }
  acquired_ = field + 1;
  return slots_[field % kNoiseSlots];
}

void NoiseRing::release() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    released_++;
  }
  changed_.notify_all();
}

long NoiseRing::finish() {
  // The join must come before seed_ is read, since the producer changes it without holding the
  // lock.
  if (producer_.joinable()) producer_.join();
  running_ = false;
  return seed_;
}
