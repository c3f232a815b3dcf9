// Baseline (SSE2, every x86-64) row kernel: 4 voxels per vector, up to four vectors per pass,
// the last voxels of a row that do not fill a vector one at a time. Without fused multiply-add
// the corrected reciprocal is not available here, so such a request divides.
#include <emmintrin.h>

#define ORVALIS_ROW_TARGET

#include "SmoothingRowBody.h"

namespace {

// One voxel at a time, for the end of a row.
struct ScalarLane {
  using Vec = float;
  using Mask = int;
  using Tail = ScalarLane;
  static constexpr int kLanes = 1;
  static constexpr bool kFused = false;
  static constexpr int kDividedVectors = 0;
  [[maybe_unused]] static constexpr bool kMasked = false;
  static Vec zero() { return 0.0f; }
  static Vec broadcast(float v) { return v; }
  static Vec load(const float *p) { return *p; }
  static void store(float *p, Vec v) { *p = v; }
  static Vec mul(Vec a, Vec b) { return a * b; }
  static Vec add(Vec a, Vec b) { return a + b; }
  static Vec div(Vec a, Vec b) { return a / b; }
};

struct Sse2Lanes {
  using Vec = __m128;
  using Mask = int;
  using Tail = ScalarLane;
  static constexpr int kLanes = 4;
  static constexpr bool kFused = false;
  static constexpr int kDividedVectors = 0;
  static constexpr bool kMasked = false;
  static Vec zero() { return _mm_setzero_ps(); }
  static Vec broadcast(float v) { return _mm_set1_ps(v); }
  static Vec load(const float *p) { return _mm_loadu_ps(p); }
  static void store(float *p, Vec v) { _mm_storeu_ps(p, v); }
  static Vec mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
  static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  static Vec div(Vec a, Vec b) { return _mm_div_ps(a, b); }
};

}  // namespace

void smoothRowBaseline(const SmoothingRowArgs &args, TermDivision division) {
  smoothRowWith<Sse2Lanes>(args, division);
}
