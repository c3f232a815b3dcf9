// The list-based seed-and-merge labelling, step for step. It is slow (every seed scans all
// supra-threshold coordinates) but it defines the partition the run works with.
#include <cstdlib>

#include "ClusterLabelling.h"
#include "nrutil.h"

namespace {

constexpr int kModeEqual = 1;
constexpr int kModeGreater = 2;
constexpr int kAxes = 3;

// The supra-threshold voxels whose coordinate on one axis is within 1 of `centre`: the matches
// of centre - 1, then centre, then centre + 1.
int *axisCandidates(float axis[], int m, float centre, int *length) {
  int nBelow = 0, nSame = 0, nAbove = 0;
  int *below = CompareVec2Const(kModeEqual, axis, m, centre - 1, &nBelow);
  int *same = CompareVec2Const(kModeEqual, axis, m, centre, &nSame);
  int *above = CompareVec2Const(kModeEqual, axis, m, centre + 1, &nAbove);
  int *joined = ConcatenateVector(below, nBelow, same, nSame, above, nAbove);
  std::free(below);
  std::free(same);
  std::free(above);
  *length = nBelow + nSame + nAbove;
  return joined;
}

int occurrences(int list[], int length, int k) {
  int found = 0;
  int *hits = CompareiVec2Const(kModeEqual, list, length, static_cast<float>(k), &found);
  std::free(hits);
  return found;
}

}  // namespace

int nclu3DReference(float values[], int **coords, int n, float threshold, int minClusterSize, int sizes[]) {
  for (int i = 0; i < n; i++) sizes[i] = 0;

  int m = 0;
  int *supra = CompareVec2Const(kModeGreater, values, n, threshold, &m);
  if (m == 0) {
    std::free(supra);
    return 0;
  }

  float *X = vector(0, m - 1);
  float *Y = vector(0, m - 1);
  float *Z = vector(0, m - 1);
  for (int k = 0; k < m; k++) {
    X[k] = static_cast<float>(coords[supra[k]][0]);
    Y[k] = static_cast<float>(coords[supra[k]][1]);
    Z[k] = static_cast<float>(coords[supra[k]][2]);
  }
  int *label = ivector(0, m - 1);
  int *counts = ivector(0, kAxes - 1);
  int *clusterSize = ivector(0, m - 1);
  for (int k = 0; k < m; k++) {
    label[k] = 0;
    clusterSize[k] = 0;
  }

  int L = 0;
  for (int j = 0; j < m; j++) {
    // A voxel labelled as an earlier seed's neighbour is never a seed itself.
    if (label[j] != 0) continue;
    L++;
    label[j] = L;

    int *lists[kAxes];
    lists[0] = axisCandidates(X, m, X[j], &counts[0]);
    lists[1] = axisCandidates(Y, m, Y[j], &counts[1]);
    lists[2] = axisCandidates(Z, m, Z[j], &counts[2]);

    // Walk the shortest list (first of equals in x, y, z order) and test its entries against
    // the other two: in all three lists means within 1 on every axis, the 26-neighbourhood.
    int shortest = 0;
    FindMinimum(counts, kAxes, &shortest);
    const int otherA = (shortest + 1) % kAxes;
    const int otherB = (shortest + 2) % kAxes;
    for (int e = 0; e < counts[shortest]; e++) {
      const int k = lists[shortest][e];
      const int hits = occurrences(lists[otherA], counts[otherA], k) + occurrences(lists[otherB], counts[otherB], k);
      if (hits != 2) continue;
      if (label[k] == 0) {
        label[k] = L;
      } else {
        // Merge: every voxel of the neighbour's label goes over to L (no change when it is L).
        const int M = label[k];
        int nMembers = 0;
        int *members = CompareiVec2Const(kModeEqual, label, m, static_cast<float>(M), &nMembers);
        for (int q = 0; q < nMembers; q++) label[members[q]] = L;
        std::free(members);
      }
    }
    for (int a = 0; a < kAxes; a++) std::free(lists[a]);
  }

  // Tally from label 1 upwards; labels taken over by a later seed have no members left.
  int at = 0;
  const int highest = FindMaximum(label, m, &at);
  int clusters = 0;
  for (int v = 1; v <= highest; v++) {
    int c = 0;
    int *members = CompareiVec2Const(kModeEqual, label, m, static_cast<float>(v), &c);
    if (c != 0 && c >= minClusterSize) {
      for (int q = 0; q < c; q++) clusterSize[members[q]] = c;
      clusters++;
    }
    std::free(members);
  }

  for (int k = 0; k < m; k++) sizes[supra[k]] = clusterSize[k];

  free_ivector(clusterSize, 0, m - 1);
  free_ivector(counts, 0, kAxes - 1);
  free_ivector(label, 0, m - 1);
  free_vector(Z, 0, m - 1);
  free_vector(Y, 0, m - 1);
  free_vector(X, 0, m - 1);
  std::free(supra);
  return clusters;
}
