// Where the simulation's noise stream starts. By default each run goes on from the generator
// state the previous run of the loaded library left behind (1 before the first run), so the first
// run after loading is reproducible. ORVALIS_SEED, a whole number from 1 to 2147483646, restarts
// the stream from that state at the start of every run instead; a value that is not such a
// number is ignored. ORVALIS_SEED=1 gives the first run after loading exactly the default stream.
// A normal deviate the previous run of the same load left waiting still comes first, so a seeded
// run repeats bit for bit when it is the first run after loading.
#pragma once

#include "PluginEnvironment.h"

constexpr const char *const kNoiseSeedVariable = plugin_environment::kSeed;
constexpr long kNoiseSeedMax = 2147483646;  // the generator's states are 1 .. 2^31 - 2

// True with the seed when ORVALIS_SEED holds one.
bool noiseSeedFromEnvironment(long &seed);
