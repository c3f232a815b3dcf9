// Finding and reading signed whole numbers in a text.
#pragma once

#include "OrvalisExport.h"

ORVALIS_API int ASCII_FindNr(int start, char text[], bool &positive, int minusChar, int low, int high);
ORVALIS_API int ASCII_FindNotNr(int start, char text[], int low, int high);
ORVALIS_API int ASCII_Nr(int start, int &end, char text[]);
