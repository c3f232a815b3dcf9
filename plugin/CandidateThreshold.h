// The threshold adjustment (adjustThreshold) of a standardised field, computed on the entries
// that can decide it: the same threshold and count, with one pass over the field instead of a
// selection over all of it.
#pragma once

// Below t0 by this much, entries are copied as candidates.
constexpr float kCandidateMargin = 0.5f;

// Room for the candidates of a field of n voxels where they are expected to be few: a third of
// the field, and some to spare in small fields. A field with more is thresholded and labelled
// whole.
inline long candidateRoomFor(long n) { return n / 3 + 2048; }

// The adjustment `adjust` (adjustThreshold or its reference: both give the same t and count) of
// field[0..n-1]: adjust(field, n, t0, expected, count), the same t and *count for every input.
// candidates holds room for n floats. Entries >= t0 - kCandidateMargin are gathered there and the
// adjustment run on them; its result stands when its t is not below that floor, for then the
// entries >= t are exactly the gathered ones >= t and the expected-th largest is among them.
// Otherwise (and for a floor not above 0) the whole field is adjusted.
using ThresholdAdjustment = float (*)(const float field[], int n, float t0, int expected, int *count);

float adjustThresholdFromCandidates(ThresholdAdjustment adjust, const float field[], int n, float t0, int expected,
                                    float candidates[], int *count);

// The step of that adjustment on candidates gathered by a caller: candidates[0..gathered-1] are
// the entries >= t0 - kCandidateMargin, in the field's order. True, with *t and *count the whole
// field's, when the adjustment on them stands; false (nothing written) when the whole field must
// be adjusted instead.
bool adjustOnCandidates(ThresholdAdjustment adjust, const float candidates[], int gathered, float t0, int expected,
                        float *t, int *count);
