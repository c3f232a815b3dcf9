// The x86-64 baseline (SSE2, 4 floats a vector): the fast mode's vector work, from the
// common body. Only this file's functions carry its target.
#include <Random123/philox.h>
#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "SeparableFieldKernels.h"

namespace {

// Philox4x32-10 on 4 blocks at once, one vector per counter word: each round's two 32 x 32 -> 64
// bit products by pmuludq on the even and the odd lanes. The same words as Random123's philox4x32.
inline void mulHighLow(__m128i even, __m128i odd, __m128i *high, __m128i *low) {
  const __m128i first = _mm_unpacklo_epi32(even, odd), second = _mm_unpackhi_epi32(even, odd);
  *low = _mm_unpacklo_epi64(first, second);
  *high = _mm_unpackhi_epi64(first, second);
}

int philoxVectors(const CounterNoiseKey &key, std::uint32_t firstBlock, int blocks, std::uint32_t radial[],
                  std::uint32_t angular[]) {
  constexpr int kLanes = 4;
  const __m128i m0 = _mm_set1_epi64x(PHILOX_M4x32_0), m1 = _mm_set1_epi64x(PHILOX_M4x32_1);
  const __m128i steps = _mm_setr_epi32(0, 1, 2, 3);
  int j = 0;
  for (; j + kLanes <= blocks; j += kLanes) {
    __m128i c0 = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(firstBlock + static_cast<std::uint32_t>(j))), steps);
    __m128i c1 = _mm_set1_epi32(static_cast<int>(key.iteration));
    __m128i c2 = _mm_set1_epi32(static_cast<int>(key.stream));
    __m128i c3 = _mm_set1_epi32(static_cast<int>(kCounterNoiseTag));
    std::uint32_t k0 = static_cast<std::uint32_t>(key.seed), k1 = static_cast<std::uint32_t>(key.seed >> 32);
    for (int round = 0; round < 10; round++) {
      if (round > 0) {
        k0 += PHILOX_W32_0;
        k1 += PHILOX_W32_1;
      }
      __m128i hi0, lo0, hi1, lo1;
      mulHighLow(_mm_mul_epu32(c0, m0), _mm_mul_epu32(_mm_srli_epi64(c0, 32), m0), &hi0, &lo0);
      mulHighLow(_mm_mul_epu32(c2, m1), _mm_mul_epu32(_mm_srli_epi64(c2, 32), m1), &hi1, &lo1);
      c0 = _mm_xor_si128(_mm_xor_si128(hi1, c1), _mm_set1_epi32(static_cast<int>(k0)));
      c2 = _mm_xor_si128(_mm_xor_si128(hi0, c3), _mm_set1_epi32(static_cast<int>(k1)));
      c1 = lo1;
      c3 = lo0;
    }
    __m128i *r = reinterpret_cast<__m128i *>(radial + 2 * j);
    __m128i *a = reinterpret_cast<__m128i *>(angular + 2 * j);
    _mm_storeu_si128(r, _mm_unpacklo_epi32(c0, c2));
    _mm_storeu_si128(r + 1, _mm_unpackhi_epi32(c0, c2));
    _mm_storeu_si128(a, _mm_unpacklo_epi32(c1, c3));
    _mm_storeu_si128(a + 1, _mm_unpackhi_epi32(c1, c3));
  }
  return j;
}

// Sums kept side by side in the smoothing passes: two registers a vector, sixteen in all.
constexpr int kBlockVectors = 4;

#include "SeparableFieldBody.h"
}  // namespace

const SeparableFieldKernels kSeparableFieldBaseline = {
    fillNormals, smoothPlanes, meanVariance, varianceAbout, varianceGathering, standardise, standardisedCandidates};
