// Many normal deviates at once, inside the library only (not exported): the simulation's noise.
#pragma once

#include <cstdint>

// Writes to out[0..count-1] (0-based) the next count deviates of gasdev(idum), the very floats
// that count calls of gasdev in a row would return, and leaves the generator (*idum, the shuffle
// table, the waiting deviate) exactly as those calls would. Nothing for count <= 0.
//
// Why it is the same sequence: gasdev draws its uniforms in pairs and tests each pair on its own,
// so the pairs tried are fixed by the uniform stream alone; here the stream is produced a block of
// pairs at a time (never more pairs than deviates still wanted, so no uniform is drawn that gasdev
// would not draw), the accepted pairs are kept in order and transformed with gasdev's own float
// and double steps. The Park-Miller step is computed by folding (2^31 = 1 modulo 2^31 - 1) instead
// of Schrage's method; both give the exact residue 16807 s mod (2^31 - 1). Starting states that
// ran1 would initialise or reduce (first call, seed <= 0 or >= 2^31 - 1) and a waiting deviate are
// handed to gasdev itself first. Same static state as gasdev: one thread at a time. Cannot end the
// process.
void gasdevFill(float out[], long count, long *idum);

// gasdevFill in two steps, so that the one serial part of the stream (the generator and its
// shuffle, the pairing and the test of each pair) can run on one thread and the transform of
// the accepted pairs (logarithm, square root, divide) anywhere else afterwards.
//
// gasdevDrawPairs leaves the generator exactly as gasdevFill(values, count, idum) would and writes
// values[0..count-1]: the first `first` of them already the deviates (those gasdev itself made:
// its first call, a reduced seed, a waiting deviate); then, for each accepted pair j, the pair's
// two centred uniforms at values[first + 2j] (b) and values[first + 2j + 1] (a), its squared
// radius at radius[j]; a last entry the pairs do not fill is already its deviate. radius needs
// gasdevPairCapacity(count) entries. gasdevFinishPairs turns pairs fromPair..toPair-1 into
// gasdev's deviates (b fac, a fac); it touches nothing else and may run on any thread, for
// disjoint ranges at once. Same static state as gasdev for the draw: one thread at a time.
struct DrawnPairs {
  long first;  // deviates already made, before the pairs
  long pairs;  // pairs in values and radius
};
DrawnPairs gasdevDrawPairs(float values[], float radius[], long count, long *idum);
void gasdevFinishPairs(float values[], const float radius[], DrawnPairs drawn, long fromPair, long toPair);
long gasdevPairCapacity(long count);

// The same stream in three parts, so that the one serial step (the shuffle: each draw picks the
// table slot of the next) can run alone on one thread, ahead of the pairs' test and storing on
// another, and the logarithms anywhere after that.
//
// gasdevStreamBegin takes gasdev's own path while the fast stream cannot start (the first call, a
// seed to initialise or reduce, a waiting deviate): at most `count` deviates into out[0..], their
// number returned. When that is less than count, *shuffle then holds the generator (state, last
// table value, table) with nothing waiting, and the library's static state must be left alone
// until gasdevStreamEnd. shuffleUniforms makes the next n draws of *shuffle: outputs[k] the table
// value that the k-th draw scales. storeAcceptedPairs looks at draw pairs from..to-1 of outputs
// (pair j: outputs[2j] drawn first, gasdev's a, then outputs[2j + 1], its b) and stores the
// accepted ones in order as gasdevDrawPairs does, b at values[2i], a at values[2i + 1], the squared
// radius at radius[i], until `room` are stored; it returns their number and sets *next to the pair
// after the last one looked at (after the room-th accepted one when it stopped there).
// gasdevPairFactor is the factor both deviates of an accepted pair take. gasdevStreamEnd leaves
// the generator as *shuffle has it, with `waiting` (the second deviate of a pair) for gasdev's
// next call when hasWaiting.
struct UniformShuffle {
  std::uint32_t state;
  std::uint32_t last;
  std::uint32_t table[32];
};
long gasdevStreamBegin(float out[], long count, long *idum, UniformShuffle *shuffle);
void shuffleUniforms(UniformShuffle *shuffle, std::uint32_t outputs[], long n);
long storeAcceptedPairs(const std::uint32_t outputs[], long from, long to, float values[], float radius[], long room,
                        long *next);
float gasdevPairFactor(float squaredRadius);
void gasdevStreamEnd(const UniformShuffle &shuffle, long *idum, bool hasWaiting, float waiting);
