// Straight-line, linear least-squares and Levenberg-Marquardt fits with their basis functions.
#pragma once

#include "OrvalisExport.h"

ORVALIS_API extern float **DesignMatrix;
ORVALIS_API extern int g_dim, g_dim_z, g_nbsfns_dim;

ORVALIS_API void fit(float x[], float y[], int ndata, float sig[], int mwt, float *a, float *b, float *siga,
                     float *sigb, float *chi2, float *q);
ORVALIS_API void svdfit(float x[], float y[], float sig[], int ndata, float a[], int ma, float **u, float **v,
                        float w[], float *chisq, void (*funcs)(float, float[], int));
ORVALIS_API void mrqcof_o(float x[], float y[], float sig[], int ndata, float a[], int ia[], int ma, float **alpha,
                          float beta[], float *chisq, void (*funcs)(float, float[], float *, float[], int));
ORVALIS_API void mrqmin_o(float x[], float y[], float sig[], int ndata, float a[], int ia[], int ma, float **covar,
                          float **alpha, float *chisq, void (*funcs)(float, float[], float *, float[], int),
                          float *alamda);
ORVALIS_API void covsrt(float **covar, int ma, int ia[], int mfit);
ORVALIS_API void fpoly(float x, float p[], int np);
ORVALIS_API void fleg(float x, float pl[], int nl);
ORVALIS_API void design_matrix(float x, float p[], int np);
ORVALIS_API void fleg2D(float x, float p[], int np);
ORVALIS_API void fleg3D(float x, float p[], int np);
ORVALIS_API void fgauss(float x, float a[], float *y, float dyda[], int na);
