// AVX2 (4 doubles a vector, no fused multiply-add): the sign-flip kernels from the common body.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "SignFlipKernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

constexpr int kLanes = 4;
constexpr int kPermBlock = 6;
constexpr int kRowVectors = 2;
#define ORVALIS_SIGNFLIP_WIDEN(from) _mm256_cvtps_pd(_mm_loadu_ps(from))
#include "SignFlipKernelBody.h"

namespace engine {

const SignFlipKernels &avx2SignFlipKernels() {
  static const SignFlipKernels kernels = {"avx2", signedSumsBody, tValuesBody, candidatesBody};
  return kernels;
}

}  // namespace engine

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
