// Probability functions, statistic-to-p conversions and their inverses, sample moments.
#pragma once

#include "OrvalisExport.h"

ORVALIS_API double gammln(double xx);
ORVALIS_API float betacf(double a, double b, double x);
ORVALIS_API float betai(float a, float b, float x);
ORVALIS_API void gser(float *gamser, float a, float x, float *gln);
ORVALIS_API void gcf(float *gammcf, float a, float x, float *gln);
ORVALIS_API float gammq(float a, float x);
ORVALIS_API float erfcc(float x);
ORVALIS_API float probks(float alam);
ORVALIS_API float p_to_z(float p);
ORVALIS_API float t_to_p(float t, unsigned long df);
ORVALIS_API float p_to_t(float p, unsigned long df);
ORVALIS_API float r_to_p(float r, unsigned long n);
ORVALIS_API float p_to_r(float p, unsigned long n);
ORVALIS_API float F_to_p(float F, unsigned long df1, unsigned long df2);
ORVALIS_API float p_to_F(float p, unsigned long df1, unsigned long df2);
ORVALIS_API void avevar(float data[], unsigned long n, float *ave, float *var);
