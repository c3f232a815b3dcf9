// Baseline (SSE2, every x86-64) row kernel: 4 voxels per vector, up to four vectors per pass,
// the last voxels of a row that do not fill a vector one at a time. Without fused multiply-add
// the corrected reciprocal is not available here, so such a request divides.
#include <emmintrin.h>

#include "SmoothingRows.h"

namespace {

constexpr int kLanes = 4;
constexpr int kBlockVectors = 4;

template <TermDivision D>
inline __m128 divideTerm(__m128 product, __m128 divisor, __m128 reciprocal) {
  if (D == TermDivision::kPowerOfTwo) return _mm_mul_ps(product, reciprocal);
  return _mm_div_ps(product, divisor);
}

template <TermDivision D>
inline float divideTerm(float product, float divisor, float reciprocal) {
  if (D == TermDivision::kPowerOfTwo) return product * reciprocal;
  return product / divisor;
}

template <TermDivision D, int V>
void smoothBlock(const SmoothingRowArgs &args, int x, int y, int z0) {
  float *out = args.volume[x][y] + z0;
  __m128 sum[V];
  #pragma GCC unroll 4
  for (int v = 0; v < V; v++) sum[v] = _mm_loadu_ps(out + v * kLanes);
  const __m128 divisor = _mm_set1_ps(args.divisor);
  const __m128 reciprocal = _mm_set1_ps(args.reciprocal);
  const int width = args.width;
  for (int a = 0; a < width; a++) {
    float **noisePlane = args.noise[x + a];
    float **kernelPlane = args.kernel[a];
    for (int b = 0; b < width; b++) {
      const float *noise = noisePlane[y + b] + z0;
      const float *weights = kernelPlane[b];
      for (int c = 0; c < width; c++) {
        const __m128 weight = _mm_set1_ps(weights[c]);
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) {
          const __m128 product = _mm_mul_ps(_mm_loadu_ps(noise + c + v * kLanes), weight);
          sum[v] = _mm_add_ps(sum[v], divideTerm<D>(product, divisor, reciprocal));
        }
      }
    }
  }
  #pragma GCC unroll 4
  for (int v = 0; v < V; v++) _mm_storeu_ps(out + v * kLanes, sum[v]);
}

template <TermDivision D>
void smoothVoxel(const SmoothingRowArgs &args, int x, int y, int z) {
  float sum = args.volume[x][y][z];
  const int width = args.width;
  for (int a = 0; a < width; a++)
    for (int b = 0; b < width; b++) {
      const float *noise = args.noise[x + a][y + b] + z;
      const float *weights = args.kernel[a][b];
      for (int c = 0; c < width; c++) sum += divideTerm<D>(noise[c] * weights[c], args.divisor, args.reciprocal);
    }
  args.volume[x][y][z] = sum;
}

template <TermDivision D>
void smoothRow(const SmoothingRowArgs &args, int x, int y) {
  constexpr int kBlock = kLanes * kBlockVectors;
  int z = 0;
  for (; args.dimZ - z >= kBlock; z += kBlock) smoothBlock<D, kBlockVectors>(args, x, y, z);
  const int vectors = (args.dimZ - z) / kLanes;  // 0 .. kBlockVectors - 1
  switch (vectors) {
    case 1: smoothBlock<D, 1>(args, x, y, z); break;
    case 2: smoothBlock<D, 2>(args, x, y, z); break;
    case 3: smoothBlock<D, 3>(args, x, y, z); break;
    default: break;
  }
  for (z += vectors * kLanes; z < args.dimZ; z++) smoothVoxel<D>(args, x, y, z);
}

}  // namespace

void smoothRowBaseline(const SmoothingRowArgs &args, TermDivision division, int x, int y) {
  if (division == TermDivision::kPowerOfTwo)
    smoothRow<TermDivision::kPowerOfTwo>(args, x, y);
  else
    smoothRow<TermDivision::kDivide>(args, x, y);
}
