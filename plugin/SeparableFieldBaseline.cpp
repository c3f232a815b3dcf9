// The x86-64 baseline (SSE2, 4 floats a vector): the fast mode's vector work, from the
// common body. Only this file's functions carry its target.
#include <Random123/philox.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SeparableFieldKernels.h"

namespace {
#include "SeparableFieldBody.h"
}  // namespace

const SeparableFieldKernels kSeparableFieldBaseline = {fillNormals, smoothPlanes, meanVariance, standardise};
