// Downhill simplex minimiser (Nelder and Mead 1965), all double, 1-based arrays.
#pragma once

#include "OrvalisExport.h"

ORVALIS_API void amoeba(double **p, double y[], int ndim, double ftol, double (*funk)(double[]), int *nfunk);
ORVALIS_API double amotry(double **p, double y[], double psum[], int ndim, double (*funk)(double[]), int ihi,
                          double fac);
