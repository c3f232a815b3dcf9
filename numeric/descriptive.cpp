// Student's t tests (Student 1908; Welch 1947 for unequal variances), the two-sample
// Kolmogorov-Smirnov statistic (Smirnov 1939), Spearman's rank correlation (Spearman 1904) and
// Pearson's correlation (Pearson 1896), with the significances left to the caller, plus running
// updates of correlation and regression. Each step keeps the float or double precision the routine
// has always had, so results stay reproducible to the last bit.
#include "descriptive.h"

#include <cmath>

#include "nrutil.h"
#include "probability.h"
#include "sorting.h"

namespace {

// Keeps the t of a perfect correlation finite.
constexpr double kTiny = 1.0e-20;
// sqrt(2): turns a standard normal deviate into the argument of erfc.
constexpr double kSqrt2 = 1.4142136;

// Centred sums of squares and cross products of x[1..n] and y[1..n] about their float means.
void centredSums(const float x[], const float y[], unsigned long n, float &sxx, float &syy, float &sxy) {
  float ax = 0.0f, ay = 0.0f;
  for (unsigned long j = 1; j <= n; j++) {
    ax += x[j];
    ay += y[j];
  }
  ax /= static_cast<float>(n);
  ay /= static_cast<float>(n);
  sxx = 0.0f;
  syy = 0.0f;
  sxy = 0.0f;
  for (unsigned long j = 1; j <= n; j++) {
    float xt = x[j] - ax;
    float yt = y[j] - ay;
    sxx += xt * xt;
    syy += yt * yt;
    sxy += xt * yt;
  }
}

// The running update shared by pearsn_inc and regr_inc: deviations from the means that already
// include the new pair.
void addPair(float x, float y, float &n, float &sx, float &sy, float &sxx, float &syy, float &sxy) {
  n = n + 1.0f;
  sx = sx + x;
  sy = sy + y;
  float dx = x - sx / n;
  float dy = y - sy / n;
  sxx = sxx + dx * dx;
  syy = syy + dy * dy;
  sxy = sxy + dx * dy;
}

}  // namespace

void ttest(float data1[], unsigned long n1, float data2[], unsigned long n2, float *t, float * /*prob*/) {
  float ave1, var1, ave2, var2;
  avevar(data1, n1, &ave1, &var1);
  avevar(data2, n2, &ave2, &var2);
  unsigned long df = n1 + n2 - 2;
  float svar = (static_cast<float>(n1 - 1) * var1 + static_cast<float>(n2 - 1) * var2) / static_cast<float>(df);
  if (svar == 0.0f) {
    *t = 0.0f;
    return;
  }
  double scale = 1.0 / static_cast<double>(n1) + 1.0 / static_cast<double>(n2);
  *t = static_cast<float>((ave1 - ave2) / std::sqrt(svar * scale));
}

void tutest(float data1[], unsigned long n1, float data2[], unsigned long n2, float *t, float * /*prob*/) {
  float ave1, var1, ave2, var2;
  avevar(data1, n1, &ave1, &var1);
  avevar(data2, n2, &ave2, &var2);
  if (var1 == 0.0f && var2 == 0.0f) {
    *t = 0.0f;
    return;
  }
  float spread = var1 / static_cast<float>(n1) + var2 / static_cast<float>(n2);
  *t = static_cast<float>((ave1 - ave2) / std::sqrt(static_cast<double>(spread)));
}

void kstwo(float data1[], unsigned long n1, float data2[], unsigned long n2, float *d, float * /*prob*/) {
  sort(n1, data1);
  sort(n2, data2);
  *d = 0.0f;
  if (n1 == 0 || n2 == 0) return;
  float en1 = static_cast<float>(n1);
  float en2 = static_cast<float>(n2);
  float fn1 = 0.0f, fn2 = 0.0f;
  unsigned long j1 = 1, j2 = 1;
  while (j1 <= n1 && j2 <= n2) {
    float d1 = data1[j1];
    float d2 = data2[j2];
    // A tie advances both samples.
    if (d1 <= d2) fn1 = static_cast<float>(j1++) / en1;
    if (d2 <= d1) fn2 = static_cast<float>(j2++) / en2;
    float dt = std::fabs(fn2 - fn1);
    if (dt > *d) *d = dt;
  }
}

