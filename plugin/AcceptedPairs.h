// The pair stage's test and storing of gasdev's draw pairs (storeAcceptedPairs, random_fill.h)
// eight pairs at a time where the instruction set allows: the same centred uniforms, squared
// radii and accepted pairs in the same order, bit for bit, since every step is an exact
// conversion or one IEEE operation in the scalar form's precision.
#pragma once

#include <cstdint>

#include "SmoothingDispatch.h"

using AcceptedPairsStore = long (*)(const std::uint32_t outputs[], long from, long to, float values[], float radius[],
                                    long room, long *next);

// storeAcceptedPairs itself for the baseline; the AVX2 form where the set (lowered to what the
// processor has) allows it.
AcceptedPairsStore acceptedPairsStoreFor(SmoothingIsa isa);

// The AVX2 form; callable only where the processor has AVX2.
long storeAcceptedPairsAvx2(const std::uint32_t outputs[], long from, long to, float values[], float radius[],
                            long room, long *next);
