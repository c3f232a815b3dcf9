// gasdev's pair test and storing, eight pairs a vector (AcceptedPairs.h). Only this file's
// functions carry the AVX2 target.
#include <immintrin.h>

#include <cstdint>

#include "AcceptedPairs.h"
#include "random_fill.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif
namespace {

// ran1's scale and its largest uniform, as the scalar form has them.
constexpr double kScale = 1.0 / 2147483647.0;
constexpr float kLargest = 0x1.fffffcp-1f;

// For each 8-bit mask of accepted lanes, the lanes to gather so that the accepted ones come
// first, in order.
struct PackTables {
  std::int32_t floats[256][8];  // single floats (the squared radii)
  std::int32_t pairs[16][8];    // float pairs, by a 4-bit mask of pairs
  PackTables() : floats(), pairs() {
    for (int mask = 0; mask < 256; mask++) {
      int n = 0;
      for (int lane = 0; lane < 8; lane++)
        if ((mask >> lane) & 1) floats[mask][n++] = lane;
      for (; n < 8; n++) floats[mask][n] = 0;
    }
    for (int mask = 0; mask < 16; mask++) {
      int n = 0;
      for (int pair = 0; pair < 4; pair++)
        if ((mask >> pair) & 1) {
          pairs[mask][2 * n] = 2 * pair;
          pairs[mask][2 * n + 1] = 2 * pair + 1;
          n++;
        }
      for (; n < 4; n++) pairs[mask][2 * n] = pairs[mask][2 * n + 1] = 0;
    }
  }
};

const PackTables &packTables() {
  static const PackTables tables;
  return tables;
}

// The centred uniforms of four table values: u = float(kScale y), capped at ran1's largest
// uniform by its bits (u > 0), then float(2 u - 1) in double.
inline __m128 centredFour(__m128i y) {
  const __m128 u = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(y), _mm256_set1_pd(kScale)));
  const __m128i capped = _mm_min_epu32(_mm_castps_si128(u), _mm_castps_si128(_mm_set1_ps(kLargest)));
  const __m256d twice = _mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_cvtps_pd(_mm_castsi128_ps(capped)));
  return _mm256_cvtpd_ps(_mm256_sub_pd(twice, _mm256_set1_pd(1.0)));
}

inline __m256 centredEight(const std::uint32_t *p) {
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  return _mm256_set_m128(centredFour(_mm256_extracti128_si256(y, 1)), centredFour(_mm256_castsi256_si128(y)));
}

}  // namespace

long storeAcceptedPairsAvx2(const std::uint32_t outputs[], long from, long to, float values[], float radius[],
                            long room, long *next) {
  const PackTables &tables = packTables();
  long stored = 0, j = from;
  // Whole groups of eight pairs while all eight would fit: the group's stores may write past its
  // accepted pairs, into room not yet used.
  for (; j + 8 <= to && stored + 8 <= room; j += 8) {
    const __m256 c0 = centredEight(outputs + 2 * j);      // a0 b0 a1 b1 a2 b2 a3 b3
    const __m256 c1 = centredEight(outputs + 2 * j + 8);  // a4 b4 ... a7 b7
    // a and b of pairs 0..7 in order: the shuffles give pairs 0 1 4 5 | 2 3 6 7.
    const __m256 a = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(c0, c1, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8));
    const __m256 b = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(c0, c1, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8));
    const __m256 squared = _mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
    const __m256 accepted = _mm256_and_ps(_mm256_cmp_ps(squared, _mm256_set1_ps(1.0f), _CMP_LT_OQ),
                                          _mm256_cmp_ps(squared, _mm256_setzero_ps(), _CMP_NEQ_OQ));
    const int mask = _mm256_movemask_ps(accepted);
    if (mask == 0) continue;
    const __m256i radiusOrder = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tables.floats[mask]));
    _mm256_storeu_ps(radius + stored, _mm256_permutevar8x32_ps(squared, radiusOrder));
    // Each pair as (b, a), the accepted ones first.
    const int low = mask & 15, high = mask >> 4;
    const __m256 swapped0 = _mm256_permute_ps(c0, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 swapped1 = _mm256_permute_ps(c1, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256i order0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tables.pairs[low]));
    const __m256i order1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tables.pairs[high]));
    const long lowCount = _mm_popcnt_u32(static_cast<unsigned>(low));
    _mm256_storeu_ps(values + 2 * stored, _mm256_permutevar8x32_ps(swapped0, order0));
    _mm256_storeu_ps(values + 2 * (stored + lowCount), _mm256_permutevar8x32_ps(swapped1, order1));
    stored += lowCount + _mm_popcnt_u32(static_cast<unsigned>(high));
  }
  if (j >= to || stored >= room) {
    *next = j;
    return stored;
  }
  return stored + storeAcceptedPairs(outputs, j, to, values + 2 * stored, radius + stored, room - stored, next);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Without the AVX2 target: this runs on any processor.
AcceptedPairsStore acceptedPairsStoreFor(SmoothingIsa isa) {
  const SmoothingIsa usable = isa < bestSmoothingIsa() ? isa : bestSmoothingIsa();
  return usable == SmoothingIsa::kBaseline ? storeAcceptedPairs : storeAcceptedPairsAvx2;
}
