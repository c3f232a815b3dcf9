// Sorting and selection on 1-based arrays.
//
// Every routine addresses its array from index 1 to n: pass a pointer such that element 1 is the
// first element (a vector allocated from 1, or a plain array pointer moved back by one). Element 0
// is never read or written. Comparisons are plain float (or unsigned short) comparisons; none of the
// routines is stable.
#pragma once

#include "OrvalisExport.h"

// Ascending quicksort of arr[1..n] in place: median-of-three partitioning, straight insertion for
// ranges of at most 7 elements, the smaller part of every partition sorted first, pending ranges on
// an explicit stack of 60 int entries. n = 0 does nothing.
// Ends the process through nrerror with "NSTACK too small in sort." should the stack overflow
// (not reachable for n below 2^31), and with "sort: n = <n> exceeds the largest index of the range
// stack" for n of 2^31 or more.
ORVALIS_API void sort(unsigned long n, float arr[]);

// As sort, ordering the keys arr[1..n] and moving each companion brr[j] with its key. Equal keys,
// and so their companions, end up in no guaranteed order. Stack of 50 entries; the fatal messages
// are "NSTACK too small in sort2." (needs some 3e8 elements in a worst order) and the n limit
// message naming sort2.
ORVALIS_API void sort2(unsigned long n, float arr[], float brr[]);

// Ascending heapsort of ra[1..n] in place, without extra storage. n below 2 does nothing. Never ends
// the process.
ORVALIS_API void hpsort(unsigned long n, float ra[]);

// The k-th smallest of arr[1..n] (k counted from 1). Rearranges the array so that arr[k] holds the
// result, arr[1..k-1] are not greater and arr[k+1..n] not smaller. k outside 1..n ends the process
// through nrerror with "select: k = <k> lies outside 1..<n>".
// Sits beside POSIX select() as a C++ overload.
ORVALIS_API float select(unsigned long k, unsigned long n, float arr[]);

// As select, on unsigned short values compared unsigned (65535 is the largest). k outside 1..n ends
// the process with "select_ushort: k = <k> lies outside 1..<n>".
ORVALIS_API unsigned short select_ushort(unsigned long k, unsigned long n, unsigned short arr[]);
