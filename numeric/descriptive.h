// Two-sample tests, rank and linear correlation, incremental correlation and regression.
//
// Data vectors are float with 1-based indices, entries 1..n (element 0 is never touched); counts
// are unsigned 64-bit. Arithmetic is float unless a routine says double. Apart from pearsn_prob and
// spear's own statistic d, no routine computes a significance: the outputs marked "never written"
// keep whatever the caller put there; pass the statistic to the conversions of probability.h for a
// p value. Nothing is reported on degenerate data: zero variances give a zero statistic.
#pragma once

#include "OrvalisExport.h"

// Student's t for equal variances: t = (A1 - A2) / sqrt(svar (1/n1 + 1/n2)) with the pooled
// variance svar in float and the root in double; t = 0 when svar = 0. Needs n1 + n2 > 2.
// *prob is never written. Inputs unchanged.
ORVALIS_API void ttest(float data1[], unsigned long n1, float data2[], unsigned long n2, float *t, float *prob);

// Student's t for unequal variances: t = (A1 - A2) / sqrt(V1/n1 + V2/n2), the sum in float, the
// root and quotient in double; t = 0 when both variances are 0. No Welch degrees of freedom.
// *prob is never written. Inputs unchanged.
ORVALIS_API void tutest(float data1[], unsigned long n1, float data2[], unsigned long n2, float *t, float *prob);

// Two-sample Kolmogorov-Smirnov statistic d, the largest distance between the two empirical
// distribution functions (float). Sorts data1[1..n1] and data2[1..n2] ascending in place (through
// sort, so the fatal paths of sort apply). d = 0 when either sample is empty. *prob is never written.
ORVALIS_API void kstwo(float data1[], unsigned long n1, float data2[], unsigned long n2, float *d, float *prob);

// Replaces w[1..n], which must be sorted ascending, by its ranks, ties getting their mid-rank;
// *s = sum over tie groups of t^3 - t (float).
ORVALIS_API void crank(unsigned long n, float w[], float *s);

// Spearman rank correlation of data1[1..n] with data2[1..n] (inputs unchanged). Writes *d (sum of
// squared rank differences), *zd (its standard deviations from the null mean), *probd (two-sided
// normal p of zd, through erfcc) and *rs. When one sample is constant (vard or fac is 0): *rs = 0
// and *probrs = 0, while *zd and *probd are not written. On every other path *probrs is not written.
// Allocates two work vectors through vector() (fails as that says) and releases them on every path.
ORVALIS_API void spear(float data1[], float data2[], unsigned long n, float *d, float *zd, float *probd, float *rs,
                       float *probrs);

// Pearson's r of x[1..n] and y[1..n] in float; r = 0 when either sample has no spread (and for
// n = 0). *prob and *z are never written.
ORVALIS_API void pearsn(float x[], float y[], unsigned long n, float *r, float *prob, float *z);

// Pearson's r (quotient and root in double, rounded to float) and its two-sided p through betai
// with n - 2 degrees of freedom; r = 0 and prob = 1 when either sample has no spread. Needs n >= 3
// (n - 2 is unsigned). *z is never written.
ORVALIS_API void pearsn_prob(float x[], float y[], unsigned long n, float *r, float *prob, float *z);

// Adds the pair (x, y) to a running state (n, sx, sy, sxx, syy, sxy; all 0 for a new series) and
// writes r from it. The deviations are taken from the means that already include the new pair, so
// sxx, syy and sxy fall short of the centred sums of the whole sample by design; r = 0 while
// either sum is 0 (the first pair always gives 0). Float throughout.
ORVALIS_API void pearsn_inc(float x, float y, float &n, float &sx, float &sy, float &sxx, float &syy, float &sxy,
                            float &r);

// The same state update as pearsn_inc for the point (x, y), then the straight line y = intercept +
// slope x: slope = sxy / sxx (0 while sxx is 0), meanY = sy / n, intercept = sy / n - slope sx / n.
// syy is kept up to date but not used. Float throughout.
ORVALIS_API void regr_inc(float x, float y, float &n, float &sx, float &sy, float &sxx, float &syy, float &sxy,
                          float &intercept, float &slope, float &meanY);
