// Probability functions, statistic-to-p conversions and their inverses, sample moments.
//
// Free functions without mutable state. Arguments and results are single precision unless a
// comment says double; where a routine mixes the two, the comment says which steps are double.
// Degrees of freedom and counts are unsigned and converted to float (exact up to 2^24).
// Only gser, gcf and gammq can end the process, through nrerror with the messages given below;
// every other routine returns a quiet fall-back value instead of reporting.
#pragma once

#include "OrvalisExport.h"

// ln Gamma(xx) for xx > 0, all double. Lanczos (1964) series with six coefficients, gamma = 5;
// the scale is stored one unit in the last place above the double nearest sqrt(2 pi), as in the
// tables this library was calibrated with. Accuracy: about 2e-10 relative in Gamma; gammln(1) is
// 0 and gammln(2) within 1e-15 of 0.
ORVALIS_API double gammln(double xx);

// Continued fraction of the incomplete beta function by the modified Lentz method (Lentz 1976;
// Thompson and Barnett 1986), double inside, result rounded to float. At most 100 iterations,
// relative accuracy 3e-7; not converged after 100, the current value is returned without report.
ORVALIS_API float betacf(double a, double b, double x);

// Regularised incomplete beta function I_x(a, b), a, b > 0. The prefactor is formed in double
// (a + b summed in float, also in the branch test) and rounded to float; the final product and
// quotient are float.
// x < 0 or x > 1 gives 0 without report; I_0 = 0 and I_1 = 1.
// Accuracy: agrees with an independent reference to a few float units in the last place.
ORVALIS_API float betai(float a, float b, float x);

// Regularised lower incomplete gamma P(a, x) by its series, written to *gamser; ln Gamma(a) as
// float to *gln. Float arithmetic; exponential and logarithm in double. x = 0 gives 0.
// Fatal: "x less than 0 in routine gser" for x < 0; "a too large, ITMAX too small in routine gser"
// when 100 terms do not reach a relative size of 3e-7.
ORVALIS_API void gser(float *gamser, float a, float x, float *gln);

// Regularised upper incomplete gamma Q(a, x) by its continued fraction (modified Lentz), written
// to *gammcf; ln Gamma(a) as float to *gln. Float arithmetic; exponential and logarithm in double.
// Fatal: "a too large, ITMAX too small in gcf" when 100 iterations do not converge to 3e-7.
ORVALIS_API void gcf(float *gammcf, float a, float x, float *gln);

// Q(a, x) = 1 - P(a, x): the series for x < a + 1, the continued fraction otherwise.
// Fatal: "Invalid arguments in routine gammq" for x < 0 or a <= 0 (and those of gser and gcf).
// Accuracy: agrees with an independent reference to about 1e-6 relative on the tested range.
ORVALIS_API float gammq(float a, float x);

// erfc(x) by a Chebyshev fit (fractional error below 1.2e-7 everywhere); t and the result are
// rounded to float, the polynomial and the exponential are double. erfcc(-x) = 2 - erfcc(x).
ORVALIS_API float erfcc(float x);

// Kolmogorov-Smirnov tail probability Q_KS(lambda) by its alternating series; float terms, the
// exponential in double. Returns 1.0 when 100 terms do not settle (lambda near 0).
ORVALIS_API float probks(float alam);

// 2 sqrt(-ln q) with q = 1 - p (q = 2^-23 for p = 1, so the result stays finite). This is the
// library's own transform, not the normal quantile of p. Logarithm and square root in double.
ORVALIS_API float p_to_z(float p);

// Two-sided p of Student's t with df degrees of freedom: betai(df/2, 1/2, df / (df + t^2)), float.
ORVALIS_API float t_to_p(float t, unsigned long df);
// The t whose two-sided p is p, by a 25-move direction-reversal search from t = 4, step 2 (the
// step halved at every reversal); no tolerance test. p <= 0 gives 54, p > 1 gives -22.
ORVALIS_API float p_to_t(float p, unsigned long df);
// Two-sided p of a correlation r over n pairs (n >= 3; n - 2 is unsigned). r = 0 gives 1 and r = 1
// gives 0 at once; otherwise r is turned into t in double and t_to_p's beta form is used.
ORVALIS_API float r_to_p(float r, unsigned long n);
// The r whose two-sided p is p, by the same search from r = 0.4, step 0.2. p <= 0 gives about 5.4.
ORVALIS_API float p_to_r(float p, unsigned long n);
// Upper-tail p of F with df1 (numerator) and df2 (denominator) degrees of freedom, not doubled:
// betai(df2/2, df1/2, df2 / (df2 + df1 F)). F < 0 gives 0, F = 0 gives 1.
ORVALIS_API float F_to_p(float F, unsigned long df1, unsigned long df2);
// The F whose upper-tail p is p, by the same search from F = 10, step 2. p <= 0 gives 60.
ORVALIS_API float p_to_F(float p, unsigned long df1, unsigned long df2);

// Mean and unbiased variance of data[1..n] (1-based; data[0] is never read) by the corrected
// two-pass algorithm, all float. n = 1 gives a variance that is not a number; n = 0 gives both.
ORVALIS_API void avevar(float data[], unsigned long n, float *ave, float *var);
