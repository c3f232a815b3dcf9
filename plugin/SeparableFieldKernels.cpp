// Which instruction set's body the fast mode runs, and its working memory.
#include "SeparableFieldKernels.h"

// The size does not depend on dimZ: radius 1 on a 4 x 4 map takes 36 + 24 + 4 * 16 = 124 floats.
long separableWorkFloats(const SeparableFieldJob &job) {
  const long taps = 2L * job.radius + 1;
  const long px = job.dimX + 2L * job.radius, py = job.dimY + 2L * job.radius;
  return px * py + static_cast<long>(job.dimX) * py + (taps + 1) * job.dimX * job.dimY;
}

// Regrouping these additions could change the last bits and break the match with meanVariance's
// mean.
double meanOfSumLanes(const double lanes[kSumLanes], long n) {
  double sum = 0.0;
  for (int l = 0; l < kSumLanes; l++) sum += lanes[l];
  return sum / static_cast<double>(n);
}

// Taking the smaller value relies on SmoothingIsa's enumerators ascending in capability, kBaseline
// lowest.
const SeparableFieldKernels &separableFieldKernelsFor(SmoothingIsa isa) {
  const SmoothingIsa usable = isa < bestSmoothingIsa() ? isa : bestSmoothingIsa();
  return usable == SmoothingIsa::kBaseline ? kSeparableFieldBaseline : kSeparableFieldAvx2;
}
