/*
 * Hands out indices from one atomic counter to the calling thread, as slot 0, and to helper
 * threads. The first exception is kept under a mutex and raises a stop flag. After the joins it is
 * rethrown on the caller.
 */
#include "Parallel.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace engine {

int hardwareThreads() {
  // The standard lets this return 0 when the number is unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

void parallelFor(long count, int threads, const std::function<void(long index, int slot)> &item) {
  if (count <= 0) return;
  if (threads < 1) threads = hardwareThreads();
  if (threads > count) threads = static_cast<int>(count);
  if (threads == 1) {
    for (long i = 0; i < count; i++) item(i, 0);
    return;
  }

  std::atomic<long> next{0};
  std::atomic<bool> stop{false};
  std::mutex failureLock;
  std::exception_ptr failure;
  auto work = [&](int slot) {
    while (!stop.load(std::memory_order_relaxed)) {
      // The atomic add alone makes each index unique; the joins publish the items' writes, so
      // relaxed order is enough.
      const long i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        item(i, slot);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(failureLock);
        if (!failure) failure = std::current_exception();
        stop.store(true, std::memory_order_relaxed);
      }
    }
  };

  std::vector<std::thread> helpers;
  // Reserved before a thread exists, since a failed reallocation later would destroy joinable
  // threads and terminate.
  helpers.reserve(static_cast<std::size_t>(threads - 1));
  try {
    for (int slot = 1; slot < threads; slot++) helpers.emplace_back(work, slot);
  } catch (const std::system_error &) {
    // The system has no more threads to give: the ones made share the items (the results do
    // not depend on how many there are).
  }
  work(0);
  for (std::thread &t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace engine
