/*
 * Finds the threshold by plain repetition, subtracting one step and then recounting the whole
 * field, so NaN entries never pass.
 */
#include "ThresholdAdjustment.h"

float adjustThresholdReference(const float field[], int n, float t0, int expected, int *count) {
  float t = t0;
  float previous;
  int passing;
  do {
    previous = t;
    t = t - kThresholdStep;
    passing = 0;
    for (int k = 0; k < n; k++)
      if (field[k] >= t) passing++;
  } while (passing < expected && t > 0.0f && t != previous);
  *count = passing;
  return t;
}
