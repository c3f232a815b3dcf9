// The threshold adjustment without a scan per step.
//
// The count of entries >= t reaches `expected` exactly when t <= v, v being the expected-th
// largest entry that is a number (NaN is never >= t). So: find v by a radix selection over the
// entries' order-preserving bit keys (three histogram passes, no copy of the field), replay the
// float sequence t = t - step until the literal loop would stop (t <= v, or t no longer above 0,
// which also catches NaN), and count once at that t. The keys of v's top bucket are kept from the
// second pass, so that the third pass and, where t falls in that bucket, the count look at them
// alone. Both zeros select as zero, and v is only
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

// Interleaved histograms for the first pass: a smooth field's values crowd into a few buckets, and
// one histogram would make every count wait for the one before it in the same bucket.
constexpr int kHighHistograms = 4;
// Keys of the bucket that holds the target, kept for the last pass and the count when they fit.
constexpr int kCandidateCapacity = 8192;

// Histogram of the top bits of the keys of the numbers of field[0..n-1]; returns their count.
int highHistogram(const float field[], int n, int histogram[kHighBuckets]) {
  int partial[kHighHistograms][kHighBuckets];
  std::memset(partial, 0, sizeof partial);
  int numbers = 0;
  for (int k = 0; k < n; k++) {
    if (!(field[k] == field[k])) continue;
    partial[k % kHighHistograms][orderKey(field[k]) >> kHighShift]++;
    numbers++;
  }
  for (int b = 0; b < kHighBuckets; b++) {
    int total = 0;
    for (int h = 0; h < kHighHistograms; h++) total += partial[h][b];
    histogram[b] = total;
  }
  return numbers;
}

// The bucket of the target and what the count needs of it: the numbers in the buckets above, and
// the bucket's keys (when they fit in the candidates).
struct TargetBucket {
  std::uint32_t high = 0;
  int above = 0;
  int kept = -1;  // keys in candidates, -1 when they did not fit
  std::uint32_t candidates[kCandidateCapacity];
};

// The rank-th largest number among field[0..n-1], 1 <= rank <= their count, given the histogram
// of the top bits.
float selectFromTop(const float field[], int n, int rank, int histogram[kHighBuckets], TargetBucket *bucket) {
  const std::uint32_t high = static_cast<std::uint32_t>(bucketFromTop(histogram, kHighBuckets, &rank));
  bucket->high = high;
  for (int b = static_cast<int>(high) + 1; b < kHighBuckets; b++) bucket->above += histogram[b];
  const bool fits = histogram[high] <= kCandidateCapacity;

  std::memset(histogram, 0, sizeof(int) * kMiddleBuckets);
  int kept = 0;
  for (int k = 0; k < n; k++) {
    if (!(field[k] == field[k])) continue;
    const std::uint32_t key = orderKey(field[k]);
    if ((key >> kHighShift) != high) continue;
    histogram[(key >> kMiddleShift) & (kMiddleBuckets - 1)]++;
    if (fits) bucket->candidates[kept++] = key;
  }
  const std::uint32_t upper =
      (high << kMiddleBits) | static_cast<std::uint32_t>(bucketFromTop(histogram, kMiddleBuckets, &rank));

  std::memset(histogram, 0, sizeof(int) * kLowBuckets);
  if (fits) {
    bucket->kept = kept;
    for (int i = 0; i < kept; i++) {
      const std::uint32_t key = bucket->candidates[i];
      if ((key >> kMiddleShift) == upper) histogram[key & (kLowBuckets - 1)]++;
    }
  } else {
    for (int k = 0; k < n; k++) {
      if (!(field[k] == field[k])) continue;
      const std::uint32_t key = orderKey(field[k]);
      if ((key >> kMiddleShift) == upper) histogram[key & (kLowBuckets - 1)]++;
    }
  }
  const std::uint32_t low = static_cast<std::uint32_t>(bucketFromTop(histogram, kLowBuckets, &rank));
  return fromOrderKey((upper << kLowBits) | low);
}

// Entries >= t. A positive t inside the target's bucket splits only that bucket: the numbers above
// it are all larger, those below all smaller, and among positive numbers the keys keep the order.
int countFrom(const float field[], int n, float t, const TargetBucket &bucket) {
  if (bucket.kept >= 0 && t > 0.0f && (orderKey(t) >> kHighShift) == bucket.high) {
    const std::uint32_t from = orderKey(t);
    int passing = bucket.above;
    for (int i = 0; i < bucket.kept; i++) passing += bucket.candidates[i] >= from;
    return passing;
  }
  int passing = 0;
  for (int k = 0; k < n; k++) passing += field[k] >= t;
  return passing;
}

}  // namespace

float adjustThreshold(const float field[], int n, float t0, int expected, int *count) {
  // reachable: some t reaches the count; then it does exactly when t <= target.
  const bool always = expected <= 0;
  bool reachable = false;
  float target = 0.0f;
  TargetBucket bucket;
  if (!always) {
    int histogram[kHighBuckets];
    reachable = expected <= highHistogram(field, n, histogram);
    if (reachable) target = selectFromTop(field, n, expected, histogram, &bucket);
  }

  float t = t0;
  for (;;) {
    const float lowered = t - kThresholdStep;
    const bool stuck = lowered == t;
    t = lowered;
    if (always || (reachable && t <= target) || !(t > 0.0f) || stuck) break;
  }

  *count = countFrom(field, n, t, bucket);
  return t;
}
