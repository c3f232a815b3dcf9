// The deviates of a run of iterations, drawn in order by one producer that owns the normal
// deviate generator from start to finish: field k (from 0) is the next `perField` deviates of
// gasdev after field k - 1, in draw order, exactly as perField calls of gasdev would give them.
// The producer does only the serial part (gasdevDrawPairs: the generator, its shuffle, the test
// of each pair); the consumer turns the accepted pairs into deviates (gasdevFinishPairs), on as
// many threads as it likes, before it reads the field. The producer runs on one of the library's kept stages
// (ThreadPool.h), ahead of the consumer by at most kNoiseSlots fields, and stops after the last field asked for, so the
// generator ends where the last field's draws end. Nothing else may use the generator between
// start and finish. Without a thread, acquire draws the field.
#pragma once

#include <condition_variable>
#include <mutex>

#include "ThreadPool.h"
#include "random_fill.h"

constexpr int kNoiseSlots = 3;

// One field as drawn: its pairs still to be finished (random_fill.h).
struct DrawnField {
  float *values;  // perField entries
  const float *radius;
  DrawnPairs pairs;
};

class NoiseRing {
 public:
  explicit NoiseRing(long perField);  // allocates the slots (nrerror when that fails)
  ~NoiseRing();                       // ends a started run (the producer stops at the next field), releases the slots
  NoiseRing(const NoiseRing &) = delete;
  NoiseRing &operator=(const NoiseRing &) = delete;

  // The producer runs as the stage's task until finish; the stage is the caller's meanwhile.
  void start(int fields, long seed, BackgroundStage &stage);
  // The next field in order, at most kNoiseSlots - 1 acquired and not released at a time; waits
  // until it is drawn. Only one consumer thread at a time.
  DrawnField acquire();
  // The oldest acquired field may be drawn over.
  void release();
  // Waits for the producer to end; returns the seed as the last draw left it.
  long finish();

 private:
  static void produceTask(void *self);
  void produce();
  void drawField(int field);

  long perField_;
  float *slots_[kNoiseSlots];
  float *radius_[kNoiseSlots];
  DrawnPairs drawnPairs_[kNoiseSlots];
  std::mutex lock_;
  std::condition_variable changed_;
  int fields_ = 0;
  int drawn_ = 0;     // fields complete
  int acquired_ = 0;  // fields handed to the consumer
  int released_ = 0;  // fields the consumer is done with
  long seed_ = 0;
  bool running_ = false;
  bool abandoned_ = false;
  BackgroundStage *producer_ = nullptr;  // the stage running the producer, null without one
};
