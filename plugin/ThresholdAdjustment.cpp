// The threshold adjustment without a scan per step.
//
// The count of entries >= t reaches `expected` exactly when t <= v, v being the expected-th
// largest entry that is a number (NaN is never >= t). So: find v by a radix selection over the
// entries' order-preserving bit keys (three histogram passes, no copy of the field), replay the
// float sequence t = t - step until the literal loop would stop (t <= v, or t no longer above 0,
// which also catches NaN), and count once at that t. Both zeros select as zero, and v is only
// compared with t, so their order in the keys does not matter.
//
// One departure: where a step no longer changes t (t of 2^15 = 32768 or more, or infinite)
// while the count is short and t is above 0, the literal loop never ends; here the lowering
// stops at that t and its count is returned.
#include "ThresholdAdjustment.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int kHighBits = 11;
constexpr int kMiddleBits = 11;
constexpr int kLowBits = 10;
constexpr int kHighBuckets = 1 << kHighBits;
constexpr int kMiddleBuckets = 1 << kMiddleBits;
constexpr int kLowBuckets = 1 << kLowBits;
constexpr int kMiddleShift = kLowBits;
static_assert(kHighBuckets >= kMiddleBuckets && kHighBuckets >= kLowBuckets, "one histogram serves all passes");
constexpr int kHighShift = kLowBits + kMiddleBits;
constexpr std::uint32_t kSignBit = 0x80000000u;

// Unsigned keys in the order of the floats (NaN excluded): negatives reversed below positives.
std::uint32_t orderKey(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & kSignBit) ? ~bits : (bits | kSignBit);
}

float fromOrderKey(std::uint32_t key) {
  const std::uint32_t bits = (key & kSignBit) ? (key & ~kSignBit) : ~key;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The bucket, counted from the top, that holds the rank-th largest key (rank from 1, at most the
// histogram's total); rank becomes the rank within that bucket.
int bucketFromTop(const int histogram[], int buckets, int *rank) {
  int b = buckets - 1;
  while (histogram[b] < *rank) {
    *rank -= histogram[b];
    b--;
  }
  return b;
}

// Histogram of the top bits of the keys of the numbers of field[0..n-1]; returns their count.
int highHistogram(const float field[], int n, int histogram[kHighBuckets]) {
  std::memset(histogram, 0, sizeof(int) * kHighBuckets);
  int numbers = 0;
  for (int k = 0; k < n; k++) {
    if (!(field[k] == field[k])) continue;
    histogram[orderKey(field[k]) >> kHighShift]++;
    numbers++;
  }
  return numbers;
}

// The rank-th largest number among field[0..n-1], 1 <= rank <= their count, given the histogram
// of the top bits.
float selectFromTop(const float field[], int n, int rank, int histogram[kHighBuckets]) {
  const std::uint32_t high = static_cast<std::uint32_t>(bucketFromTop(histogram, kHighBuckets, &rank));

  std::memset(histogram, 0, sizeof(int) * kMiddleBuckets);
  for (int k = 0; k < n; k++) {
    if (!(field[k] == field[k])) continue;
    const std::uint32_t key = orderKey(field[k]);
    if ((key >> kHighShift) == high) histogram[(key >> kMiddleShift) & (kMiddleBuckets - 1)]++;
  }
  const std::uint32_t upper =
      (high << kMiddleBits) | static_cast<std::uint32_t>(bucketFromTop(histogram, kMiddleBuckets, &rank));

  std::memset(histogram, 0, sizeof(int) * kLowBuckets);
  for (int k = 0; k < n; k++) {
    if (!(field[k] == field[k])) continue;
    const std::uint32_t key = orderKey(field[k]);
    if ((key >> kMiddleShift) == upper) histogram[key & (kLowBuckets - 1)]++;
  }
  const std::uint32_t low = static_cast<std::uint32_t>(bucketFromTop(histogram, kLowBuckets, &rank));
  return fromOrderKey((upper << kLowBits) | low);
}

}  // namespace

float adjustThreshold(const float field[], int n, float t0, int expected, int *count) {
  // reachable: some t reaches the count; then it does exactly when t <= target.
  const bool always = expected <= 0;
  bool reachable = false;
  float target = 0.0f;
  if (!always) {
    int histogram[kHighBuckets];
    reachable = expected <= highHistogram(field, n, histogram);
    if (reachable) target = selectFromTop(field, n, expected, histogram);
  }

  float t = t0;
  for (;;) {
    const float lowered = t - kThresholdStep;
    const bool stuck = lowered == t;
    t = lowered;
    if (always || (reachable && t <= target) || !(t > 0.0f) || stuck) break;
  }

  int passing = 0;
  for (int k = 0; k < n; k++) passing += field[k] >= t;
  *count = passing;
  return t;
}
