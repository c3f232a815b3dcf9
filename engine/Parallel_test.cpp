// Work items shared among threads: each index once, slots within range, failures passed on.
#include "Parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Parallel, HardwareThreadsIsAtLeastOne) { EXPECT_GE(engine::hardwareThreads(), 1); }

TEST(Parallel, EveryIndexOnceWithSlotsInRange) {
  const struct {
    long count;
    // Below 1 asks for the hardware's threads, and 16 threads for 5 items exercises the cap.
    int threads;
  } rows[] = {{1, 1}, {1000, 1}, {1000, 3}, {1000, 8}, {1000, 0}, {1000, -2}, {5, 16}, {2, 2}};
  for (const auto &row : rows) {
    SCOPED_TRACE("count " + std::to_string(row.count) + " threads " + std::to_string(row.threads));
    // The same clamping as parallelFor: for 5 items and 16 threads it gives 5, so slots 0 to 4 are
    // valid.
    const int expectedThreads =
        static_cast<int>(std::min<long>(row.count, row.threads < 1 ? engine::hardwareThreads() : row.threads));
    std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[static_cast<std::size_t>(row.count)]);
    // Before C++20 a default-constructed atomic holds no defined value, so each is set before use.
    for (long i = 0; i < row.count; i++) calls[i] = 0;
    std::atomic<int> badSlots{0};
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> slotZeroElsewhere{0};
    engine::parallelFor(row.count, row.threads, [&](long index, int slot) {
      calls[index]++;
      if (slot < 0 || slot >= expectedThreads) badSlots++;
      if (slot == 0 && std::this_thread::get_id() != caller) slotZeroElsewhere++;
    });
    for (long i = 0; i < row.count; i++) EXPECT_EQ(calls[i].load(), 1) << "index " << i;
    EXPECT_EQ(badSlots.load(), 0);
    EXPECT_EQ(slotZeroElsewhere.load(), 0) << "slot 0 is the calling thread";
  }
}

// Both counts return before a thread starts, so a plain int is enough as long as the test passes.
TEST(Parallel, NoItemsNoCalls) {
  int calls = 0;
  engine::parallelFor(0, 4, [&](long, int) { calls++; });
  engine::parallelFor(-3, 4, [&](long, int) { calls++; });
  EXPECT_EQ(calls, 0);
}

TEST(Parallel, SlotsAreNeverSharedAtOnce) {
  // Each slot's scratch may be used without a lock: no two items of one slot overlap.
  constexpr int kThreads = 6;
  std::atomic<int> busy[kThreads] = {};
  std::atomic<int> overlaps{0};
  engine::parallelFor(3000, kThreads, [&](long, int slot) {
    // The old value is 0 unless another item holding this slot is between its increment and
    // decrement.
    if (busy[slot]++ != 0) overlaps++;
    // Yielding inside the busy stretch gives an overlap more chance to show.
    std::this_thread::yield();
    busy[slot]--;
  });
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(Parallel, AnItemsExceptionIsRethrownAfterEveryCallReturned) {
  // One thread takes the plain loop, where the exception passes straight through; four take the
  // path that stores and rethrows it.
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::atomic<int> running{0}, stillRunning{0};
    try {
      engine::parallelFor(500, threads, [&](long index, int) {
        running++;
        if (index == 37) {
          // The throw skips the decrement below, so without this one the count would end at 1 even
          // with all calls finished.
          running--;
          throw std::runtime_error("item 37 failed");
        }
        std::this_thread::yield();
        running--;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "item 37 failed");
      // Read as soon as the exception arrives: a helper still inside an item would leave this
      // above 0.
      stillRunning = running.load();
    }
    EXPECT_EQ(stillRunning.load(), 0);
  }
}

TEST(Parallel, OnlyOneOfSeveralFailuresComesBack) {
  try {
    // Every item throws, and several threads may fail before they see the stop flag, so which
    // index comes back is not fixed and only the message's start is checked.
    engine::parallelFor(64, 8, [](long index, int) { throw std::out_of_range("item " + std::to_string(index)); });
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range &e) {
    EXPECT_EQ(std::string(e.what()).rfind("item ", 0), 0u);
  }
}

}  // namespace
