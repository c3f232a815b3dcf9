#include "ClusterLabelling.h"

// Placeholder until the list-based procedure lands.
int nclu3DReference(float[], int **, int n, float, int, int sizes[]) {
  for (int i = 0; i < n; i++) sizes[i] = 0;
  return 0;
}
