/*
 * Adds each voxel's weighted noise terms straight into the volume, dividing every product by the
 * kernel sum before adding it.
 */
#include "Smoothing.h"

void smoothFieldReference(const FieldView &field, const SmoothingKernel &kernel) {
  float ***volume = field.volume;
  float ***paddedNoise = field.noise;
  float ***weights = kernel.weights;
  const float kernelSum = kernel.sum;
  const int width = 2 * kernel.radius;
  // Indices into the noise reach dimX - 1 + 2R, hence its padding.
  for (int z = 0; z < field.dimZ; z++)
    for (int y = 0; y < field.dimY; y++)
      for (int x = 0; x < field.dimX; x++)
        for (int a = 0; a <= width; a++)
          for (int b = 0; b <= width; b++)
            for (int c = 0; c <= width; c++)
              volume[x][y][z] += paddedNoise[x + a][y + b][z + c] * weights[a][b][c] / kernelSum;
}
