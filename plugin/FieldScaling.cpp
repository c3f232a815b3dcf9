/*
 * Standardises a field in place, choosing at run time between a literal loop and an AVX2 loop that
 * hands its remainder to the literal one.
 */
#include "FieldScaling.h"

#include <immintrin.h>

#include <cmath>

namespace {

__attribute__((target("avx2,fma"))) void scaleFieldAvx2(float field[], long count, float mean, double sd) {
  const __m256 centre = _mm256_set1_ps(mean);
  const __m256d divisor = _mm256_set1_pd(sd);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  long k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 centred = _mm256_sub_ps(_mm256_loadu_ps(field + k), centre);
    // Each half of the eight floats is widened to double for the division, because a quotient
    // taken in float could round differently from the literal loop's.
    const __m128 low = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(centred)), divisor));
    const __m128 high = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(centred, 1)), divisor));
    _mm256_storeu_ps(field + k, _mm256_and_ps(_mm256_set_m128(high, low), magnitude));
  }
  // The 0 to 7 entries left over: with count 19, k stops at 16 and three remain.
  scaleFieldBaseline(field + k, count - k, mean, sd);
}

}  // namespace

void scaleFieldBaseline(float field[], long count, float mean, double sd) {
  for (long k = 0; k < count; k++) {
    const float centred = field[k] - mean;
    field[k] = std::fabs(static_cast<float>(static_cast<double>(centred) / sd));
  }
}

void scaleField(float field[], long count, float mean, double sd, SmoothingIsa isa) {
  if (isa >= SmoothingIsa::kAvx2 && bestSmoothingIsa() >= SmoothingIsa::kAvx2)
    scaleFieldAvx2(field, count, mean, sd);
  else
    scaleFieldBaseline(field, count, mean, sd);
}
