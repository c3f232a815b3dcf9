#include "simplex.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "nrutil.h"
#include "simplex_warning.h"

namespace {

// Evaluation count from which every step warns.
constexpr int NMAX = kSimplexMaxEvaluations;

constexpr double kReflection = -1.0;
constexpr double kExpansion = 2.0;
constexpr double kContraction = 0.5;
constexpr double kShrink = 0.5;

constexpr const char *kNmaxMessage = "NMAX exceeded...";

std::atomic<SimplexWarningReceiver> g_warningReceiver{nullptr};

// How many earlier states of the simplex a step is compared with.
constexpr int kRememberedStates = 64;

// The simplex's state at the top of a step, bit for bit: vertices, values and column sums. The
// steps are a function of this state alone, so a state met again means the same steps repeat for
// ever. That happens once the values sit at rounding level (an exact fit, where the relative
// spread never falls below the tolerance) and the vertices lie a few units in the last place
// apart, where shrinking and reflecting only move between the same doubles.
class StateHistory {
 public:
  StateHistory(int ndim, int mpts)
      : ndim_(ndim),
        mpts_(mpts),
        size_(mpts * ndim + mpts + ndim),
        states_(dvector(0, static_cast<long>(kRememberedStates + 1) * size_ - 1)) {}
  ~StateHistory() { free_dvector(states_, 0, static_cast<long>(kRememberedStates + 1) * size_ - 1); }
  StateHistory(const StateHistory &) = delete;
  StateHistory &operator=(const StateHistory &) = delete;

  // True when this state was met among the remembered ones; remembers it either way.
  bool seenBefore(double **p, const double y[], const double psum[]) {
    double *current = slot(kRememberedStates);
    int k = 0;
    for (int i = 1; i <= mpts_; i++)
      for (int j = 1; j <= ndim_; j++) current[k++] = p[i][j];
    for (int i = 1; i <= mpts_; i++) current[k++] = y[i];
    for (int j = 1; j <= ndim_; j++) current[k++] = psum[j];
    const std::size_t bytes = static_cast<std::size_t>(size_) * sizeof(double);
    const int stored = count_ < kRememberedStates ? static_cast<int>(count_) : kRememberedStates;
    bool seen = false;
    for (int r = 0; r < stored && !seen; r++) seen = std::memcmp(slot(r), current, bytes) == 0;
    std::memcpy(slot(static_cast<int>(count_ % kRememberedStates)), current, bytes);
    count_++;
    return seen;
  }

 private:
  double *slot(int r) { return states_ + static_cast<long>(r) * size_; }
  int ndim_, mpts_, size_;
  double *states_;
  long count_ = 0;
};

// psum[j] = sum of coordinate j over all vertices, added in vertex order.
void columnSums(double **p, int ndim, int mpts, double psum[]) {
  for (int j = 1; j <= ndim; j++) {
    double sum = 0.0;
    for (int i = 1; i <= mpts; i++) sum += p[i][j];
    psum[j] = sum;
  }
}

void swapIntoFirstRow(double **p, double y[], int ndim, int ilo) {
  double t = y[1];
  y[1] = y[ilo];
  y[ilo] = t;
  for (int j = 1; j <= ndim; j++) {
    t = p[1][j];
    p[1][j] = p[ilo][j];
    p[ilo][j] = t;
  }
}

}  // namespace

void setSimplexWarningReceiver(SimplexWarningReceiver receiver) { g_warningReceiver.store(receiver); }

double amotry(double **p, double y[], double psum[], int ndim, double (*funk)(double[]), int ihi, double fac) {
  double *ptry = dvector(1, ndim);
  double fac1 = (1.0 - fac) / ndim;
  double fac2 = fac1 - fac;
  for (int j = 1; j <= ndim; j++) ptry[j] = psum[j] * fac1 - p[ihi][j] * fac2;
  double ytry = (*funk)(ptry);
  if (ytry < y[ihi]) {
    y[ihi] = ytry;
    for (int j = 1; j <= ndim; j++) {
      psum[j] = (ptry[j] - p[ihi][j]) + psum[j];
      p[ihi][j] = ptry[j];
    }
  }
  free_dvector(ptry, 1, ndim);
  return ytry;
}

void amoeba(double **p, double y[], int ndim, double ftol, double (*funk)(double[]), int *nfunk) {
  const int mpts = ndim + 1;
  double *psum = dvector(1, ndim);
  *nfunk = 0;
  columnSums(p, ndim, mpts, psum);
  StateHistory history(ndim, mpts);
  for (;;) {
    // Rank: ilo is the last of equal lowest values, ihi the first of equal highest values.
    int ilo = 1;
    int ihi, inhi;
    if (y[1] > y[2]) {
      ihi = 1;
      inhi = 2;
    } else {
      ihi = 2;
      inhi = 1;
    }
    for (int i = 1; i <= mpts; i++) {
      if (y[i] <= y[ilo]) ilo = i;
      if (y[i] > y[ihi]) {
        inhi = ihi;
        ihi = i;
      } else if (y[i] > y[inhi] && i != ihi) {
        inhi = i;
      }
    }
    // No guard term in the denominator; a spread of exactly 0 at value 0 would give 0/0, which
    // never passes the test, so it is taken as converged on its own.
    const bool zeroSpreadAtZero = (y[ihi] == 0.0 && y[ilo] == 0.0);
    double rtol = 2.0 * std::fabs(y[ihi] - y[ilo]) / (std::fabs(y[ihi]) + std::fabs(y[ilo]));
    // A state met before would only repeat the same steps: nothing better can come, that is
    // convergence too.
    if (zeroSpreadAtZero || ftol > rtol || history.seenBefore(p, y, psum)) {
      swapIntoFirstRow(p, y, ndim, ilo);
      free_dvector(psum, 1, ndim);
      return;
    }
    if (*nfunk >= NMAX) {
      // Only a warning: the counter is not reset and the minimisation goes on.
      if (SimplexWarningReceiver receiver = g_warningReceiver.load()) receiver(kNmaxMessage);
    }
    *nfunk += 2;
    double ytry = amotry(p, y, psum, ndim, funk, ihi, kReflection);
    if (ytry <= y[ilo]) {
      amotry(p, y, psum, ndim, funk, ihi, kExpansion);
    } else if (ytry >= y[inhi]) {
      double ysave = y[ihi];
      ytry = amotry(p, y, psum, ndim, funk, ihi, kContraction);
      if (ytry >= ysave) {
        for (int i = 1; i <= mpts; i++) {
          if (i == ilo) continue;
          for (int j = 1; j <= ndim; j++) p[i][j] = psum[j] = kShrink * (p[i][j] + p[ilo][j]);
          y[i] = (*funk)(psum);
        }
        *nfunk += ndim;
        columnSums(p, ndim, mpts, psum);
      }
    } else {
      *nfunk -= 1;
    }
  }
}
