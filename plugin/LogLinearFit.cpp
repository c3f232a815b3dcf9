#include "LogLinearFit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "Simplex.h"
#include "nrutil.h"

int NrOfPoints = 0;
double *PX = nullptr;
double *PY = nullptr;

namespace {

// Truncation toward zero fits an int exactly when the quotient lies strictly between these.
constexpr double kBelowIntRange = -2147483649.0;
constexpr double kAboveIntRange = 2147483648.0;

constexpr int kFitDimensions = 2;
constexpr double kFitTolerance = 1e-5;

// The budget of the fit's objective and the best point it has evaluated. Statics, since the
// objective takes no context.
long fitEvaluations = 0;
bool fitBudgetSpent = false;
double bestValue = 0.0;
double bestPoint[kFitDimensions + 1] = {};

void keepIfBest(const double params[], double value) {
  if (!(value < bestValue)) return;
  bestValue = value;
  for (int j = 1; j <= kFitDimensions; j++) bestPoint[j] = params[j];
}

double budgetedObjective(double params[]) {
  if (fitEvaluations >= kFitEvaluationBudget) {
    fitBudgetSpent = true;
    return 0.0;
  }
  fitEvaluations++;
  const double value = myFun(params);
  keepIfBest(params, value);
  return value;
}

}  // namespace

bool fitLogLinearModel(double **vertices, double values[], double *slope, double *intercept) {
  fitEvaluations = 0;
  fitBudgetSpent = false;
  bestValue = std::numeric_limits<double>::infinity();
  for (int r = 1; r <= kFitDimensions + 1; r++) keepIfBest(vertices[r], values[r]);
  int evaluations = 0;
  amoeba(vertices, values, kFitDimensions, kFitTolerance, budgetedObjective, &evaluations);
  if (fitBudgetSpent) {
    *slope = bestPoint[1];
    *intercept = bestPoint[2];
    return false;
  }
  *slope = vertices[1][1];
  *intercept = vertices[1][2];
  return true;
}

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
