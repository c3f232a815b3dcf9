// Many normal deviates at once, inside the library only (not exported): the simulation's noise.
#pragma once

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
