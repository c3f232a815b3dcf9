#include "NormalDistribution.h"

#include <cmath>

namespace runner {
namespace {

const double kSqrtHalf = std::sqrt(0.5);
constexpr int kBisectionSteps = 200;
constexpr double kZCeiling = 40.0;  // erfc(40 / sqrt 2) underflows: nothing lies beyond

}  // namespace

double normalTwoSidedP(double z) { return z <= 0.0 ? 1.0 : std::erfc(z * kSqrtHalf); }

double normalThresholdForTwoSidedP(double p) {
  // The p falls monotonically with z: bisection on [0, 40] down to adjacent doubles.
  double low = 0.0, high = kZCeiling;
  for (int k = 0; k < kBisectionSteps; k++) {
    const double mid = 0.5 * (low + high);
    if (mid <= low || mid >= high) break;
    if (normalTwoSidedP(mid) > p)
      low = mid;
    else
      high = mid;
  }
  return 0.5 * (low + high);
}

}  // namespace runner
