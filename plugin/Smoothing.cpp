#include "Smoothing.h"

void smoothField(float ***volume, float ***paddedNoise, float ***kernel, float kernelSum, int kernelRadius, int dimX,
                 int dimY, int dimZ) {
  smoothFieldReference(volume, paddedNoise, kernel, kernelSum, kernelRadius, dimX, dimY, dimZ);
}
