// AVX-512F row kernel: 16 voxels per vector, up to four vectors (64 voxels) per pass, so that
// each noise row and each weight is fetched once for all of them; the last vector of a row
// masked. Only these functions carry the AVX-512F target; the rest of the library keeps the
// build's flags.
#include <immintrin.h>

#define ORVALIS_ROW_TARGET __attribute__((target("avx512f")))
#define ORVALIS_TARGET_AVX512 ORVALIS_ROW_TARGET

#include "SmoothingRowBody.h"

namespace {

constexpr int kOneBits = 0x3F800000;          // the float 1.0
constexpr int kBinadeSignificands = 1 << 23;  // floats in [1, 2)

struct Avx512Lanes {
  using Vec = __m512;
  using Mask = __mmask16;
  using Tail = Avx512Lanes;
  static constexpr int kLanes = 16;
  static constexpr bool kFused = true;
  static constexpr bool kMasked = true;
  static constexpr int kDividedVectors = 0;
  ORVALIS_TARGET_AVX512 static Vec zero() { return _mm512_setzero_ps(); }
  ORVALIS_TARGET_AVX512 static Vec broadcast(float v) { return _mm512_set1_ps(v); }
  ORVALIS_TARGET_AVX512 static Vec load(const float *p) { return _mm512_loadu_ps(p); }
  ORVALIS_TARGET_AVX512 static void store(float *p, Vec v) { _mm512_storeu_ps(p, v); }
  ORVALIS_TARGET_AVX512 static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
  ORVALIS_TARGET_AVX512 static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  ORVALIS_TARGET_AVX512 static Vec div(Vec a, Vec b) { return _mm512_div_ps(a, b); }
  ORVALIS_TARGET_AVX512 static Vec fnmadd(Vec a, Vec b, Vec c) { return _mm512_fnmadd_ps(a, b, c); }
  ORVALIS_TARGET_AVX512 static Vec fmadd(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
  ORVALIS_TARGET_AVX512 static Mask maskFirst(int lanes) { return static_cast<Mask>((1u << lanes) - 1u); }
  ORVALIS_TARGET_AVX512 static Vec loadMasked(const float *p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  ORVALIS_TARGET_AVX512 static void storeMasked(float *p, Mask m, Vec v) { _mm512_mask_storeu_ps(p, m, v); }
};

}  // namespace

ORVALIS_TARGET_AVX512 void smoothRowAvx512(const SmoothingRowArgs &args, TermDivision division) {
  smoothRowWith<Avx512Lanes>(args, division);
}

ORVALIS_TARGET_AVX512 bool reciprocalMatchesDivisionAvx512(float divisor, float reciprocal) {
  const __m512 s = _mm512_set1_ps(divisor);
  const __m512 r = _mm512_set1_ps(reciprocal);
  const __m512i step = _mm512_set1_epi32(Avx512Lanes::kLanes);
  __m512i bits = _mm512_add_epi32(_mm512_set1_epi32(kOneBits),
                                  _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  __mmask16 mismatch = 0;
  for (int i = 0; i < kBinadeSignificands; i += Avx512Lanes::kLanes) {
    const __m512 x = _mm512_castsi512_ps(bits);
    const __m512i quotient = _mm512_castps_si512(divideTerm<Avx512Lanes, TermDivision::kDivide>(x, s, r));
    const __m512i corrected = _mm512_castps_si512(divideTerm<Avx512Lanes, TermDivision::kCorrectedReciprocal>(x, s, r));
    mismatch = static_cast<__mmask16>(mismatch | _mm512_cmpneq_epi32_mask(quotient, corrected));
    bits = _mm512_add_epi32(bits, step);
  }
  return mismatch == 0;
}
