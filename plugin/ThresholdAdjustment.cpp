#include "ThresholdAdjustment.h"

float adjustThreshold(const float field[], int n, float t0, int expected, int *count) {
  return adjustThresholdReference(field, n, t0, expected, count);
}
