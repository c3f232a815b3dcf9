// The library's kept threads: every slab of a run is done exactly once whatever the number of
// workers, runs in quick succession or after the threads have gone to sleep, a run from inside a
// task or beside another caller's run still completes, the stages run what they are handed, and
// no run starts a thread once the pool has grown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ThreadPool.h"

namespace {

struct Counts {
  std::vector<std::atomic<int>> calls;
  explicit Counts(int n) : calls(static_cast<std::size_t>(n)) {}
};

void countSlab(void *argument, int slab) { static_cast<Counts *>(argument)->calls[static_cast<std::size_t>(slab)]++; }

void expectEachOnce(const Counts &c, const char *what) {
  for (std::size_t k = 0; k < c.calls.size(); k++) ASSERT_EQ(c.calls[k].load(), 1) << what << ", slab " << k;
}

TEST(ThreadPool, EverySlabOnceForAnyWorkerCount) {
  struct Case {
    int count, workers;
  } cases[] = {{0, 4}, {1, 8}, {3, 1}, {7, 3}, {100, 16}, {1000, 15}, {5, 40}};
  ThreadPool pool;
  for (const Case &c : cases)
    for (int repeat = 0; repeat < 20; repeat++) {
      Counts counts(c.count);
      pool.run(countSlab, &counts, c.count, c.workers);
      expectEachOnce(counts, (std::to_string(c.count) + " slabs, " + std::to_string(c.workers) + " workers").c_str());
    }
}

struct Nested {
  ThreadPool *pool;
  Counts *inner;
};

void nestedSlab(void *argument, int slab) {
  Nested &n = *static_cast<Nested *>(argument);
  Counts local(10);
  n.pool->run(countSlab, &local, 10, 4);  // the pool is busy: done on this thread
  expectEachOnce(local, "inner run");
  n.inner->calls[static_cast<std::size_t>(slab)]++;
}

TEST(ThreadPool, RunsFromInsideATaskAndFromTwoCallersComplete) {
  ThreadPool pool;
  Counts outer(32);
  Nested nested{&pool, &outer};
  pool.run(nestedSlab, &nested, 32, 6);
  expectEachOnce(outer, "outer run");

  Counts first(500), second(500);
  std::thread other([&] {
    for (int k = 0; k < 50; k++) {
      Counts c(10);
      pool.run(countSlab, &c, 10, 6);
      expectEachOnce(c, "other caller");
    }
    pool.run(countSlab, &second, 500, 6);
  });
  pool.run(countSlab, &first, 500, 6);
  other.join();
  expectEachOnce(first, "first caller");
  expectEachOnce(second, "second caller");
}

TEST(ThreadPool, GrowsOnceAndKeepsItsThreads) {
  ThreadPool pool;
  Counts a(64);
  pool.run(countSlab, &a, 64, 5);
  EXPECT_EQ(pool.threadCount(), 4);
  for (int k = 0; k < 10; k++) {
    Counts c(64);
    pool.run(countSlab, &c, 64, 3);
  }
  EXPECT_EQ(pool.threadCount(), 4);  // fewer workers asked for: no thread ended or added
}

// Threads that took part in a run watch for the next before they sleep: runs right after one
// another, after the watch has ended, with more workers than the last run had (threads asleep
// all along), and a pool ended while its threads still watch.
TEST(ThreadPool, RunsInQuickSuccessionAndAfterTheWatch) {
  ThreadPool pool;
  const int workers[] = {8, 8, 3, 8, 15, 2, 15};
  for (int k = 0; k < 140; k++) {
    const int w = workers[k % 7];
    Counts c(40);
    pool.run(countSlab, &c, 40, w);
    expectEachOnce(c, ("run " + std::to_string(k) + ", " + std::to_string(w) + " workers").c_str());
    if (k % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  {
    ThreadPool ending;
    Counts c(16);
    ending.run(countSlab, &c, 16, 8);
    expectEachOnce(c, "the last run of a pool");
  }
}

void addOne(void *argument) { static_cast<std::atomic<int> *>(argument)->fetch_add(1); }

TEST(BackgroundStage, RunsEachPostedTask) {
  BackgroundStage stage;
  std::atomic<int> done{0};
  for (int k = 0; k < 100; k++) {
    ASSERT_TRUE(stage.post(addOne, &done));
    stage.wait();
    ASSERT_EQ(done.load(), k + 1);
  }
  stage.wait();  // nothing posted: returns at once
}

TEST(LibraryThreads, OneSetForTheLibrary) {
  EXPECT_EQ(&libraryThreads(), &libraryThreads());
  EXPECT_EQ(&libraryThreadPool(), &libraryThreads().pool);
}

}  // namespace
