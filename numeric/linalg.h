// Dense single-precision linear algebra.
#pragma once

#include "OrvalisExport.h"

ORVALIS_API extern bool NoConvergenceInSVD;

ORVALIS_API void matrix_matrix_mult(float **A, float **B, float **C, int n, int m, int p);
ORVALIS_API void transposematrix_matrix_mult(float **A, float **C, int n, int m);
ORVALIS_API void fast_matrix_matrix_mult(float **A, float **B, float **C, int n, int m, int p, bool aTransposed,
                                         bool bTransposed);
ORVALIS_API void matrix_vector_mult(float **A, float x[], float y[], int n, int m);
ORVALIS_API void fast_matrix_vector_mult(float **A, float x[], float y[], int n, int m);
ORVALIS_API float vector_vector_mult(float x[], float y[], int n);
ORVALIS_API void matrix_transpose(float **A, float **B, int n, int m);
ORVALIS_API void diagmatrix_matrix_mult(float d[], float **A, int n, int m);
ORVALIS_API void copy_matrix(float **source, float **destination, int n, int m, int mode);
ORVALIS_API float pythag(float a, float b);
ORVALIS_API void svdcmp(float **a, int m, int n, float w[], float **v);
ORVALIS_API void svbksb(float **u, float w[], float **v, int m, int n, float b[], float x[]);
ORVALIS_API void svdvar(float **v, int ma, float w[], float **cvm);
ORVALIS_API bool getInverseMatrixUsingSVD(float **A, float **Ainv, int n);
ORVALIS_API void jacobi(float **a, int n, float d[], float **v, int *nrot);
ORVALIS_API void eigsrt(float d[], float **v, int n);
ORVALIS_API void gaussj(float **a, int n, float **b, int m);
