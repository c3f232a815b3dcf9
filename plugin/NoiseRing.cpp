#include "NoiseRing.h"

#include <algorithm>
#include <cstdlib>

#include "nrutil.h"
#include "random_fill.h"

namespace {

constexpr long kBlockDraws = 2 * NoiseRing::kBlockPairs;
// gasdev's own path at the start of a run makes at most three deviates (random_fill.h).
constexpr long kBegunCapacity = 4;

std::uint32_t *drawBuffer(long draws) {
  auto *buffer = static_cast<std::uint32_t *>(std::malloc(sizeof(std::uint32_t) * static_cast<std::size_t>(draws)));
  if (buffer == nullptr) nrerror("allocation failure in NoiseRing()");
  return buffer;
}

}  // namespace

NoiseRing::NoiseRing(long perField)
    : perField_(perField),
      slotCount_(perField > kLargeFieldDeviates ? kLargeFieldNoiseSlots : kNoiseSlots),
      store_(acceptedPairsStoreFor(smoothingOptionsFromEnvironment().isa)) {
  for (int k = 0; k < slotCount_; k++) {
    slots_[k] = vector(0, perField_ - 1);
    radius_[k] = vector(0, gasdevPairCapacity(perField_) - 1);
  }
  blocks_ = drawBuffer(kBlocks * kBlockDraws);
  replay_ = drawBuffer(kBlockDraws);
}

NoiseRing::~NoiseRing() {
  // A consumer that stops early leaves the stages waiting: let them go.
  if (running_) {
    stop();
    finish();
  }
  for (int k = 0; k < slotCount_; k++) {
    free_vector(slots_[k], 0, perField_ - 1);
    free_vector(radius_[k], 0, gasdevPairCapacity(perField_) - 1);
  }
  std::free(blocks_);
  std::free(replay_);
}

void NoiseRing::start(int fields, long seed, BackgroundStage &shuffler, BackgroundStage &pairStage) {
  fields_ = fields;
  drawn_ = acquired_ = released_ = 0;
  blocksShuffled_ = blocksDone_ = 0;
  block_ = pair_ = 0;
  hasWaiting_ = false;
  stopping_ = false;
  seed_ = seed;
  running_ = true;
  const long total = perField_ * std::max(fields, 0);
  begunCount_ = static_cast<int>(gasdevStreamBegin(begun_, std::min(total, kBegunCapacity), &seed_, &shuffle_));
  begunUsed_ = 0;
  streaming_ = begunCount_ < total;
  noted_[0] = shuffle_;
  shuffler_ = streaming_ && shuffler.post(shuffleTask, this) ? &shuffler : nullptr;
  // No pair stage: acquire stores each field when it is asked for.
  pairStage_ = pairStage.post(pairTask, this) ? &pairStage : nullptr;
}

void NoiseRing::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void NoiseRing::shuffleTask(void *self) { static_cast<NoiseRing *>(self)->shuffleBlocks(); }
void NoiseRing::pairTask(void *self) { static_cast<NoiseRing *>(self)->storeFields(); }

void NoiseRing::shuffleBlock(long block) {
  const int slot = static_cast<int>(block % kBlocks);
  noted_[slot] = shuffle_;
  shuffleUniforms(&shuffle_, blocks_ + slot * kBlockDraws, kBlockDraws);
}

// Ahead of the pair stage by at most kBlocks blocks, until the run is over.
void NoiseRing::shuffleBlocks() {
  for (long block = 0;; block++) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [this, block] { return stopping_ || block - blocksDone_ < kBlocks; });
      if (stopping_) return;
    }
    shuffleBlock(block);
    {
      std::lock_guard<std::mutex> hold(lock_);
      blocksShuffled_ = block + 1;
    }
    changed_.notify_all();
  }
}

