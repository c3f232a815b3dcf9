// AVX-512F (16 floats a vector): the null-field kernels from the common body.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "NullFieldKernels.h"

namespace engine {

namespace {

constexpr int kWidth = 16;
typedef float F __attribute__((vector_size(64)));
typedef std::int32_t I __attribute__((vector_size(64)));
typedef std::uint32_t U __attribute__((vector_size(64)));

// The zero-masked forms here: the plain ones trip a false uninitialised-value warning in GCC 12.
inline F sqrtLanes(F x) { return (F)_mm512_maskz_sqrt_ps(0xFFFF, (__m512)x); }
inline F maxLanes(F a, F b) { return (F)_mm512_maskz_max_ps(0xFFFF, (__m512)a, (__m512)b); }
inline bool anyLane(I m) { return _mm512_test_epi32_mask((__m512i)m, (__m512i)m) != 0; }
constexpr bool kManyRegisters = true;  // 32 vector registers
constexpr bool kShiftsLanes = true;
// One instruction, where a read from p would mostly straddle two cache lines.
template <int S>
inline F shiftedLanes(F lo, F hi, const float *) {
  return (F)_mm512_maskz_alignr_epi32(0xFFFF, (__m512i)hi, (__m512i)lo, S);
}
inline I insideOfBytes(const std::uint8_t *p) {
  return (I)_mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))) != 0;
}

constexpr int kNoiseBlocksAtOnce = 2;

#include "NullFieldKernelBody.h"

}  // namespace

const NullFieldKernels &avx512NullFieldKernels() {
  static const NullFieldKernels kernels = {"avx512", deviatesBody, alongBody, acrossBody, extremesBody};
  return kernels;
}

}  // namespace engine
