// The statistical and numerical toolkit of the library, by topic. Every routine addresses its
// arrays from index 1 unless its own header says otherwise.
#pragma once

#include "probability.h"
#include "random.h"
#include "descriptive.h"
#include "sorting.h"
#include "linalg.h"
#include "fitting.h"
#include "fourier.h"
#include "simplex.h"
#include "text_scanning.h"
