// Deterministic fields for the tests: a small linear congruential generator (test maps that do
// not depend on the standard library's distributions) and the library's own normal deviates.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

class TestNoise {
 public:
  explicit TestNoise(std::uint32_t seed) : state_(seed) {}
  // Uniform in [0, 1).
  float uniform() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(state_ >> 8) / 16777216.0f;
  }

 private:
  std::uint32_t state_;
};

// count values uniform in [low, high).
std::vector<float> noiseValues(int count, float low, float high, std::uint32_t seed);

// out[0..count-1] = gasdev's deviates with idum started at -seed (seed > 0); a deviate gasdev
// still holds from earlier draws comes first, as gasdev gives it.
void fillGasdev(float *out, long count, long seed);

}  // namespace testsupport
