// AVX2 (8 floats a vector): the null-field kernels from the common body.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "NullFieldKernels.h"

namespace engine {

namespace {

constexpr int kWidth = 8;
typedef float F __attribute__((vector_size(32)));
typedef std::int32_t I __attribute__((vector_size(32)));
typedef std::uint32_t U __attribute__((vector_size(32)));

inline F sqrtLanes(F x) { return (F)_mm256_sqrt_ps((__m256)x); }
inline F maxLanes(F a, F b) { return (F)_mm256_max_ps((__m256)a, (__m256)b); }
inline bool anyLane(I m) { return _mm256_movemask_ps((__m256)m) != 0; }
constexpr bool kManyRegisters = false;  // 16 vector registers
constexpr bool kShiftsLanes = false;
// A read: a shift across the halves of a 256-bit vector takes two instructions.
template <int S>
inline F shiftedLanes(F, F, const float *p) {
  F v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline I insideOfBytes(const std::uint8_t *p) {
  return (I)_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))) != 0;
}

constexpr int kNoiseBlocksAtOnce = 2;

#include "NullFieldKernelBody.h"

}  // namespace

const NullFieldKernels &avx2NullFieldKernels() {
  static const NullFieldKernels kernels = {"avx2", deviatesBody, alongBody, acrossBody, extremesBody};
  return kernels;
}

}  // namespace engine
