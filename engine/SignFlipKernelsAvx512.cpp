// AVX-512 (8 doubles a vector, no fused multiply-add): the sign-flip kernels from the common body.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "SignFlipKernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

constexpr int kLanes = 8;
constexpr int kPermBlock = 8;
constexpr int kRowVectors = 2;
// The zero-masked form: the plain one trips a false uninitialised-value warning in GCC 12.
#define ORVALIS_SIGNFLIP_WIDEN(from) _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(from))
#define ORVALIS_SIGNFLIP_MASKED_ADD(acc, flip, row) _mm512_mask_add_pd(acc, static_cast<__mmask8>(flip), acc, row)
#include "SignFlipKernelBody.h"

namespace engine {

const SignFlipKernels &avx512SignFlipKernels() {
  static const SignFlipKernels kernels = {"avx512", signedSumsBody, tValuesBody, candidatesBody};
  return kernels;
}

}  // namespace engine

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
