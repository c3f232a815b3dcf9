#include "NoiseRing.h"

#include "nrutil.h"
#include "random_fill.h"

// --- NoiseRing ---------------------------------------------------------------------------------

NoiseRing::NoiseRing(long perField) : perField_(perField) {
  for (int k = 0; k < kNoiseSlots; k++) {
    slots_[k] = vector(0, perField_ - 1);
    radius_[k] = vector(0, gasdevPairCapacity(perField_) - 1);
  }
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
  for (int k = 0; k < kNoiseSlots; k++) {
    free_vector(slots_[k], 0, perField_ - 1);
    free_vector(radius_[k], 0, gasdevPairCapacity(perField_) - 1);
  }
}

void NoiseRing::start(int fields, long seed, BackgroundStage &stage) {
  fields_ = fields;
  drawn_ = acquired_ = released_ = 0;
  abandoned_ = false;
  seed_ = seed;
  running_ = true;
  // No thread: acquire draws each field when it is asked for.
  producer_ = stage.post(produceTask, this) ? &stage : nullptr;
}

void NoiseRing::produceTask(void *self) { static_cast<NoiseRing *>(self)->produce(); }

void NoiseRing::drawField(int field) {
  const int slot = field % kNoiseSlots;
  drawnPairs_[slot] = gasdevDrawPairs(slots_[slot], radius_[slot], perField_, &seed_);
}

void NoiseRing::produce() {
  for (int field = 0; field < fields_; field++) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [this, field] { return abandoned_ || field - released_ < kNoiseSlots; });
      if (abandoned_) return;
    }
    drawField(field);
    {
      std::lock_guard<std::mutex> hold(lock_);
      drawn_ = field + 1;
    }
    changed_.notify_all();
  }
}

DrawnField NoiseRing::acquire() {
  const int field = acquired_;
  if (producer_ == nullptr) {
    drawField(field);  // the slot is free: at most kNoiseSlots - 1 fields are held
    drawn_ = field + 1;
  } else {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this, field] { return drawn_ > field; });
  }
  acquired_ = field + 1;
  const int slot = field % kNoiseSlots;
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
  if (producer_ != nullptr) producer_->wait();
  producer_ = nullptr;
  running_ = false;
  return seed_;
}
