// The baseline table (4 floats a vector, the x86-64 base set SSE2) and the choice among the
// tables.
#include "NullFieldKernels.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace engine {

namespace {

constexpr int kWidth = 4;
typedef float F __attribute__((vector_size(16)));
typedef std::int32_t I __attribute__((vector_size(16)));
typedef std::uint32_t U __attribute__((vector_size(16)));

inline F sqrtLanes(F x) { return (F)_mm_sqrt_ps((__m128)x); }
inline F maxLanes(F a, F b) { return (F)_mm_max_ps((__m128)a, (__m128)b); }
// Only the sign bit of each lane is read, so m has to be a comparison mask, all ones or all zeros
// per lane; a lane holding 1 would count as unset.
inline bool anyLane(I m) { return _mm_movemask_ps((__m128)m) != 0; }
constexpr bool kManyRegisters = false;  // 16 vector registers
constexpr bool kShiftsLanes = false;
// The two vectors are ignored: p must point at the floats the shift would give, at any alignment.
template <int S>
inline F shiftedLanes(F, F, const float *p) {
  F v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Reads exactly four bytes and widens them by interleaving zeros twice: bytes 0, 7, 0, 255 become
// those integers, then the mask 0, -1, 0, -1.
inline I insideOfBytes(const std::uint8_t *p) {
  std::int32_t word;
  std::memcpy(&word, p, sizeof word);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_cvtsi32_si128(word);
  const __m128i lanes = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
  return (I)lanes != 0;
}

constexpr int kNoiseBlocksAtOnce = 1;

#include "NullFieldKernelBody.h"

// A name not listed here gives false.
bool machineRuns(const char *set) {
  __builtin_cpu_init();
  if (std::strcmp(set, "avx512") == 0) return __builtin_cpu_supports("avx512f");
  if (std::strcmp(set, "avx2") == 0) return __builtin_cpu_supports("avx2");
  return std::strcmp(set, "baseline") == 0;
}

}  // namespace

const NullFieldKernels &baselineNullFieldKernels() {
  static const NullFieldKernels kernels = {"baseline", deviatesBody, alongBody, acrossBody, extremesBody};
  return kernels;
}

// Pushed from narrowest to widest, because nullFieldKernels() takes the last entry; a new set must
// keep that order.
std::vector<const NullFieldKernels *> nullFieldKernelsHere() {
  std::vector<const NullFieldKernels *> here = {&baselineNullFieldKernels()};
  if (machineRuns("avx2")) here.push_back(&avx2NullFieldKernels());
  if (machineRuns("avx512")) here.push_back(&avx512NullFieldKernels());
  return here;
}

const NullFieldKernels &nullFieldKernels() {
  static const NullFieldKernels *const chosen = nullFieldKernelsHere().back();
  return *chosen;
}

}  // namespace engine
