// Uniform and normal deviates with library-wide static state.
//
// Both generators keep their state in static variables of the library (the shuffle table, the
// last table value, and a waiting normal deviate). The state starts at 0 when the library is
// loaded, is never reset by the library and goes on from call to call; the routines are not
// reentrant and are meant for one thread. Neither routine can end the process.
#pragma once

#include "OrvalisExport.h"

// Uniform deviate on the open interval (0, 1), single precision: at least 1/2147483647, at most
// 0.99999988 (the float with bit pattern 0x3f7ffffe, 1 - 2^-23); never 0, never 1.
//
// The Park-Miller minimal standard generator (Park and Miller 1988: multiplier 16807, modulus
// 2^31 - 1) computed by Schrage's method, with a Bays-Durham shuffle of 32 entries on its output.
// *idum is read and written; after every call it holds the generator state, 1 .. 2^31 - 2.
//
// Initialisation happens when *idum <= 0 or on the first call since load: a negative seed -s
// starts the state from s, while 0 and any positive seed start it from 1. Eight warm-up steps are
// discarded, the next 32 fill the table from its last slot down. A positive seed on a later call
// is used as the state itself, without refilling the table; so the caller restarts the sequence
// by setting a negative seed (or 0).
//
// Out-of-range seeds: a seed whose magnitude is 2147483647 (2^31 - 1) or more is reduced into the
// state range before use: its magnitude is taken modulo 2147483647, and a remainder of 0 becomes 1.
// So -2147483648 starts from 1 and -(2147483647 + 5) from 5; a later positive seed of
// 2147483647 + 5 continues from state 5. The most negative long is handled without overflow.
// Seeds inside the range behave exactly as the classic generator.
//
// Accuracy: the sequence for seed -1 is checked against an independent model of the generator.
ORVALIS_API float ran1(long *idum);

// Standard normal deviate (mean 0, variance 1), single precision, by the polar form of the
// Box-Muller method (Marsaglia's polar method) on pairs of ran1 draws through *idum.
//
// A pair (a, b) = (2 u1 - 1, 2 u2 - 1), each formed in double and stored as float, is drawn again
// until 0 < a^2 + b^2 < 1 (float sum); with fac = sqrt(-2 ln r / r) in double, rounded to float,
// the deviate b * fac is returned at once and a * fac on the following call, which does not draw.
// Resetting the seed does not discard a waiting deviate.
//
// Accuracy: mean and variance of many draws are checked against 0 and 1.
ORVALIS_API float gasdev(long *idum);
