// Row kernels of the fast smoothing, one per instruction set, all instances of one body
// (SmoothingRowBody.h). A row is a run of voxels along the contiguous axis of the volume; each
// vector lane holds one voxel's running float sum and receives the terms in the order a (outer),
// b, c (inner), each as (noise times weight) divided by the kernel sum, exactly as the reference
// does it. Only Smoothing.cpp calls these, and only for an instruction set the processor has; the
// baseline kernel takes kDivide and kPowerOfTwo only.
#pragma once

#include "SmoothingDispatch.h"

struct SmoothingRowArgs {
  float *out;  // the row's voxels, length of them, contiguous
  int length;
  bool fromZero;  // start every sum at +0 instead of the value in out
  // Term (a, b, c) of the row's voxel i reads noiseRows[a * width + b][c * termStride + i].
  const float *const *noiseRows;
  long termStride;
  const float *weights;  // weights[(a * width + b) * width + c]
  int width;             // 2R + 1
  float divisor;         // kernel sum
  float reciprocal;      // 1 / kernel sum in float (used by kPowerOfTwo and kCorrectedReciprocal)
};

void smoothRowBaseline(const SmoothingRowArgs &args, TermDivision division);
// AVX2 together with FMA (every AVX2 processor in practice has both; one without FMA counts as
// baseline).
void smoothRowAvx2(const SmoothingRowArgs &args, TermDivision division);
void smoothRowAvx512(const SmoothingRowArgs &args, TermDivision division);

// The exhaustive check behind correctedReciprocalIsExact over x in [1, 2): true when every x
// gives the quotient's bits.
bool reciprocalMatchesDivisionAvx2(float divisor, float reciprocal);
bool reciprocalMatchesDivisionAvx512(float divisor, float reciprocal);
