// AVX2 (with FMA) row kernel: 8 voxels per vector, up to four vectors (32 voxels) per pass.
// Only these functions carry the AVX2/FMA target; the rest of the library keeps the build's flags.
#include <immintrin.h>

#include "SmoothingRows.h"

#define ORVALIS_TARGET_AVX2 __attribute__((target("avx2,fma")))

namespace {

constexpr int kLanes = 8;
constexpr int kBlockVectors = 4;
constexpr int kOneBits = 0x3F800000;          // the float 1.0
constexpr int kBinadeSignificands = 1 << 23;  // floats in [1, 2)

template <TermDivision D>
ORVALIS_TARGET_AVX2 inline __m256 divideTerm(__m256 product, __m256 divisor, __m256 reciprocal) {
  if (D == TermDivision::kDivide) return _mm256_div_ps(product, divisor);
  if (D == TermDivision::kPowerOfTwo) return _mm256_mul_ps(product, reciprocal);
  // Corrected reciprocal: exact residual in one fused step, then one fused rounding.
  const __m256 q0 = _mm256_mul_ps(product, reciprocal);
  const __m256 residual = _mm256_fnmadd_ps(q0, divisor, product);
  return _mm256_fmadd_ps(residual, reciprocal, q0);
}

// Lanes 0 .. lanes-1 set (sign bit), for the masked loads and stores of the last vector.
ORVALIS_TARGET_AVX2 inline __m256i laneMask(int lanes) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// V vectors of voxels from z0 on; the last one holds only the lanes of lastMask.
template <TermDivision D, int V>
ORVALIS_TARGET_AVX2 void smoothBlock(const SmoothingRowArgs &args, int x, int y, int z0, __m256i lastMask) {
  float *out = args.volume[x][y] + z0;
  __m256 sum[V];
  #pragma GCC unroll 4
  for (int v = 0; v < V - 1; v++) sum[v] = _mm256_loadu_ps(out + v * kLanes);
  sum[V - 1] = _mm256_maskload_ps(out + (V - 1) * kLanes, lastMask);
  const __m256 divisor = _mm256_set1_ps(args.divisor);
  const __m256 reciprocal = _mm256_set1_ps(args.reciprocal);
  const int width = args.width;
  for (int a = 0; a < width; a++) {
    float **noisePlane = args.noise[x + a];
    float **kernelPlane = args.kernel[a];
    for (int b = 0; b < width; b++) {
      const float *noise = noisePlane[y + b] + z0;
      const float *weights = kernelPlane[b];
      for (int c = 0; c < width; c++) {
        const __m256 weight = _mm256_set1_ps(weights[c]);
        #pragma GCC unroll 4
        for (int v = 0; v < V - 1; v++) {
          const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(noise + c + v * kLanes), weight);
          sum[v] = _mm256_add_ps(sum[v], divideTerm<D>(product, divisor, reciprocal));
        }
        const __m256 last = _mm256_maskload_ps(noise + c + (V - 1) * kLanes, lastMask);
        const __m256 product = _mm256_mul_ps(last, weight);
        sum[V - 1] = _mm256_add_ps(sum[V - 1], divideTerm<D>(product, divisor, reciprocal));
      }
    }
  }
  #pragma GCC unroll 4
  for (int v = 0; v < V - 1; v++) _mm256_storeu_ps(out + v * kLanes, sum[v]);
  _mm256_maskstore_ps(out + (V - 1) * kLanes, lastMask, sum[V - 1]);
}

template <TermDivision D>
ORVALIS_TARGET_AVX2 void smoothRow(const SmoothingRowArgs &args, int x, int y) {
  constexpr int kBlock = kLanes * kBlockVectors;
  const __m256i all = laneMask(kLanes);
  int z = 0;
  for (; args.dimZ - z > kBlock; z += kBlock) smoothBlock<D, kBlockVectors>(args, x, y, z, all);
  const int rest = args.dimZ - z;  // 1 .. kBlock
  if (rest <= 0) return;
  const int vectors = (rest + kLanes - 1) / kLanes;
  const __m256i lastMask = laneMask(rest - (vectors - 1) * kLanes);
  switch (vectors) {
    case 1: smoothBlock<D, 1>(args, x, y, z, lastMask); break;
    case 2: smoothBlock<D, 2>(args, x, y, z, lastMask); break;
    case 3: smoothBlock<D, 3>(args, x, y, z, lastMask); break;
    default: smoothBlock<D, 4>(args, x, y, z, lastMask); break;
  }
}

}  // namespace

ORVALIS_TARGET_AVX2 void smoothRowAvx2(const SmoothingRowArgs &args, TermDivision division, int x, int y) {
  switch (division) {
    case TermDivision::kDivide: smoothRow<TermDivision::kDivide>(args, x, y); break;
    case TermDivision::kPowerOfTwo: smoothRow<TermDivision::kPowerOfTwo>(args, x, y); break;
    case TermDivision::kCorrectedReciprocal: smoothRow<TermDivision::kCorrectedReciprocal>(args, x, y); break;
  }
}

ORVALIS_TARGET_AVX2 bool reciprocalMatchesDivisionAvx2(float divisor, float reciprocal) {
  const __m256 s = _mm256_set1_ps(divisor);
  const __m256 r = _mm256_set1_ps(reciprocal);
  const __m256i step = _mm256_set1_epi32(kLanes);
  __m256i bits = _mm256_add_epi32(_mm256_set1_epi32(kOneBits), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  __m256i mismatch = _mm256_setzero_si256();
  for (int i = 0; i < kBinadeSignificands; i += kLanes) {
    const __m256 x = _mm256_castsi256_ps(bits);
    const __m256i quotient = _mm256_castps_si256(divideTerm<TermDivision::kDivide>(x, s, r));
    const __m256i corrected = _mm256_castps_si256(divideTerm<TermDivision::kCorrectedReciprocal>(x, s, r));
    mismatch = _mm256_or_si256(mismatch, _mm256_xor_si256(quotient, corrected));
    bits = _mm256_add_epi32(bits, step);
  }
  return _mm256_testz_si256(mismatch, mismatch) != 0;
}
