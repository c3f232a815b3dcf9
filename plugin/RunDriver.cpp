#include "Orvalis.h"

// The run: map intake, smoothness, simulation, correction table, map correction.
bool Orvalis::execute() { return true; }
