// Finding and reading signed whole numbers in a text.
//
// Texts are zero-terminated char arrays addressed by int positions from 0; start must lie within
// the text (0 up to the position of its terminating zero). Characters are compared as signed chars,
// so bytes of 0x80 and above count as negative codes, below every digit. A character range is given
// by its lowest and highest code, both inclusive. None of the routines ends the process, and none
// reads past the terminating zero.
#pragma once

#include "OrvalisExport.h"

// Position of the first character at or after start whose code lies in low..high, or of the
// terminating zero when there is none. Every character passed over sets `positive`: false when it
// is minusChar, true otherwise; so it is false exactly when a passed-over minusChar stands right
// before the found position, and it keeps the caller's value when nothing is passed over.
ORVALIS_API int ASCII_FindNr(int start, char text[], bool &positive, int minusChar, int low, int high);

// Position of the first character at or after start whose code lies outside low..high; the
// terminating zero ends the search even when the range holds code 0.
ORVALIS_API int ASCII_FindNotNr(int start, char text[], int low, int high);

// Value of the first decimal digit run at or after start, negated when a minus sign ('-') at or
// after start stands right before it; end is set just past the run. No digit before the
// terminating zero gives 0 with end at the terminator. Leading zeros are read as part of the value.
// A run whose value lies beyond the int range saturates: INT_MAX for a positive run and INT_MIN for
// a negative one.
ORVALIS_API int ASCII_Nr(int start, int &end, char text[]);
