/*
 * Tries the threshold adjustment on the entries near or above t0 first, and falls back to the
 * whole field when the floor is not positive or the candidates' threshold lands below it.
 */
#include "CandidateThreshold.h"

float adjustThresholdFromCandidates(ThresholdAdjustment adjust, const float field[], int n, float t0, int expected,
                                    float candidates[], int *count) {
  const float floor = t0 - kCandidateMargin;
  if (floor > 0.0f) {
    int gathered = 0;
    // Written always and kept when it qualifies: no branch on the data. NaN never qualifies.
    for (int k = 0; k < n; k++) {
      // gathered never exceeds k, so even a rejected entry is written within n floats.
      candidates[gathered] = field[k];
      gathered += field[k] >= floor;
    }
    float t = 0.0f;
    if (adjustOnCandidates(adjust, candidates, gathered, t0, expected, &t, count)) return t;
  }
  return adjust(field, n, t0, expected, count);
}

bool adjustOnCandidates(ThresholdAdjustment adjust, const float candidates[], int gathered, float t0, int expected,
                        float *t, int *count) {
  int among = 0;
  const float candidate = adjust(candidates, gathered, t0, expected, &among);
  // Written as a negation so that a NaN threshold is refused too.
  if (!(candidate >= t0 - kCandidateMargin)) return false;
  *t = candidate;
  *count = among;
  return true;
}
