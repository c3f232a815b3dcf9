// AVX2 (8 floats a vector; no fused multiply-add, so the bits are the baseline's): the fast mode's vector work, from
// the common body. Only this file's functions carry its target.
#include <Random123/philox.h>
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "SeparableFieldKernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
namespace {

// Philox4x32-10 on 8 blocks at once, one vector per counter word: each round's two 32 x 32 -> 64
// bit products by vpmuludq on the even and the odd lanes. The same words as Random123's philox4x32.
inline __m256i mulLow(__m256i even, __m256i odd) { return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA); }
inline __m256i mulHigh(__m256i even, __m256i odd) { return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA); }

int philoxVectors(const CounterNoiseKey &key, std::uint32_t firstBlock, int blocks, std::uint32_t radial[],
                  std::uint32_t angular[]) {
  constexpr int kLanes = 8;
  const __m256i m0 = _mm256_set1_epi64x(PHILOX_M4x32_0), m1 = _mm256_set1_epi64x(PHILOX_M4x32_1);
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int j = 0;
  for (; j + kLanes <= blocks; j += kLanes) {
    __m256i c0 =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(firstBlock + static_cast<std::uint32_t>(j))), steps);
    __m256i c1 = _mm256_set1_epi32(static_cast<int>(key.iteration));
    __m256i c2 = _mm256_set1_epi32(static_cast<int>(key.stream));
    __m256i c3 = _mm256_set1_epi32(static_cast<int>(kCounterNoiseTag));
    std::uint32_t k0 = static_cast<std::uint32_t>(key.seed), k1 = static_cast<std::uint32_t>(key.seed >> 32);
    for (int round = 0; round < 10; round++) {
      if (round > 0) {
        k0 += PHILOX_W32_0;
        k1 += PHILOX_W32_1;
      }
      const __m256i e0 = _mm256_mul_epu32(c0, m0), o0 = _mm256_mul_epu32(_mm256_srli_epi64(c0, 32), m0);
      const __m256i e2 = _mm256_mul_epu32(c2, m1), o2 = _mm256_mul_epu32(_mm256_srli_epi64(c2, 32), m1);
      const __m256i hi0 = mulHigh(e0, o0), lo0 = mulLow(e0, o0);
      const __m256i hi1 = mulHigh(e2, o2), lo1 = mulLow(e2, o2);
      const __m256i n0 = _mm256_xor_si256(_mm256_xor_si256(hi1, c1), _mm256_set1_epi32(static_cast<int>(k0)));
      const __m256i n2 = _mm256_xor_si256(_mm256_xor_si256(hi0, c3), _mm256_set1_epi32(static_cast<int>(k1)));
      c0 = n0;
      c1 = lo1;
      c2 = n2;
      c3 = lo0;
    }
    // Block b's words (w0, w2) go to radial[2b], radial[2b + 1]; (w1, w3) to angular.
    const __m256i rLow = _mm256_unpacklo_epi32(c0, c2), rHigh = _mm256_unpackhi_epi32(c0, c2);
    const __m256i aLow = _mm256_unpacklo_epi32(c1, c3), aHigh = _mm256_unpackhi_epi32(c1, c3);
    __m256i *r = reinterpret_cast<__m256i *>(radial + 2 * j);
    __m256i *a = reinterpret_cast<__m256i *>(angular + 2 * j);
    _mm256_storeu_si256(r, _mm256_permute2x128_si256(rLow, rHigh, 0x20));
    _mm256_storeu_si256(r + 1, _mm256_permute2x128_si256(rLow, rHigh, 0x31));
    _mm256_storeu_si256(a, _mm256_permute2x128_si256(aLow, aHigh, 0x20));
    _mm256_storeu_si256(a + 1, _mm256_permute2x128_si256(aLow, aHigh, 0x31));
  }
  return j;
}

// Sums kept side by side in the smoothing passes: sixteen registers of eight floats.
constexpr int kBlockVectors = 8;

#include "SeparableFieldBody.h"
}  // namespace

const SeparableFieldKernels kSeparableFieldAvx2 = {
    fillNormals, smoothPlanes, meanVariance, varianceAbout, varianceGathering, standardise, standardisedCandidates};

#if defined(__clang__)
#pragma clang attribute pop
#endif
