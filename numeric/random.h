// Uniform and normal deviates with library-wide static state.
#pragma once

#include "OrvalisExport.h"

ORVALIS_API float ran1(long *idum);
ORVALIS_API float gasdev(long *idum);
