// Smoothing of one padded noise field with the Gaussian kernel of the simulation.
//
// For every map voxel (x, y, z), x < dimX, y < dimY, z < dimZ, and a, b, c from 0 to 2R
// (a outer, c inner): volume[x][y][z] += paddedNoise[x + a][y + b][z + c] * kernel[a][b][c] / kernelSum,
// each term in float as (noise times weight) divided by the sum, added to the running float value.
// volume must hold 0 at those positions on entry.
#pragma once

void smoothField(float ***volume, float ***paddedNoise, float ***kernel, float kernelSum, int kernelRadius, int dimX,
                 int dimY, int dimZ);

// The literal direct summation, one voxel and one term at a time: the reference.
void smoothFieldReference(float ***volume, float ***paddedNoise, float ***kernel, float kernelSum, int kernelRadius,
                          int dimX, int dimY, int dimZ);