void crank(unsigned long n, float w[], float *s) {
  *s = 0.0f;
  unsigned long j = 1;
  while (j < n) {
    if (w[j + 1] != w[j]) {
      w[j] = static_cast<float>(j);
      ++j;
    } else {
      unsigned long jt = j + 1;
      while (jt <= n && w[jt] == w[j]) jt++;
      float rank = static_cast<float>(0.5 * static_cast<double>(j + jt - 1));
      for (unsigned long ji = j; ji <= jt - 1; ji++) w[ji] = rank;
      float t = static_cast<float>(jt - j);
      *s += t * t * t - t;
      j = jt;
    }
  }
  if (j == n) w[n] = static_cast<float>(n);
}

void spear(float data1[], float data2[], unsigned long n, float *d, float *zd, float *probd, float *rs, float *probrs) {
  long last = static_cast<long>(n);
  float *rank1 = vector(1, last);
  float *rank2 = vector(1, last);
  for (unsigned long j = 1; j <= n; j++) {
    rank1[j] = data1[j];
    rank2[j] = data2[j];
  }
  float sf, sg;
  sort2(n, rank1, rank2);
  crank(n, rank1, &sf);
  sort2(n, rank2, rank1);
  crank(n, rank2, &sg);

  float sum = 0.0f;
  for (unsigned long j = 1; j <= n; j++) {
    float diff = rank1[j] - rank2[j];
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(diff * diff));
  }
  *d = sum;

  float en = static_cast<float>(n);
  float e3 = en * en * en - en;
  float fac = static_cast<float>((1.0 - sf / e3) * (1.0 - sg / e3));
  double enPlus1 = static_cast<double>(en) + 1.0;
  float vard = static_cast<float>((static_cast<double>(en) - 1.0) * en * en * (enPlus1 * enPlus1) / 36.0 *
                                  static_cast<double>(fac));

  if (vard == 0.0f || fac == 0.0f) {
    // A constant sample: no rank correlation can be formed.
    *rs = 0.0f;
    *probrs = 0.0f;
  } else {
    float aved = static_cast<float>(static_cast<double>(e3) / 6.0 - (sf + sg) / 12.0);
    *zd = static_cast<float>((*d - aved) / std::sqrt(static_cast<double>(vard)));
    *probd = erfcc(static_cast<float>(std::fabs(static_cast<double>(*zd)) / kSqrt2));
    *rs = static_cast<float>((1.0 - (6.0 / e3) * (*d + (sf + sg) / 12.0)) / std::sqrt(static_cast<double>(fac)));
  }
  free_vector(rank2, 1, last);
  free_vector(rank1, 1, last);
}

void pearsn(float x[], float y[], unsigned long n, float *r, float * /*prob*/, float * /*z*/) {
  float sxx, syy, sxy;
  centredSums(x, y, n, sxx, syy, sxy);
  float root = std::sqrt(sxx * syy);
  *r = root > 0.0f ? sxy / root : 0.0f;
}

void pearsn_prob(float x[], float y[], unsigned long n, float *r, float *prob, float * /*z*/) {
  float sxx, syy, sxy;
  centredSums(x, y, n, sxx, syy, sxy);
  float product = sxx * syy;
  float rr = 0.0f;
  if (std::sqrt(product) > 0.0f) rr = static_cast<float>(sxy / std::sqrt(static_cast<double>(product)));
  *r = rr;
  unsigned long df = n - 2;
  double edf = static_cast<double>(df);
  float t = static_cast<float>(rr * std::sqrt(edf / ((1.0 - rr + kTiny) * (1.0 + rr + kTiny))));
  float fdf = static_cast<float>(df);
  *prob = betai(static_cast<float>(0.5 * edf), 0.5f, fdf / (fdf + t * t));
}

void pearsn_inc(float x, float y, float &n, float &sx, float &sy, float &sxx, float &syy, float &sxy, float &r) {
  addPair(x, y, n, sx, sy, sxx, syy, sxy);
  float root = std::sqrt(sxx * syy);
  r = root > 0.0f ? sxy / root : 0.0f;
}

void regr_inc(float x, float y, float &n, float &sx, float &sy, float &sxx, float &syy, float &sxy, float &intercept,
              float &slope, float &meanY) {
  addPair(x, y, n, sx, sy, sxx, syy, sxy);
  slope = sxx > 0.0f ? sxy / sxx : 0.0f;
  meanY = sy / n;
  intercept = sy / n - slope * sx / n;
}
