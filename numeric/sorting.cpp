// Quicksort after Hoare (1962) with Singleton's median-of-three pivot (1969), heapsort after
// Williams (1964) and Floyd (1964), and Hoare's partition-based selection (1961). All on arrays
// addressed from 1.
#include "sorting.h"

#include <climits>
#include <cstdio>

#include "nrutil.h"

namespace {

// Ranges of at most this many elements minus one (last - first below it) go to straight insertion.
constexpr unsigned long kInsertionLimit = 7;
// Entries of the pending-range stack (two per range).
constexpr long kSortStack = 60;
constexpr long kSort2Stack = 50;
// Indices pushed on the int stack must fit an int.
constexpr unsigned long kLargestStackIndex = static_cast<unsigned long>(INT_MAX);
constexpr int kMessageSize = 128;

template <typename T>
inline void swapElements(T &a, T &b) {
  T temp = a;
  a = b;
  b = temp;
}

// Applies every move of a key to the companion at the same index; does nothing for a plain sort.
struct NoCompanion {
  explicit NoCompanion(float *) {}
  void swap(unsigned long, unsigned long) {}
  float take(unsigned long) { return 0.0f; }
  void put(unsigned long, float) {}
  void move(unsigned long, unsigned long) {}
};

struct Companion {
  explicit Companion(float *brr) : b(brr) {}
  void swap(unsigned long i, unsigned long j) { swapElements(b[i], b[j]); }
  float take(unsigned long i) { return b[i]; }
  void put(unsigned long i, float value) { b[i] = value; }
  void move(unsigned long to, unsigned long from) { b[to] = b[from]; }
  float *b;
};

// Steps shared by the sorts and the selections on arr[first..last] (last - first at least 2):
// middle element to first + 1, median of first, first + 1 and last as pivot, the two scans, and
// the pivot put at its final place j. Returns j; i is where the upward scan stopped.
template <typename T, typename Carry>
unsigned long partition(T arr[], Carry &carry, unsigned long first, unsigned long last, unsigned long &i) {
  unsigned long mid = (first + last) >> 1;
  swapElements(arr[mid], arr[first + 1]);
  carry.swap(mid, first + 1);
  if (arr[first] > arr[last]) {
    swapElements(arr[first], arr[last]);
    carry.swap(first, last);
  }
  if (arr[first + 1] > arr[last]) {
    swapElements(arr[first + 1], arr[last]);
    carry.swap(first + 1, last);
  }
  if (arr[first] > arr[first + 1]) {
    swapElements(arr[first], arr[first + 1]);
    carry.swap(first, first + 1);
  }
  i = first + 1;
  unsigned long j = last;
  T pivot = arr[first + 1];
  float pivotCompanion = carry.take(first + 1);
  // arr[first] <= pivot <= arr[last] bound both scans.
  for (;;) {
    do i++;
    while (arr[i] < pivot);
    do j--;
    while (arr[j] > pivot);
    if (j < i) break;
    swapElements(arr[i], arr[j]);
    carry.swap(i, j);
  }
  arr[first + 1] = arr[j];
  carry.move(first + 1, j);
  arr[j] = pivot;
  carry.put(j, pivotCompanion);
  return j;
}

template <typename Carry>
void quicksort(unsigned long n, float arr[], Carry carry, long stackSize, const char *name,
               const char *overflowMessage) {
  if (n == 0) return;
  if (n > kLargestStackIndex) {
    char message[kMessageSize];
    std::snprintf(message, sizeof message, "%s: n = %lu exceeds the largest index of the range stack", name, n);
    nrerror(message);
  }
  int *stack = ivector(1, stackSize);
  long top = 0;
  unsigned long first = 1, last = n;
  for (;;) {
    if (last - first < kInsertionLimit) {
      for (unsigned long j = first + 1; j <= last; j++) {
        float a = arr[j];
        float b = carry.take(j);
        unsigned long i = j - 1;
        for (; i >= first; i--) {
          if (arr[i] <= a) break;
          arr[i + 1] = arr[i];
          carry.move(i + 1, i);
        }
        arr[i + 1] = a;
        carry.put(i + 1, b);
      }
      if (top == 0) break;
      last = static_cast<unsigned long>(stack[top--]);
      first = static_cast<unsigned long>(stack[top--]);
    } else {
      unsigned long i;
      unsigned long j = partition(arr, carry, first, last, i);
      top += 2;
      if (top > stackSize) {
        free_ivector(stack, 1, stackSize);
        nrerror(overflowMessage);
      }
      // The larger part waits; the smaller is sorted first, which bounds the stack depth.
      if (last - i + 1 >= j - first) {
        stack[top] = static_cast<int>(last);
        stack[top - 1] = static_cast<int>(i);
        last = j - 1;
      } else {
        stack[top] = static_cast<int>(j - 1);
        stack[top - 1] = static_cast<int>(first);
        first = i;
      }
    }
  }
  free_ivector(stack, 1, stackSize);
}

// Sift value down from position i in the heap ra[1..r].
void siftDown(float ra[], float value, unsigned long i, unsigned long r) {
  unsigned long j = 2 * i;
  while (j <= r) {
    if (j < r && ra[j] < ra[j + 1]) j++;
    if (value < ra[j]) {
      ra[i] = ra[j];
      i = j;
      j = 2 * j;
    } else {
      break;
    }
  }
  ra[i] = value;
}

template <typename T>
T selectKth(unsigned long k, unsigned long n, T arr[], const char *name) {
  if (k < 1 || k > n) {
    char message[kMessageSize];
    std::snprintf(message, sizeof message, "%s: k = %lu lies outside 1..%lu", name, k, n);
    nrerror(message);
  }
  NoCompanion none(nullptr);
  unsigned long first = 1, last = n;
  for (;;) {
    if (last <= first + 1) {
      if (last == first + 1 && arr[last] < arr[first]) swapElements(arr[first], arr[last]);
      return arr[k];
    }
    unsigned long i;
    unsigned long j = partition(arr, none, first, last, i);
    if (j >= k) last = j - 1;
    if (j <= k) first = i;
  }
}

}  // namespace

void sort(unsigned long n, float arr[]) {
  quicksort(n, arr, NoCompanion(nullptr), kSortStack, "sort", "NSTACK too small in sort.");
}

void sort2(unsigned long n, float arr[], float brr[]) {
  quicksort(n, arr, Companion(brr), kSort2Stack, "sort2", "NSTACK too small in sort2.");
}

void hpsort(unsigned long n, float ra[]) {
  if (n < 2) return;
  for (unsigned long l = n / 2; l >= 1; l--) siftDown(ra, ra[l], l, n);
  for (unsigned long r = n; r > 1;) {
    float value = ra[r];
    ra[r] = ra[1];
    r--;
    siftDown(ra, value, 1, r);
  }
}

float select(unsigned long k, unsigned long n, float arr[]) { return selectKth(k, n, arr, "select"); }

unsigned short select_ushort(unsigned long k, unsigned long n, unsigned short arr[]) {
  return selectKth(k, n, arr, "select_ushort");
}
