// Row kernels of the fast smoothing, one per instruction set. A row is the run of voxels
// (x, y, 0..dimZ-1) along the contiguous axis; each vector lane holds one voxel's running float
// sum and receives the terms in the order a (outer), b, c (inner), each as
// (noise times weight) divided by the kernel sum, exactly as the reference does it.
// Only Smoothing.cpp calls these, and only for an instruction set the processor has; the
// baseline kernel takes kDivide and kPowerOfTwo only.
#pragma once

#include "SmoothingDispatch.h"

struct SmoothingRowArgs {
  float ***volume;
  float ***noise;
  float ***kernel;
  int width;         // 2R + 1
  int dimZ;
  float divisor;     // kernelSum
  float reciprocal;  // 1 / kernelSum in float (used by kPowerOfTwo and kCorrectedReciprocal)
};

void smoothRowBaseline(const SmoothingRowArgs &args, TermDivision division, int x, int y);
// AVX2 together with FMA (every AVX2 processor in practice has both; one without FMA counts as
// baseline).
void smoothRowAvx2(const SmoothingRowArgs &args, TermDivision division, int x, int y);
void smoothRowAvx512(const SmoothingRowArgs &args, TermDivision division, int x, int y);

// The exhaustive check behind correctedReciprocalIsExact over x in [1, 2): true when every x
// gives the quotient's bits.
bool reciprocalMatchesDivisionAvx2(float divisor, float reciprocal);
bool reciprocalMatchesDivisionAvx512(float divisor, float reciprocal);
