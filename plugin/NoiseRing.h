// The deviates of a run of iterations, drawn in order and owning the normal deviate generator
// from start to finish: field k (from 0) is the next `perField` deviates of gasdev after field
// k - 1, in draw order, exactly as perField calls of gasdev would give them.
//
// Two kept stages (ThreadPool.h) share the drawing. The shuffler runs only the serial part of the
// stream (shuffleUniforms: the generator and its shuffle), in blocks of draws, a bounded number of
// blocks ahead, noting the generator before each block. The pair stage tests the draw pairs of
// the blocks in order and stores the accepted ones into the fields (storeAcceptedPairs), ahead of
// the consumer by a few fields (kNoiseSlots). The consumer turns the accepted pairs into deviates
// (gasdevFinishPairs), on as many threads as it likes, before it reads the field. The shuffler may
// have drawn past the last field when the run ends; finish sets the generator back to where the
// last field's draws end (the noted state of that block, shuffled on to the draw), so the next
// run goes on from there. Nothing else may use the generator between start and finish. Without a
// pair stage acquire stores the field itself, and without a shuffler the blocks are shuffled
// when they are needed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "AcceptedPairs.h"
#include "ThreadPool.h"
#include "random_fill.h"

// Fields the stages may hold: those of the consumer (two) and the rest drawn ahead, so that a
// field's noise is ready when its smoothing starts though the stages share the cores with it.
// Fewer for large fields, whose slots would weigh on the memory.
constexpr int kNoiseSlots = 5;
constexpr int kLargeFieldNoiseSlots = 3;
constexpr long kLargeFieldDeviates = 1L << 22;

// One field as drawn: its pairs still to be finished (random_fill.h).
struct DrawnField {
  float *values;  // perField entries
  const float *radius;
  DrawnPairs pairs;
};

class NoiseRing {
 public:
  // Allocates the slots and blocks (nrerror when that fails). The pair stage stores with the
  // instruction set the smoothing is given (ORVALIS_ISA).
  explicit NoiseRing(long perField);
  ~NoiseRing();  // ends a started run (its stages stop at the next block or field), releases all
  NoiseRing(const NoiseRing &) = delete;
  NoiseRing &operator=(const NoiseRing &) = delete;

  // The shuffler and the pair stage run as the stages' tasks until finish; the stages are the
  // caller's meanwhile.
  void start(int fields, long seed, BackgroundStage &shuffler, BackgroundStage &pairStage);
  // The next field in order, at most two acquired and not released at a time; waits
  // until it is drawn. Only one consumer thread at a time.
  DrawnField acquire();
  // The oldest acquired field may be drawn over.
  void release();
  // Waits for the stages to end; leaves the generator where the last field's draws end and
  // returns the seed as they leave it.
  long finish();

  // Draws per block, and blocks the shuffler may be ahead of the pair stage.
  static constexpr long kBlockPairs = 8192;
  static constexpr int kBlocks = 24;

 private:
  static void shuffleTask(void *self);
  static void pairTask(void *self);
  void shuffleBlocks();
  void storeFields();
  void shuffleBlock(long block);
  const std::uint32_t *blockOutputs(long block);
  bool storeField(int field);
  long nextAccepted(float values[], float radius[], long room);
  void stop();

  long perField_;
  int slotCount_;  // kNoiseSlots, or kLargeFieldNoiseSlots for large fields
  AcceptedPairsStore store_;
  float *slots_[kNoiseSlots];
  float *radius_[kNoiseSlots];
  DrawnPairs drawnPairs_[kNoiseSlots];
  std::uint32_t *blocks_;          // kBlocks blocks of 2 kBlockPairs draws
  UniformShuffle noted_[kBlocks];  // the generator before each block in the ring
  std::uint32_t *replay_;          // one block's draws, for finish
  UniformShuffle shuffle_{};       // the shuffler's generator
  std::mutex lock_;
  std::condition_variable changed_;
  int fields_ = 0;
  int drawn_ = 0;     // fields complete
  int acquired_ = 0;  // fields handed to the consumer
  int released_ = 0;  // fields the consumer is done with
  long blocksShuffled_ = 0;
  long blocksDone_ = 0;  // blocks the pair stage has finished with
  // The pair stage's place in the stream: the pair next looked at.
  long block_ = 0, pair_ = 0;
  bool streaming_ = false;  // the fast stream began (the generator is in shuffle_ and the blocks)
  float begun_[4] = {};     // deviates gasdev made itself at the start, not yet stored
  int begunCount_ = 0, begunUsed_ = 0;
  bool hasWaiting_ = false;  // the second deviate of a split pair, for the next field
  float waiting_ = 0.0f;
  long seed_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  BackgroundStage *shuffler_ = nullptr;   // the stage running the shuffler, null without one
  BackgroundStage *pairStage_ = nullptr;  // the stage running the pair stage, null without one
};
