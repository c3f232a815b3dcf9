#include "probability.h"

#include <cmath>

#include "nrutil.h"

namespace {

// Lanczos series for ln Gamma (gamma = 5, six terms).
constexpr double kLanczosShift = 5.5;
constexpr double kLanczosBase = 1.000000000190015;
constexpr double cof[6] = {76.18009172947146,  -86.50532032941678,   24.01409824083091,
                           -1.231739572450155, 0.001208650973866179, -5.395239384953e-06};
// The stored scale is one unit in the last place above the double nearest sqrt(2 pi); it is kept
// as stored so that ln Gamma agrees bit for bit with the values the run was calibrated with.
constexpr double kLanczosScale = 2.5066282746310007;

// Continued fractions and series: iteration caps, relative accuracy, guard against division by 0.
constexpr int kMaxIterations = 100;
constexpr double kEps = 3e-7;
constexpr double kFpMin = 1e-30;

// Kolmogorov-Smirnov series: stop when a term is small against the previous term or the sum.
constexpr double kKsEps1 = 0.001;
constexpr double kKsEps2 = 1e-8;
constexpr int kKsMaxTerms = 100;

// p = 1 has q = 0 in p_to_z; the smallest q used instead is 2^-23 (the float epsilon).
constexpr float kZSmallestQ = 1.1920928955078125e-07f;

// The r-to-t step keeps 1 - r and 1 + r away from 0 for |r| = 1.
constexpr double kRTiny = 1e-20;

// Inverse searches: a fixed number of moves, the step halved at every reversal of direction.
constexpr int kSearchMoves = 25;

template <typename Forward>
float reversalSearch(float p, float start, float step, Forward forward) {
  float x = start;
  bool lastUp = true;
  for (int move = 0; move < kSearchMoves; ++move) {
    float q = forward(x);
    bool up;
    if (p > q) {
      x = x - step;
      up = false;
    } else {  // also when q is not a number
      x = x + step;
      up = true;
    }
    if (up != lastUp) step = step * 0.5f;
    lastUp = up;
  }
  return x;
}

// One Lentz update of a continued-fraction factor, kept away from 0.
inline double guarded(double v) { return std::fabs(v) < kFpMin ? kFpMin : v; }

}  // namespace

double gammln(double xx) {
  double x = xx;
  double y = xx;
  double tmp = x + kLanczosShift;
  tmp = tmp - (x + 0.5) * std::log(tmp);
  double ser = kLanczosBase;
  for (double c : cof) {
    y = y + 1.0;
    ser = ser + c / y;
  }
  return -tmp + std::log(kLanczosScale * ser / x);
}

float betacf(double a, double b, double x) {
  double qab = a + b;
  double qap = a + 1.0;
  double qam = a - 1.0;
  double c = 1.0;
  double d = guarded(1.0 - qab * x / qap);
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= kMaxIterations; ++m) {
    int m2 = 2 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = guarded(1.0 + aa * d);
    c = guarded(1.0 + aa / c);
    d = 1.0 / d;
    h = h * d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = guarded(1.0 + aa * d);
    c = guarded(1.0 + aa / c);
    d = 1.0 / d;
    double del = d * c;
    h = h * del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  // Not converged after the cap: the current value is returned without a report.
  return static_cast<float>(h);
}

float betai(float a, float b, float x) {
  if (x < 0.0f || x > 1.0f) return 0.0f;
  // a + b is a float sum, widened where it meets double arithmetic.
  const float ab = a + b;
  float bt;
  if (x == 0.0f || x == 1.0f) {
    bt = 0.0f;
  } else {
    bt = static_cast<float>(
        std::exp(gammln(ab) - gammln(a) - gammln(b) + a * std::log(static_cast<double>(x)) + b * std::log(1.0 - x)));
  }
  // The continued fraction converges fast below the mean (a + 1) / (a + b + 2); above it the
  // symmetry I_x(a, b) = 1 - I_(1-x)(b, a) is used.
  if ((a + 1.0) / (ab + 2.0) > x) return bt * betacf(a, b, x) / a;
  return 1.0f - bt * betacf(b, a, 1.0 - x) / b;
}

void gser(float *gamser, float a, float x, float *gln) {
  *gln = static_cast<float>(gammln(a));
  if (x <= 0.0f) {
    if (x < 0.0f) nrerror("x less than 0 in routine gser");
    *gamser = 0.0f;
    return;
  }
  float ap = a;
  float del = 1.0f / a;
  float sum = del;
  for (int n = 1; n <= kMaxIterations; ++n) {
    ap = ap + 1.0f;
    del = del * (x / ap);
    sum = sum + del;
    if (static_cast<double>(std::fabs(del)) < std::fabs(sum) * kEps) {
      *gamser = static_cast<float>(sum * std::exp(-x + a * std::log(static_cast<double>(x)) - *gln));
      return;
    }
  }
  nrerror("a too large, ITMAX too small in routine gser");
}

