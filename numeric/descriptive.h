// Two-sample tests, rank and linear correlation, incremental correlation and regression.
#pragma once

#include "OrvalisExport.h"

ORVALIS_API void ttest(float data1[], unsigned long n1, float data2[], unsigned long n2, float *t, float *prob);
ORVALIS_API void tutest(float data1[], unsigned long n1, float data2[], unsigned long n2, float *t, float *prob);
ORVALIS_API void kstwo(float data1[], unsigned long n1, float data2[], unsigned long n2, float *d, float *prob);
ORVALIS_API void crank(unsigned long n, float w[], float *s);
ORVALIS_API void spear(float data1[], float data2[], unsigned long n, float *d, float *zd, float *probd, float *rs,
                       float *probrs);
ORVALIS_API void pearsn(float x[], float y[], unsigned long n, float *r, float *prob, float *z);
ORVALIS_API void pearsn_prob(float x[], float y[], unsigned long n, float *r, float *prob, float *z);
ORVALIS_API void pearsn_inc(float x, float y, float &n, float &sx, float &sy, float &sxx, float &syy, float &sxy,
                            float &r);
ORVALIS_API void regr_inc(float x, float y, float &n, float &sx, float &sy, float &sxx, float &syy, float &sxy,
                          float &intercept, float &slope, float &meanY);
