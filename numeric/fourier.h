// Radix-2 Fourier transforms on interleaved complex data, real transforms and FFT convolution.
#pragma once

#include "OrvalisExport.h"

ORVALIS_API void four1(float data[], unsigned long nn, int isign);
ORVALIS_API void fourn(float data[], unsigned long nn[], int ndim, int isign);
ORVALIS_API void realft(float data[], unsigned long n, int isign);
ORVALIS_API void twofft(float data1[], float data2[], float fft1[], float fft2[], unsigned long n);
ORVALIS_API void convlv(float data[], unsigned long n, float respns[], unsigned long m, int isign, float ans[]);
ORVALIS_API void rlft3(float ***data, float **speq, unsigned long nn1, unsigned long nn2, unsigned long nn3,
                       int isign);
