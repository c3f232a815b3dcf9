/*
 * Keeps the points of a straight-line fit in globals, sums the squared residuals for given
 * parameters and words the resulting volume for the log. Call replaceFitPoints first and fill both
 * arrays before calling myFun, which reads every entry up to NrOfPoints.
 */
#include "LogLinearFit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "nrutil.h"

int NrOfPoints = 0;
double *PX = nullptr;
double *PY = nullptr;

namespace {

// Truncation toward zero fits an int exactly when the quotient lies strictly between these.
constexpr double kBelowIntRange = -2147483649.0;
constexpr double kAboveIntRange = 2147483648.0;

}  // namespace

double myFun(double params[]) {
  double sum = 0.0;
  for (int k = 1; k <= NrOfPoints; k++) {
    double residual = PY[k] - params[1] * PX[k] - params[2];
    sum += residual * residual;
  }
  return sum;
}

void replaceFitPoints(int count) {
  std::free(PX);
  std::free(PY);
  PX = nullptr;
  PY = nullptr;
  // With the arrays gone, a zero count keeps myFun from reading them.
  NrOfPoints = 0;
  if (count <= 0) return;
  // One entry more than the points: the arrays are addressed from 1.
  std::size_t entries = static_cast<std::size_t>(count) + 1;
  PX = static_cast<double *>(std::malloc(entries * sizeof(double)));
  PY = static_cast<double *>(std::malloc(entries * sizeof(double)));
  if (PX == nullptr || PY == nullptr) nrerror("allocation failure in replaceFitPoints()");
  NrOfPoints = count;
}

void formatMinVolumeLine(char line[], std::size_t size, double quotient) {
  // Tested first, since an infinite quotient would otherwise be reported as beyond the integer
  // range.
  if (!std::isfinite(quotient)) {
    std::snprintf(line, size,
                  "Orvalis> Minimum cluster size based on log-linear intra/extrapolation : not defined (the fitted "
                  "line gives no finite volume)");
  } else if (!(quotient > kBelowIntRange && quotient < kAboveIntRange)) {
    std::snprintf(line, size,
                  "Orvalis> Minimum cluster size based on log-linear intra/extrapolation : beyond the integer range "
                  "(%.6g mm)",
                  quotient);
  } else {
    std::snprintf(line, size, "Orvalis> Minimum cluster size based on log-linear intra/extrapolation : %i mm",
                  static_cast<int>(quotient));
  }
}
