#include "ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

namespace {

// A pool thread is never asked for beyond this many workers.
constexpr int kMaxPoolThreads = 1023;
// How long a thread that took part in a run watches for the next before it sleeps.
constexpr std::chrono::microseconds kWatchTime(500);

// Watches for `ready` (a test of atomics, cheap and without locks) for at most `watch`, giving
// the core to any other thread that wants it meanwhile; returns whether it became true.
template <class Ready>
bool watchBriefly(Ready ready, std::chrono::microseconds watch) {
  const auto deadline = std::chrono::steady_clock::now() + watch;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    for (int k = 0; k < 16; k++) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::this_thread::yield();
  }
}

// Ends a thread that may be the calling one (the process ending from inside a task): that one is
// left to the system.
void endThread(std::thread &thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

}  // namespace

// --- ThreadPool ------------------------------------------------------------------------------

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : threads_) endThread(t);
}

int ThreadPool::threadCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(threads_.size());
}

// Called with runLock_ held and no run under way.
void ThreadPool::grow(int threads) {
  threads = std::min(threads, kMaxPoolThreads);
  std::lock_guard<std::mutex> hold(lock_);
  while (static_cast<int>(threads_.size()) < threads) {
    try {
      threads_.emplace_back(&ThreadPool::serve, this, static_cast<int>(threads_.size()), generation_);
    } catch (const std::system_error &) {
      break;
    }
  }
}

void ThreadPool::work(std::uint32_t generation, PoolSlabTask task, void *argument, int count) {
  const std::uint64_t tag = static_cast<std::uint64_t>(generation) << 32;
  std::uint64_t seen = claim_.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & ~0xFFFFFFFFull) != tag || static_cast<int>(seen & 0xFFFFFFFFull) >= count) return;
    if (!claim_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) continue;
    task(argument, static_cast<int>(seen & 0xFFFFFFFFull));
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      std::lock_guard<std::mutex> hold(lock_);
      done_.notify_all();
    }
    seen = claim_.load(std::memory_order_relaxed);
  }
}

void ThreadPool::run(PoolSlabTask task, void *argument, int count, int workers) {
  if (count <= 0) return;
  const int helpers = std::min(std::max(workers, 1), count) - 1;
  std::unique_lock<std::mutex> running(runLock_, std::defer_lock);
  if (helpers == 0 || !running.try_lock()) {
    for (int slab = 0; slab < count; slab++) task(argument, slab);
    return;
  }
  if (static_cast<int>(threads_.size()) < helpers) grow(helpers);
  std::uint32_t generation;
  {
    std::lock_guard<std::mutex> hold(lock_);
    task_ = task;
    argument_ = argument;
    count_ = count;
    taking_ = std::min(helpers, static_cast<int>(threads_.size()));
    generation = ++generation_;
    finished_.store(0, std::memory_order_relaxed);
    claim_.store(static_cast<std::uint64_t>(generation) << 32, std::memory_order_release);
  }
  wake_.notify_all();
  work(generation, task, argument, count);
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [this, count] { return finished_.load(std::memory_order_acquire) == count; });
}

// A thread asked for takes what slabs are left when it wakes; one that wakes after the run has
// ended (or after a later one began) finds its generation gone and claims nothing.
void ThreadPool::serve(int index, std::uint32_t seen) {
  std::unique_lock<std::mutex> hold(lock_);
  bool tookPart = false;
  for (;;) {
    // Runs come in quick succession (the fields of a simulation, one after another): a thread
    // that took part in one watches for the next for a while before it sleeps, since waking a
    // sleeping thread costs more than a short field's rows.
    if (tookPart && !quit_ && generation_ == seen) {
      hold.unlock();
      watchBriefly(
          [this, seen] { return static_cast<std::uint32_t>(claim_.load(std::memory_order_relaxed) >> 32) != seen; },
          kWatchTime);
      hold.lock();
    }
    tookPart = false;
    wake_.wait(hold, [this, &seen] { return quit_ || generation_ != seen; });
    if (quit_) return;
    seen = generation_;
    if (index >= taking_) continue;
    const PoolSlabTask task = task_;
    void *const argument = argument_;
    const int count = count_;
    hold.unlock();
    work(seen, task, argument, count);
    tookPart = true;
    hold.lock();
  }
}

// --- BackgroundStage -------------------------------------------------------------------------

BackgroundStage::~BackgroundStage() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  endThread(thread_);
}

bool BackgroundStage::post(PoolTask task, void *argument) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&BackgroundStage::serve, this);
    } catch (const std::system_error &) {
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    task_ = task;
    argument_ = argument;
    pending_ = true;
  }
  changed_.notify_all();
  return true;
}

void BackgroundStage::wait() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return !pending_; });
}

void BackgroundStage::serve() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [this] { return pending_ || quit_; });
    if (!pending_) return;  // asked to end with nothing left to do
    hold.unlock();
    task_(argument_);
    hold.lock();
    pending_ = false;
    changed_.notify_all();
  }
}

// --- The library's threads -------------------------------------------------------------------

namespace {

// Made on first use, ended when the library is unloaded or the process ends. A child process
// made by fork has none of the parent's threads: it starts afresh, and the parent's records are
// kept (never ended) where they are still reachable.
struct ThreadsHolder {
  LibraryThreads *threads = nullptr;
  LibraryThreads *inherited = nullptr;
  ~ThreadsHolder() { delete threads; }
};

ThreadsHolder holder;
std::once_flag forkHandlerOnce;
std::mutex holderLock;

void forgetParentThreads() {
  new (&holderLock) std::mutex();
  if (holder.threads != nullptr) holder.inherited = holder.threads;
  holder.threads = nullptr;
}

}  // namespace

LibraryThreads &libraryThreads() {
  std::call_once(forkHandlerOnce, [] { pthread_atfork(nullptr, nullptr, forgetParentThreads); });
  std::lock_guard<std::mutex> hold(holderLock);
  if (holder.threads == nullptr) holder.threads = new LibraryThreads();
  return *holder.threads;
}
