// Smoothing of one padded noise field with the Gaussian kernel of the simulation.
//
// For every map voxel (x, y, z), x < dimX, y < dimY, z < dimZ, and a, b, c from 0 to 2R
// (a outer, c inner): volume[x][y][z] += noise[x + a][y + b][z + c] * weights[a][b][c] / sum,
// each term in float as (noise times weight) divided by the sum, added to the running float value.
// volume must hold 0 at those positions on entry.
#pragma once

#include "SmoothingKernel.h"

// A map-sized volume and the padded noise field it is smoothed from, both addressed from 0:
// volume [0..dimX-1][0..dimY-1][0..dimZ-1], noise [0..dimX+2R-1][0..dimY+2R-1][0..dimZ+2R-1].
struct FieldView {
  float ***volume;
  float ***noise;
  int dimX, dimY, dimZ;
};

void smoothField(const FieldView &field, const SmoothingKernel &kernel);

// The literal direct summation, one voxel and one term at a time: the reference.
void smoothFieldReference(const FieldView &field, const SmoothingKernel &kernel);
