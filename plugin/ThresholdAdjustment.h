// The threshold adjustment of each simulated field: starting from t0, lower t in float steps of
// kThresholdStep until at least `expected` entries of field[0..n-1] are >= t. The threshold is
// lowered at least once. The lowering stops once t has fallen to 0 or below, even when the count
// is still short (a field of not-a-number values, or a mask whose byte sum exceeds the voxel
// count, would otherwise never end), and also once a step no longer lowers t (from 2^15 on a
// float step of 0.001 changes nothing). Returns t; *count receives the entries >= t.
#pragma once

constexpr float kThresholdStep = 0.001f;

float adjustThreshold(const float field[], int n, float t0, int expected, int *count);

// The literal form: one scan of the whole field per step.
float adjustThresholdReference(const float field[], int n, float t0, int expected, int *count);
