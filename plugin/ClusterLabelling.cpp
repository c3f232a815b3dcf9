#include "ClusterLabelling.h"

int nclu3D(float values[], int **coords, int n, float threshold, int minClusterSize, int sizes[]) {
  return nclu3DReference(values, coords, n, threshold, minClusterSize, sizes);
}
