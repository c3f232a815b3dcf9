// Downhill simplex minimiser (Nelder and Mead 1965): reflection, expansion, one-sided
// contraction and shrinking toward the best vertex. All arithmetic is double; all arrays are
// index-ranged and 1-based (element 0 is never touched).
//
// Departures from the textbook form, kept on purpose: the convergence test has no guard term in
// its denominator, and the evaluation limit only warns ("NMAX exceeded...", once per step at or
// above the limit, to the receiver of simplex_warning.h: in the plugin, the host's message box)
// and never stops the minimisation.
#pragma once

#include "OrvalisExport.h"

// Evaluation count (NMAX) at or above which every further step shows the host message box.
constexpr int kSimplexMaxEvaluations = 5000;

// Minimises funk over ndim variables.
// p: double matrix, rows 1..ndim+1 (the vertices), columns 1..ndim; y: double vector 1..ndim+1,
// y[i] = funk(p[i]) filled by the caller. Both are moved in place; on return row 1 and y[1] hold
// the best vertex found. Ends when 2|y[hi]-y[lo]| / (|y[hi]|+|y[lo]|) < ftol, when the
// highest and lowest values are both exactly 0 (a zero spread counts as converged), or when a
// step begins in a state (vertices, values, column sums, bit for bit) met in one of the last 64
// steps: the same steps would repeat for ever, as they do once an exact fit's values sit at
// rounding level with the vertices a few units in the last place apart.
// *nfunk is set to 0 and counts the evaluations made inside (not the caller's starting ones).
// Needs ndim >= 1. Ends the process through nrerror ("allocation failure in dvector()") only when
// a work vector cannot be allocated.
ORVALIS_API void amoeba(double **p, double y[], int ndim, double ftol, double (*funk)(double[]), int *nfunk);

// One trial step: the point psum*fac1 - p[ihi]*fac2 with fac1 = (1-fac)/ndim, fac2 = fac1-fac
// (fac -1 reflects the worst vertex through the centroid of the others, 2 goes twice as far,
// 0.5 halfway toward it). When the trial value is below y[ihi] it replaces vertex ihi, y[ihi]
// and updates psum (1..ndim, the column sums of the vertices) in place. Returns the trial value,
// taken or not.
ORVALIS_API double amotry(double **p, double y[], double psum[], int ndim, double (*funk)(double[]), int ihi,
                          double fac);
