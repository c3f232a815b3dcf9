// A program of another project: the toolkit through its one header, a t threshold and a singular
// value decomposition.
#include <cmath>
#include <cstdio>

#include "stat.h"
#include "nrutil.h"

int main() {
  // Two-sided p 0.05 at 10 degrees of freedom: t = 2.2281 (the 0.975 quantile).
  const float t = p_to_t(0.05f, 10);
  std::printf("p_to_t(0.05, 10) = %.4f\n", static_cast<double>(t));
  if (!(std::fabs(t - 2.2281389f) < 1e-3f)) return 1;

  // [[3, 1], [1, 3]] has the singular values 4 and 2.
  float **a = matrix(1, 2, 1, 2);
  float **v = matrix(1, 2, 1, 2);
  float *w = vector(1, 2);
  a[1][1] = 3.0f;
  a[1][2] = 1.0f;
  a[2][1] = 1.0f;
  a[2][2] = 3.0f;
  svdcmp(a, 2, 2, w, v);
  const float high = w[1] > w[2] ? w[1] : w[2], low = w[1] > w[2] ? w[2] : w[1];
  std::printf("svdcmp singular values %.4f %.4f\n", static_cast<double>(high), static_cast<double>(low));
  const bool ok = std::fabs(high - 4.0f) < 1e-4f && std::fabs(low - 2.0f) < 1e-4f;
  free_vector(w, 1, 2);
  free_matrix(v, 1, 2, 1, 2);
  free_matrix(a, 1, 2, 1, 2);
  return ok ? 0 : 1;
}
