// Dense single-precision linear algebra.
//
// Matrices are row-pointer float matrices (nrutil `matrix`); element [i][j] is row i, column j.
// The product routines and getInverseMatrixUsingSVD address their arrays from 0 (indices 0..n-1);
// copy_matrix converts between the bases; everything else is 1-based. A size of 0 or less is an
// empty loop. Outputs must not share storage with inputs. Not reentrant: NoConvergenceInSVD is
// one flag for the whole module.
#pragma once

#include "OrvalisExport.h"

// Cleared by every svdcmp call and set by it when some singular value did not converge within
// 100 QR iterations; describes the most recent decomposition only.
ORVALIS_API extern bool NoConvergenceInSVD;

// 0-based product routines, float sums in index order.
// C[i][j] = sum_{k<m} A[i][k] B[k][j] for i < n, j < p.
ORVALIS_API void matrix_matrix_mult(float **A, float **B, float **C, int n, int m, int p);
// C = A A^T (n by n, symmetric) over the first m columns of A.
ORVALIS_API void transposematrix_matrix_mult(float **A, float **C, int n, int m);
// Forwards to transposematrix_matrix_mult(A, C, n, p); B, m and both flags are not used.
ORVALIS_API void fast_matrix_matrix_mult(float **A, float **B, float **C, int n, int m, int p, bool aTransposed,
                                         bool bTransposed);
// y[i] = sum_{j<m} A[i][j] x[j] for i < n.
ORVALIS_API void matrix_vector_mult(float **A, float x[], float y[], int n, int m);
// Same as matrix_vector_mult.
ORVALIS_API void fast_matrix_vector_mult(float **A, float x[], float y[], int n, int m);
// Float sum of x[i] y[i] for i < n.
ORVALIS_API float vector_vector_mult(float x[], float y[], int n);
// B[j][i] = A[i][j] for i < n, j < m.
ORVALIS_API void matrix_transpose(float **A, float **B, int n, int m);
// A = diag(d) A in place, rows i < n, columns j < m.
ORVALIS_API void diagmatrix_matrix_mult(float d[], float **A, int n, int m);
// Copies n rows by m columns. mode 0: 0-based to 0-based; 1: 1-based to 1-based;
// 2: 0-based source into 1-based destination; 3: 1-based source into 0-based destination;
// any other mode copies nothing.
ORVALIS_API void copy_matrix(float **source, float **destination, int n, int m, int mode);

// sqrt(a^2 + b^2) without destructive overflow or underflow; float, the root taken in double.
ORVALIS_API float pythag(float a, float b);

// Singular value decomposition a = U diag(w) V^T (Golub and Reinsch), 1-based: a[1..m][1..n] is
// replaced by U, w[1..n] and v[1..n][1..n] are written. Singular values are not sorted; those that
// converged are non-negative. Never ends the process: a value that has not converged after 100
// QR iterations sets NoConvergenceInSVD and keeps what the last iteration left. Elements below
// 1e-6 in absolute value count as zero, so the routine suits matrices of moderate scale.
ORVALIS_API void svdcmp(float **a, int m, int n, float w[], float **v);
// Least-squares solution x[1..n] of a x = b[1..m] from svdcmp's u, w, v; a w[j] of exactly 0
// drops its direction (zero small values beforehand).
ORVALIS_API void svbksb(float **u, float w[], float **v, int m, int n, float b[], float x[]);
// Covariance cvm[1..ma][1..ma] of a fit from svdcmp's v and w; zero w[i] are skipped.
ORVALIS_API void svdvar(float **v, int ma, float w[], float **cvm);
// Pseudo-inverse V diag(1/w) U^T of the 0-based n by n matrix A into Ainv (0-based); A is not
// changed. Singular values below 1e-6 times the largest are dropped; the zero matrix gives
// not-a-number in every entry. Always returns true.
ORVALIS_API bool getInverseMatrixUsingSVD(float **A, float **Ainv, int n);
// Eigenvalues d[1..n] and eigenvectors (columns of v[1..n][1..n]) of the symmetric a[1..n][1..n]
// by cyclic Jacobi rotations; the strict upper triangle of a is destroyed; nrot counts rotations.
// Ends the process through nrerror with "Too many iterations in routine jacobi" after 50 sweeps
// (in practice only for input that is not a number).
ORVALIS_API void jacobi(float **a, int n, float d[], float **v, int *nrot);
// Sorts d[1..n] into descending order by straight selection, moving the columns of v along; of
// equal maxima the later one is taken.
ORVALIS_API void eigsrt(float d[], float **v, int n);
// Gauss-Jordan elimination with full pivoting: a[1..n][1..n] is replaced by its inverse and
// b[1..n][1..m] by the solutions. Ends the process through nrerror with "gaussj: Singular
// Matrix-1" or "gaussj: Singular Matrix-2" on a singular matrix.
ORVALIS_API void gaussj(float **a, int n, float **b, int m);