void gcf(float *gammcf, float a, float x, float *gln) {
  *gln = static_cast<float>(gammln(a));
  float b = x + 1.0f - a;
  float c = static_cast<float>(1.0 / kFpMin);
  float d = 1.0f / b;
  float h = d;
  const float fpmin = static_cast<float>(kFpMin);
  int i;
  for (i = 1; i <= kMaxIterations; ++i) {
    float an = -i * (i - a);
    b = b + 2.0f;
    d = an * d + b;
    if (std::fabs(d) < kFpMin) d = fpmin;
    c = b + an / c;
    if (std::fabs(c) < kFpMin) c = fpmin;
    d = 1.0f / d;
    float del = d * c;
    h = h * del;
    if (std::fabs(static_cast<double>(del) - 1.0) < kEps) break;
  }
  if (i > kMaxIterations) nrerror("a too large, ITMAX too small in gcf");
  *gammcf = static_cast<float>(std::exp(-x + a * std::log(static_cast<double>(x)) - *gln) * h);
}

float gammq(float a, float x) {
  if (x < 0.0f || a <= 0.0f) nrerror("Invalid arguments in routine gammq");
  float gln;
  if (static_cast<double>(x) < a + 1.0) {
    float gamser;
    gser(&gamser, a, x, &gln);
    return 1.0f - gamser;
  }
  float gammcf;
  gcf(&gammcf, a, x, &gln);
  return gammcf;
}

float erfcc(float x) {
  float z = std::fabs(x);
  float t = static_cast<float>(1.0 / (1.0 + 0.5 * z));
  // -z^2 is a float product; the fitted polynomial and the exponential are double.
  float negZ2 = -z * z;
  double exponent =
      negZ2 - 1.26551223 +
      t * (1.00002368 +
           t * (0.37409196 +
                t * (0.09678418 +
                     t * (-0.18628806 +
                          t * (0.27886807 +
                               t * (-1.13520398 + t * (1.48851587 + t * (-0.82215223 + t * 0.17087277))))))));
  float ans = static_cast<float>(t * std::exp(exponent));
  return x >= 0.0f ? ans : 2.0f - ans;
}

float probks(float alam) {
  float a2 = static_cast<float>(-2.0 * alam * alam);
  float fac = 2.0f;
  float sum = 0.0f;
  float prev = 0.0f;
  for (int j = 1; j <= kKsMaxTerms; ++j) {
    float exponent = a2 * j * j;
    float term = static_cast<float>(fac * std::exp(static_cast<double>(exponent)));
    sum = sum + term;
    if (std::fabs(term) <= kKsEps1 * prev || std::fabs(term) <= kKsEps2 * sum) return sum;
    fac = -fac;
    prev = std::fabs(term);
  }
  // The alternating series did not settle (small lambda): the tail probability is 1.
  return 1.0f;
}

float p_to_z(float p) {
  float q = (p == 1.0f) ? kZSmallestQ : 1.0f - p;
  float q2 = q * q;
  float root = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(q2)) / q2));
  return q * root;
}

float t_to_p(float t, unsigned long df) {
  float fdf = static_cast<float>(df);
  return betai(0.5f * fdf, 0.5f, fdf / (fdf + t * t));
}

float p_to_t(float p, unsigned long df) {
  return reversalSearch(p, 4.0f, 2.0f, [df](float x) { return t_to_p(x, df); });
}

float r_to_p(float r, unsigned long n) {
  if (r == 0.0f) return 1.0f;
  if (r == 1.0f) return 0.0f;
  float df = static_cast<float>(n - 2);
  float t = static_cast<float>(r * std::sqrt(df / ((1.0 - r + kRTiny) * (1.0 + r + kRTiny))));
  return betai(0.5f * df, 0.5f, df / (df + t * t));
}

float p_to_r(float p, unsigned long n) {
  return reversalSearch(p, 0.4f, 0.2f, [n](float x) { return r_to_p(x, n); });
}

float F_to_p(float F, unsigned long df1, unsigned long df2) {
  if (F < 0.0f) return 0.0f;
  float f1 = static_cast<float>(df1);
  float f2 = static_cast<float>(df2);
  return betai(0.5f * f2, 0.5f * f1, f2 / (f2 + f1 * F));
}

float p_to_F(float p, unsigned long df1, unsigned long df2) {
  return reversalSearch(p, 10.0f, 2.0f, [df1, df2](float x) { return F_to_p(x, df1, df2); });
}

void avevar(float data[], unsigned long n, float *ave, float *var) {
  float mean = 0.0f;
  for (unsigned long j = 1; j <= n; ++j) mean = mean + data[j];
  mean = mean / static_cast<float>(n);
  float v = 0.0f;
  float ep = 0.0f;
  for (unsigned long j = 1; j <= n; ++j) {
    float s = data[j] - mean;
    ep = ep + s;
    v = v + s * s;
  }
  *ave = mean;
  *var = (v - ep * ep / static_cast<float>(n)) / static_cast<float>(n - 1);
}
