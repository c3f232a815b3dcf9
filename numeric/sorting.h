// Sorting and selection on 1-based arrays.
#pragma once

#include "OrvalisExport.h"

ORVALIS_API void sort(unsigned long n, float arr[]);
ORVALIS_API void sort2(unsigned long n, float arr[], float brr[]);
ORVALIS_API void hpsort(unsigned long n, float ra[]);
// Sits beside POSIX select() as a C++ overload.
ORVALIS_API float select(unsigned long k, unsigned long n, float arr[]);
ORVALIS_API unsigned short select_ushort(unsigned long k, unsigned long n, unsigned short arr[]);
