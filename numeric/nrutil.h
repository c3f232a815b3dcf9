// Index-ranged arrays and the fatal error path of the numerical routines.
//
// A vector over first..last is one heap block of exactly last - first + 1 elements; the handle
// is the block's address moved back by `first`, so handle[first] .. handle[last] are the elements.
// A matrix is a block of row pointers plus one contiguous row-major data block; a tensor adds a
// block of column pointers and keeps its data in one block with the last index fastest.
// Bounds are signed 64-bit. Elements are never initialised.
//
// Every allocation routine ends the process through nrerror() with its fixed message when the
// request cannot be met (also for a negative element count). Every release routine uses only the
// lower bounds; the upper bounds are accepted and ignored.
#pragma once

#include "OrvalisExport.h"

// Writes "Numerical Recipes run-time error...", the message and "...now exiting to system..."
// to standard error, each on its own line, and ends the process with exit status 1.
[[noreturn]] ORVALIS_API void nrerror(const char error_text[]);

ORVALIS_API float *vector(long nl, long nh);
ORVALIS_API int *ivector(long nl, long nh);
ORVALIS_API unsigned char *cvector(long nl, long nh);
ORVALIS_API unsigned long *lvector(long nl, long nh);
ORVALIS_API double *dvector(long nl, long nh);

ORVALIS_API float **matrix(long nrl, long nrh, long ncl, long nch);
ORVALIS_API double **dmatrix(long nrl, long nrh, long ncl, long nch);
ORVALIS_API int **imatrix(long nrl, long nrh, long ncl, long nch);

// View of rows oldrl..oldrh, columns from oldcl on, of an existing matrix, re-addressed from
// newrl, newcl. Owns only its row pointers. oldch is accepted and not used.
ORVALIS_API float **submatrix(float **a, long oldrl, long oldrh, long oldcl, long oldch, long newrl, long newcl);
// Row-pointer view over a flat row-major array of (nrh-nrl+1) x (nch-ncl+1) floats.
ORVALIS_API float **convert_matrix(float *a, long nrl, long nrh, long ncl, long nch);

ORVALIS_API float ***f3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh);
ORVALIS_API unsigned char ***c3tensor(long nrl, long nrh, long ncl, long nch, long ndl, long ndh);

ORVALIS_API void free_vector(float *v, long nl, long nh);
ORVALIS_API void free_ivector(int *v, long nl, long nh);
ORVALIS_API void free_cvector(unsigned char *v, long nl, long nh);
ORVALIS_API void free_lvector(unsigned long *v, long nl, long nh);
ORVALIS_API void free_dvector(double *v, long nl, long nh);
ORVALIS_API void free_matrix(float **m, long nrl, long nrh, long ncl, long nch);
ORVALIS_API void free_dmatrix(double **m, long nrl, long nrh, long ncl, long nch);
ORVALIS_API void free_imatrix(int **m, long nrl, long nrh, long ncl, long nch);
ORVALIS_API void free_submatrix(float **b, long nrl, long nrh, long ncl, long nch);
ORVALIS_API void free_convert_matrix(float **b, long nrl, long nrh, long ncl, long nch);
ORVALIS_API void free_f3tensor(float ***t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh);
ORVALIS_API void free_c3tensor(unsigned char ***t, long nrl, long nrh, long ncl, long nch, long ndl, long ndh);
