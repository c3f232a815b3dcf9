// The scaling step of standardising a simulated field: every entry becomes |entry - mean| / sd, the
// difference in float, the quotient in double, rounded to float, the sign dropped. Each entry
// is scaled on its own, so a vector of entries at a time gives the very same floats.
#pragma once

#include "SmoothingDispatch.h"

// The literal loop.
void scaleFieldBaseline(float field[], long count, float mean, double sd);
// Eight entries at a time where the processor has AVX2 (with FMA, as the smoothing counts it) and
// `isa` allows it, else the literal loop.
void scaleField(float field[], long count, float mean, double sd, SmoothingIsa isa);
