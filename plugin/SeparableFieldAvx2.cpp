// AVX2 (8 floats a vector; no fused multiply-add, so the bits are the baseline's): the fast mode's vector work, from the
// common body. Only this file's functions carry its target.
#include <Random123/philox.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SeparableFieldKernels.h"

#pragma GCC target("avx2")
namespace {
#include "SeparableFieldBody.h"
}  // namespace

const SeparableFieldKernels kSeparableFieldAvx2 = {fillNormals, smoothPlanes, meanVariance, standardise};
