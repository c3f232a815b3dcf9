// AVX2 (with FMA) row kernel: 8 voxels per vector, up to four vectors (32 voxels) per pass, the
// last vector of a row masked. Only these functions carry the AVX2/FMA target; the rest of the
// library keeps the build's flags.
#include <immintrin.h>

// The intrinsics below need this attribute on each function that uses them when the build's own
// flags do not enable AVX2 and FMA.
#define ORVALIS_ROW_TARGET __attribute__((target("avx2,fma")))
#define ORVALIS_TARGET_AVX2 ORVALIS_ROW_TARGET

#include "SmoothingRowBody.h"

namespace {

constexpr int kOneBits = 0x3F800000;          // the float 1.0
constexpr int kBinadeSignificands = 1 << 23;  // floats in [1, 2)

struct Avx2Lanes {
  using Vec = __m256;
  using Mask = __m256i;
  using Tail = Avx2Lanes;
  static constexpr int kLanes = 8;
  static constexpr bool kFused = true;
  static constexpr bool kMasked = true;
  static constexpr int kDividedVectors = 1;
  ORVALIS_TARGET_AVX2 static Vec zero() { return _mm256_setzero_ps(); }
  ORVALIS_TARGET_AVX2 static Vec broadcast(float v) { return _mm256_set1_ps(v); }
  ORVALIS_TARGET_AVX2 static Vec load(const float *p) { return _mm256_loadu_ps(p); }
  ORVALIS_TARGET_AVX2 static void store(float *p, Vec v) { _mm256_storeu_ps(p, v); }
  ORVALIS_TARGET_AVX2 static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  ORVALIS_TARGET_AVX2 static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  ORVALIS_TARGET_AVX2 static Vec div(Vec a, Vec b) { return _mm256_div_ps(a, b); }
  // Computes c - a * b with a single rounding, which the residual of the corrected quotient relies
  // on.
  ORVALIS_TARGET_AVX2 static Vec fnmadd(Vec a, Vec b, Vec c) { return _mm256_fnmadd_ps(a, b, c); }
  ORVALIS_TARGET_AVX2 static Vec fmadd(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
  // Lanes 0 .. lanes-1 set (sign bit).
  ORVALIS_TARGET_AVX2 static Mask maskFirst(int lanes) {
    // For lanes = 3 the comparison 3 > 0, 1, 2, 3... sets the first three lanes; 8 sets all of
    // them and 0 none.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // Lanes outside the mask read as zero without touching memory, so a short tail cannot run past
  // the end of the array.
  ORVALIS_TARGET_AVX2 static Vec loadMasked(const float *p, Mask m) { return _mm256_maskload_ps(p, m); }
  ORVALIS_TARGET_AVX2 static void storeMasked(float *p, Mask m, Vec v) { _mm256_maskstore_ps(p, m, v); }
};

}  // namespace

// Must run only on a CPU with AVX2 and FMA; usableIsa in Smoothing.cpp lowers the request before
// this kernel is chosen.
ORVALIS_TARGET_AVX2 void smoothRowAvx2(const SmoothingRowArgs &args, TermDivision division) {
  smoothRowWith<Avx2Lanes>(args, division);
}

ORVALIS_TARGET_AVX2 bool reciprocalMatchesDivisionAvx2(float divisor, float reciprocal) {
  const __m256 s = _mm256_set1_ps(divisor);
  const __m256 r = _mm256_set1_ps(reciprocal);
  const __m256i step = _mm256_set1_epi32(Avx2Lanes::kLanes);
  // Within a binade consecutive bit patterns are consecutive floats, so this holds 1.0 and the
  // next seven.
  __m256i bits = _mm256_add_epi32(_mm256_set1_epi32(kOneBits), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  __m256i mismatch = _mm256_setzero_si256();
  for (int i = 0; i < kBinadeSignificands; i += Avx2Lanes::kLanes) {
    const __m256 x = _mm256_castsi256_ps(bits);
    const __m256i quotient = _mm256_castps_si256(divideTerm<Avx2Lanes, TermDivision::kDivide>(x, s, r));
    const __m256i corrected = _mm256_castps_si256(divideTerm<Avx2Lanes, TermDivision::kCorrectedReciprocal>(x, s, r));
    // Compares bits rather than values and keeps any difference; one differing lane in the 2^20
    // passes is enough to fail the divisor.
    mismatch = _mm256_or_si256(mismatch, _mm256_xor_si256(quotient, corrected));
    // The last pass ends at 0x3FFFFFFF, the largest float below 2.
    bits = _mm256_add_epi32(bits, step);
  }
  return _mm256_testz_si256(mismatch, mismatch) != 0;
}
