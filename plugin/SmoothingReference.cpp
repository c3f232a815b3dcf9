#include "Smoothing.h"

void smoothFieldReference(float ***volume, float ***paddedNoise, float ***kernel, float kernelSum, int kernelRadius,
                          int dimX, int dimY, int dimZ) {
  const int width = 2 * kernelRadius;
  for (int z = 0; z < dimZ; z++)
    for (int y = 0; y < dimY; y++)
      for (int x = 0; x < dimX; x++)
        for (int a = 0; a <= width; a++)
          for (int b = 0; b <= width; b++)
            for (int c = 0; c <= width; c++)
              volume[x][y][z] += paddedNoise[x + a][y + b][z + c] * kernel[a][b][c] / kernelSum;
}
