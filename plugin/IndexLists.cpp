// Small index lists on flat arrays, the list work of the cluster labelling. Every list is a C
// heap block of exactly its entries; an empty list is no block at all.
#include <climits>
#include <cstdlib>

#include "ClusterLabelling.h"
#include "nrutil.h"

namespace {

constexpr int kModeLess = 0;
constexpr int kModeEqual = 1;

constexpr const char *kConcatenateFailure = "allocation failure in ConcatenateVector()";

// Ordered comparisons: a value that is not a number matches no mode.
template <typename T>
bool matches(int mode, T entry, float constant) {
  float value = static_cast<float>(entry);
  if (mode == kModeLess) return value < constant;
  if (mode == kModeEqual) return value == constant;
  return value > constant;
}

// The lists are sized exactly, so a failed request is never written through.
int *allocateList(int count, const char *failureMessage) {
  int *list = static_cast<int *>(std::malloc(static_cast<size_t>(count) * sizeof(int)));
  if (list == nullptr) nrerror(failureMessage);
  return list;
}

template <typename T>
int *compareToConstant(int mode, const T values[], int count, float constant, int *found, const char *failureMessage) {
  int n = 0;
  for (int i = 0; i < count; i++)
    if (matches(mode, values[i], constant)) n++;
  *found = n;
  if (n == 0) return nullptr;
  int *list = allocateList(n, failureMessage);
  int k = 0;
  for (int i = 0; i < count; i++)
    if (matches(mode, values[i], constant)) list[k++] = i;
  return list;
}

void copyInto(int *target, const int *source, int n) {
  for (int i = 0; i < n; i++) target[i] = source[i];
}

}  // namespace

int *CompareVec2Const(int mode, float values[], int count, float constant, int *found) {
  return compareToConstant(mode, values, count, constant, found, "allocation failure in CompareVec2Const()");
}

int *CompareiVec2Const(int mode, int values[], int count, float constant, int *found) {
  return compareToConstant(mode, values, count, constant, found, "allocation failure in CompareiVec2Const()");
}

int *ConcatenateVector(int *first, int nFirst, int *second, int nSecond, int *third, int nThird) {
  // A negative length is an empty list; a sum beyond an int's range is a request no list can meet.
  if (nFirst < 0) nFirst = 0;
  if (nSecond < 0) nSecond = 0;
  if (nThird < 0) nThird = 0;
  const long long total = static_cast<long long>(nFirst) + nSecond + nThird;
  if (total == 0) return nullptr;
  if (total > INT_MAX) nrerror(kConcatenateFailure);
  int *list = allocateList(static_cast<int>(total), kConcatenateFailure);
  copyInto(list, first, nFirst);
  copyInto(list + nFirst, second, nSecond);
  copyInto(list + nFirst + nSecond, third, nThird);
  return list;
}

namespace {

// The first occurrence of the best entry: the running best is replaced only on a strictly
// better one.
template <typename Better>
int findFirstBest(const int values[], int count, int *position, Better better) {
  if (count < 1) {
    *position = -1;
    return 0;
  }
  int best = values[0];
  int at = 0;
  for (int i = 1; i < count; i++) {
    if (better(values[i], best)) {
      best = values[i];
      at = i;
    }
  }
  *position = at;
  return best;
}

}  // namespace

int FindMinimum(int values[], int count, int *position) {
  return findFirstBest(values, count, position, [](int a, int b) { return a < b; });
}

int FindMaximum(int values[], int count, int *position) {
  return findFirstBest(values, count, position, [](int a, int b) { return a > b; });
}
