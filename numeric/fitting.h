// Straight-line, linear least-squares and Levenberg-Marquardt fits with their basis functions.
//
// All arrays are 1-based nrutil arrays in single precision: data x, y, sig[1..ndata], parameters
// a[1..ma], ia[1..ma] (nonzero = fitted, zero = held fixed; mfit = number of nonzero entries).
// Basis callbacks fill p[1..np] with the basis values at x; model callbacks store the model value
// at x in *y and its derivatives by a[1..na] in dyda[1..na]. Not reentrant: mrqmin_o keeps the
// fit in progress in module state.
#pragma once

#include "OrvalisExport.h"

// Table of basis values read by design_matrix: row r - 1 (0-based) holds columns 0..np-1 for the
// data point whose x is r. Null until the caller sets it.
ORVALIS_API extern float **DesignMatrix;
// Grid of fleg3D: width and height g_dim (128), depth g_dim_z (128); g_nbsfns_dim (2) is the
// degree bound N of fleg2D and fleg3D.
ORVALIS_API extern int g_dim, g_dim_z, g_nbsfns_dim;

// Straight line y = a + b x, with standard errors siga, sigb, chi-square and goodness of fit q.
// mwt = 0: no errors given, sig is not read, q = 1 and the errors are scaled from the scatter
// (needs ndata >= 3). mwt != 0: weights 1/sig^2 and q = gammq((ndata-2)/2, chi2/2); ndata <= 2
// ends the process through gammq's "Invalid arguments in routine gammq".
ORVALIS_API void fit(float x[], float y[], int ndata, float sig[], int mwt, float *a, float *b, float *siga,
                     float *sigb, float *chi2, float *q);
// Linear least squares by SVD: coefficients a[1..ma] of the basis funcs; u[1..ndata][1..ma],
// v[1..ma][1..ma] and w[1..ma] receive the decomposition (for svdvar); singular values below
// 1e-5 of the largest are removed. NoConvergenceInSVD is not consulted. Reports nothing.
ORVALIS_API void svdfit(float x[], float y[], float sig[], int ndata, float a[], int ma, float **u, float **v,
                        float w[], float *chisq, void (*funcs)(float, float[], int));
// Curvature alpha[1..mfit][1..mfit], gradient beta[1..mfit] (packed over the fitted parameters)
// and chi-square of the model at a.
ORVALIS_API void mrqcof_o(float x[], float y[], float sig[], int ndata, float a[], int ia[], int ma, float **alpha,
                          float beta[], float *chisq, void (*funcs)(float, float[], float *, float[], int));
// One Levenberg-Marquardt iteration per call. Start with *alamda < 0 (sets it to 0.001); call
// with *alamda > 0 for each further step: a step that lowers chi-square is taken and alamda
// divided by 10, otherwise (also for an equal chi-square) a is kept, alamda multiplied by 10 and
// *chisq restored. Finish with *alamda = 0: covar[1..ma][1..ma] gets the covariance and the state
// is released; alpha stays packed. A start while a fit is unfinished discards the old state; a
// call with *alamda >= 0 and no fit in progress does nothing. A singular curvature matrix ends
// the process through gaussj's messages.
ORVALIS_API void mrqmin_o(float x[], float y[], float sig[], int ndata, float a[], int ia[], int ma, float **covar,
                          float **alpha, float *chisq, void (*funcs)(float, float[], float *, float[], int),
                          float *alamda);
// Spreads a packed mfit by mfit covariance over covar[1..ma][1..ma], zero for fixed parameters.
ORVALIS_API void covsrt(float **covar, int ma, int ia[], int mfit);
// Powers 1, x, ..., x^(np-1).
ORVALIS_API void fpoly(float x, float p[], int np);
// Legendre polynomials P_0..P_{nl-1} at x. A vector of one term gets only P_0.
ORVALIS_API void fleg(float x, float pl[], int nl);
// p[1..np] = DesignMatrix[(int)x - 1][0..np-1]; needs DesignMatrix set and that row present.
ORVALIS_API void design_matrix(float x, float p[], int np);
// Products of Legendre polynomials over a 256 by 256 grid: x is the 1-based voxel number
// (column fastest), mapped to [-1, 1) around the centre 128. Writes the (N+1)(N+2)/2 products of
// x degree i and y degree j with i + j <= N (N = g_nbsfns_dim; 6 values for N = 2) in the order
// (0,0), (0,1), (0,2), (1,0), (1,1), (2,0); np is not used. N < 0 writes nothing.
ORVALIS_API void fleg2D(float x, float p[], int np);
// As fleg2D over a g_dim by g_dim by g_dim_z grid, with total degree at most N - 1:
// N (N+1)(N+2)/6 values (4 for N = 2) in the order (0,0,0), (0,0,1), (0,1,0), (1,0,0); np is not
// used. N < 0 or g_dim < 1 writes nothing.
ORVALIS_API void fleg3D(float x, float p[], int np);
// Sum of Gaussians a[i] exp(-((x - a[i+1]) / a[i+2])^2) over the whole triples of a[1..na], with
// derivatives in dyda[1..na].
ORVALIS_API void fgauss(float x, float a[], float *y, float dyda[], int na);
