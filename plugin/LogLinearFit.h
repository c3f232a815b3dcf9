// The log-linear model of the correction table: ln(alpha) = slope x volume + intercept, fitted
// with the downhill simplex on the sum of squares myFun. The objective takes no context, so its
// points live in globals; they stay after a run until the next run replaces them.
#pragma once

#include <cstddef>

// Number of fit points; PX and PY hold entries 1..NrOfPoints (entry 0 unused), or are null.
extern int NrOfPoints;
// Cluster volume of each point in anatomical voxels (size x resolution^3), double.
extern double *PX;
// ln(alpha) of each point, double.
extern double *PY;

// Sum over k = 1..NrOfPoints of (PY[k] - params[1] PX[k] - params[2])^2, added in order of k, in
// double; 0 when NrOfPoints <= 0. params is 1-based: [1] slope, [2] intercept.
double myFun(double params[]);

// Frees the earlier point arrays (std::free) and makes PX and PY hold `count` entries
// addressed 1..count, uninitialised (std::malloc); count <= 0 leaves both null and NrOfPoints 0.
// Ends the process through nrerror ("allocation failure in replaceFitPoints()") when the arrays
// cannot be allocated.
void replaceFitPoints(int count);

// The log line of the model's minimum volume for quotient = (ln maxAlpha - intercept) / slope,
// truncated toward zero to int. A quotient that is not finite, or whose truncation does not fit
// an int, is not converted: the line then says so instead of giving a number.
void formatMinVolumeLine(char line[], std::size_t size, double quotient);