// The draws of a block, once shuffled; null when the run is being ended.
const std::uint32_t *NoiseRing::blockOutputs(long block) {
  if (shuffler_ == nullptr) {
    if (block >= blocksShuffled_) {
      shuffleBlock(block);
      blocksShuffled_ = block + 1;
    }
  } else {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this, block] { return stopping_ || blocksShuffled_ > block; });
    if (blocksShuffled_ <= block) return nullptr;
  }
  return blocks_ + (block % kBlocks) * kBlockDraws;
}

// The next `room` accepted pairs of the stream, stored as storeAcceptedPairs stores them; -1 when
// the run is being ended.
long NoiseRing::nextAccepted(float values[], float radius[], long room) {
  long stored = 0;
  while (stored < room) {
    if (pair_ == kBlockPairs) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        blocksDone_ = ++block_;
      }
      pair_ = 0;
      changed_.notify_all();
    }
    const std::uint32_t *outputs = blockOutputs(block_);
    if (outputs == nullptr) return -1;
    long next = pair_;
    stored += store_(outputs, pair_, kBlockPairs, values + 2 * stored, radius + stored, room - stored, &next);
    pair_ = next;
  }
  return stored;
}

// Field `field` into its slot as gasdevDrawPairs would draw it: the deviates already made (those of
// gasdev's own path, the second of a pair split by the previous field), then accepted pairs, and
// a last entry that splits a pair when an odd number is left. False when the run is being ended.
bool NoiseRing::storeField(int field) {
  const int slot = field % slotCount_;
  float *values = slots_[slot];
  long n = 0;
  while (n < perField_ && begunUsed_ < begunCount_) values[n++] = begun_[begunUsed_++];
  if (n < perField_ && hasWaiting_) {
    values[n++] = waiting_;
    hasWaiting_ = false;
  }
  const long first = n;
  long pairs = 0;
  const long room = (perField_ - n) / 2;
  if (room > 0) {
    pairs = nextAccepted(values + n, radius_[slot], room);
    if (pairs < 0) return false;
    n += 2 * pairs;
  }
  if (n < perField_) {
    float pair[2], squaredRadius;
    if (nextAccepted(pair, &squaredRadius, 1) < 0) return false;
    const float fac = gasdevPairFactor(squaredRadius);
    values[n++] = pair[0] * fac;
    waiting_ = pair[1] * fac;
    hasWaiting_ = true;
  }
  drawnPairs_[slot] = DrawnPairs{first, pairs};
  return true;
}

void NoiseRing::storeFields() {
  for (int field = 0; field < fields_; field++) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [this, field] { return stopping_ || field - released_ < slotCount_; });
      if (stopping_) return;
    }
    if (!storeField(field)) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      drawn_ = field + 1;
    }
    changed_.notify_all();
  }
  stop();  // the last field is stored: the shuffler is done
}

DrawnField NoiseRing::acquire() {
  const int field = acquired_;
  if (pairStage_ == nullptr) {
    storeField(field);  // the slot is free: at most two fields are held
    drawn_ = field + 1;
    if (drawn_ == fields_) stop();
  } else {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this, field] { return drawn_ > field; });
  }
  acquired_ = field + 1;
  const int slot = field % slotCount_;
  return DrawnField{slots_[slot], radius_[slot], drawnPairs_[slot]};
}

void NoiseRing::release() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    released_++;
  }
  changed_.notify_all();
}

long NoiseRing::finish() {
  if (pairStage_ != nullptr) pairStage_->wait();
  if (shuffler_ != nullptr) {
    stop();  // a run that stored nothing more, or was ended early
    shuffler_->wait();
  }
  pairStage_ = shuffler_ = nullptr;
  if (streaming_) {
    // The generator before the pair stage's block, shuffled on to the draw after its last pair.
    UniformShuffle end = noted_[block_ % kBlocks];
    shuffleUniforms(&end, replay_, 2 * pair_);
    gasdevStreamEnd(end, &seed_, hasWaiting_, waiting_);
    streaming_ = false;
  }
  running_ = false;
  return seed_;
}
