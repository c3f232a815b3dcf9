// The literal counter-based deviate, and the choice of the bulk form's instruction set.
#include "CounterNoise.h"

#include <Random123/philox.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "SeparableFieldKernels.h"

namespace {
#include "GaussianDeviates.h"
}  // namespace

float counterNormal(const CounterNoiseKey &key, std::uint64_t voxel) {
  const philox4x32_key_t k = {{static_cast<std::uint32_t>(key.seed), static_cast<std::uint32_t>(key.seed >> 32)}};
  // The block index is cut to 32 bits, so voxels 2^34 apart would get the same deviate.
  const philox4x32_ctr_t c = {{static_cast<std::uint32_t>(voxel / 4), key.iteration, key.stream, kCounterNoiseTag}};
  const philox4x32_ctr_t r = philox4x32(c, k);
  // Voxel 6 is lane 2 of block 1: it takes words 2 and 3 and, its lane being even, the cosine.
  const int lane = static_cast<int>(voxel % 4);
  const std::uint32_t radial = r.v[lane < 2 ? 0 : 2], angular = r.v[lane < 2 ? 1 : 3];
  float cosine, sine;
  directionOf(angular, &cosine, &sine);
  return radiusOf(radial) * (lane % 2 == 0 ? cosine : sine);
}

void counterNormalsFill(const CounterNoiseKey &key, std::uint64_t first, long count, float out[]) {
  // A zero or negative count leaves out untouched and never reaches the kernels.
  if (count <= 0) return;
  separableFieldKernelsFor(smoothingOptionsFromEnvironment().isa).fillNormals(key, first, count, out);
}
