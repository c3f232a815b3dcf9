// Radix-2 Fourier transforms on interleaved complex data, real transforms and FFT convolution.
//
// All arrays are 1-based floats. Complex element m sits at 2m - 1 (real) and 2m (imaginary).
// isign = 1 multiplies by exp(+2 pi i jk / N), isign = -1 by exp(-2 pi i jk / N); nothing is
// scaled, so forward then inverse returns the input times the factor named per routine.
// Twiddle factors are carried in double by a trigonometric recurrence; data stay float.
// Accuracy: agrees with numpy.fft (double) within 2e-5 absolute on the tested inputs of order 1
// (up to 64 values, up to 16 per dimension).
//
// Lengths must be powers of two. A length that is not (including 0), or below the least a
// routine can work with, makes the routine return without reading or writing any array.
#pragma once

#include "OrvalisExport.h"

// In-place transform of nn complex values data[1..2nn]. Forward then inverse: times nn.
ORVALIS_API void four1(float data[], unsigned long nn, int isign);
// In-place ndim-dimensional transform of nn[1] x ... x nn[ndim] complex values in data[1..2 prod],
// the last dimension fastest. Forward then inverse: times the product of the nn. ndim <= 0 does
// nothing.
ORVALIS_API void fourn(float data[], unsigned long nn[], int ndim, int isign);
// Transform of n >= 2 real values data[1..n]. isign 1: n/2 complex values of the non-negative
// frequencies, with data[1] the zero-frequency and data[2] the (real) frequency n/2 value. Any
// other isign: the inverse of that layout, giving the real data times n/2.
ORVALIS_API void realft(float data[], unsigned long n, int isign);
// Full complex transforms fft1[1..2n], fft2[1..2n] of the real data1[1..n], data2[1..n], from one
// complex transform of size n (isign 1).
ORVALIS_API void twofft(float data1[], float data2[], float fft1[], float fft2[], unsigned long n);
// Circular convolution (isign 1) or deconvolution (isign -1) of data[1..n] (n >= 2) with a
// response of odd length m (1 <= m <= n) in respns[1..m], centred on its middle entry; respns is
// rearranged into wrap-around order of length n. ans[1..2n]: the result in ans[1..n], the rest is
// working space. Ends the process through nrerror with "No meaning for isign in convlv" for
// another isign and with "Deconvolving at response zero in convlv" when deconvolving at a
// frequency where the response's transform is exactly zero. An m of 0 or above n does nothing.
ORVALIS_API void convlv(float data[], unsigned long n, float respns[], unsigned long m, int isign, float ans[]);
// Three-dimensional transform of the real tensor data[1..nn1][1..nn2][1..nn3] (nn3 >= 2), which
// must be one contiguous block (nrutil f3tensor). isign 1: the non-negative frequencies of the
// last dimension as nn3/2 complex values in data, the frequency nn3/2 values in
// speq[1..nn1][1..2 nn2]. isign -1: the inverse, from that layout back to real data times
// nn1 nn2 nn3 / 2. Other isign values give meaningless results. A tensor that is not one block
// ends the process at once with exit status 1 and no output.
ORVALIS_API void rlft3(float ***data, float **speq, unsigned long nn1, unsigned long nn2, unsigned long nn3, int isign);
