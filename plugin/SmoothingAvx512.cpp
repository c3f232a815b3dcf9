// AVX-512F row kernel: 16 voxels per vector, up to four vectors (64 voxels) per pass, so that
// each noise row and each weight is fetched once for all of them. Only these functions carry the
// AVX-512F target; the rest of the library keeps the build's flags.
#include <immintrin.h>

#include "SmoothingRows.h"

#define ORVALIS_TARGET_AVX512 __attribute__((target("avx512f")))

namespace {

constexpr int kLanes = 16;
constexpr int kBlockVectors = 4;
constexpr int kOneBits = 0x3F800000;       // the float 1.0
constexpr int kBinadeSignificands = 1 << 23;  // floats in [1, 2)

template <TermDivision D>
ORVALIS_TARGET_AVX512 inline __m512 divideTerm(__m512 product, __m512 divisor, __m512 reciprocal) {
  if (D == TermDivision::kDivide) return _mm512_div_ps(product, divisor);
  if (D == TermDivision::kPowerOfTwo) return _mm512_mul_ps(product, reciprocal);
  // Corrected reciprocal: the residual product - q0 * divisor is exact in one fused step, and
  // one more fused step rounds q0 + residual * reciprocal to the quotient.
  const __m512 q0 = _mm512_mul_ps(product, reciprocal);
  const __m512 residual = _mm512_fnmadd_ps(q0, divisor, product);
  return _mm512_fmadd_ps(residual, reciprocal, q0);
}

// V vectors of voxels from z0 on; the last one holds only the lanes of lastMask.
template <TermDivision D, int V>
ORVALIS_TARGET_AVX512 void smoothBlock(const SmoothingRowArgs &args, int x, int y, int z0, __mmask16 lastMask) {
  float *out = args.volume[x][y] + z0;
  __m512 sum[V];
  #pragma GCC unroll 4
  for (int v = 0; v < V - 1; v++) sum[v] = _mm512_loadu_ps(out + v * kLanes);
  sum[V - 1] = _mm512_maskz_loadu_ps(lastMask, out + (V - 1) * kLanes);
  const __m512 divisor = _mm512_set1_ps(args.divisor);
  const __m512 reciprocal = _mm512_set1_ps(args.reciprocal);
  const int width = args.width;
  for (int a = 0; a < width; a++) {
    float **noisePlane = args.noise[x + a];
    float **kernelPlane = args.kernel[a];
    for (int b = 0; b < width; b++) {
      const float *noise = noisePlane[y + b] + z0;
      const float *weights = kernelPlane[b];
      for (int c = 0; c < width; c++) {
        const __m512 weight = _mm512_set1_ps(weights[c]);
        #pragma GCC unroll 4
        for (int v = 0; v < V - 1; v++) {
          const __m512 product = _mm512_mul_ps(_mm512_loadu_ps(noise + c + v * kLanes), weight);
          sum[v] = _mm512_add_ps(sum[v], divideTerm<D>(product, divisor, reciprocal));
        }
        const __m512 last = _mm512_maskz_loadu_ps(lastMask, noise + c + (V - 1) * kLanes);
        const __m512 product = _mm512_mul_ps(last, weight);
        sum[V - 1] = _mm512_add_ps(sum[V - 1], divideTerm<D>(product, divisor, reciprocal));
      }
    }
  }
  #pragma GCC unroll 4
  for (int v = 0; v < V - 1; v++) _mm512_storeu_ps(out + v * kLanes, sum[v]);
  _mm512_mask_storeu_ps(out + (V - 1) * kLanes, lastMask, sum[V - 1]);
}

template <TermDivision D>
ORVALIS_TARGET_AVX512 void smoothRow(const SmoothingRowArgs &args, int x, int y) {
  constexpr int kBlock = kLanes * kBlockVectors;
  constexpr __mmask16 kAll = 0xFFFF;
  int z = 0;
  for (; args.dimZ - z > kBlock; z += kBlock) smoothBlock<D, kBlockVectors>(args, x, y, z, kAll);
  const int rest = args.dimZ - z;  // 1 .. kBlock
  if (rest <= 0) return;
  const int vectors = (rest + kLanes - 1) / kLanes;
  const int lastLanes = rest - (vectors - 1) * kLanes;
  const __mmask16 lastMask = static_cast<__mmask16>((1u << lastLanes) - 1u);
  switch (vectors) {
    case 1: smoothBlock<D, 1>(args, x, y, z, lastMask); break;
    case 2: smoothBlock<D, 2>(args, x, y, z, lastMask); break;
    case 3: smoothBlock<D, 3>(args, x, y, z, lastMask); break;
    default: smoothBlock<D, 4>(args, x, y, z, lastMask); break;
  }
}

}  // namespace

ORVALIS_TARGET_AVX512 void smoothRowAvx512(const SmoothingRowArgs &args, TermDivision division, int x, int y) {
  switch (division) {
    case TermDivision::kDivide: smoothRow<TermDivision::kDivide>(args, x, y); break;
    case TermDivision::kPowerOfTwo: smoothRow<TermDivision::kPowerOfTwo>(args, x, y); break;
    case TermDivision::kCorrectedReciprocal: smoothRow<TermDivision::kCorrectedReciprocal>(args, x, y); break;
  }
}

ORVALIS_TARGET_AVX512 bool reciprocalMatchesDivisionAvx512(float divisor, float reciprocal) {
  const __m512 s = _mm512_set1_ps(divisor);
  const __m512 r = _mm512_set1_ps(reciprocal);
  const __m512i step = _mm512_set1_epi32(kLanes);
  __m512i bits = _mm512_add_epi32(_mm512_set1_epi32(kOneBits),
                                  _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  __mmask16 mismatch = 0;
  for (int i = 0; i < kBinadeSignificands; i += kLanes) {
    const __m512 x = _mm512_castsi512_ps(bits);
    const __m512i quotient = _mm512_castps_si512(divideTerm<TermDivision::kDivide>(x, s, r));
    const __m512i corrected = _mm512_castps_si512(divideTerm<TermDivision::kCorrectedReciprocal>(x, s, r));
    mismatch = static_cast<__mmask16>(mismatch | _mm512_cmpneq_epi32_mask(quotient, corrected));
    bits = _mm512_add_epi32(bits, step);
  }
  return mismatch == 0;
}
