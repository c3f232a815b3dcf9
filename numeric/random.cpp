#include "random.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "random_fill.h"

namespace {

// Park-Miller minimal standard generator, s' = 16807 s mod (2^31 - 1), by Schrage's method so
// that no intermediate product leaves 32 bits.
constexpr long kMultiplier = 16807;
constexpr long kModulus = 2147483647;
constexpr long kSchrageQuotient = kModulus / kMultiplier;   // 127773
constexpr long kSchrageRemainder = kModulus % kMultiplier;  // 2836
constexpr double kScale = 1.0 / 2147483647.0;
// Bays-Durham shuffle table and the divisor that maps a state 1..2^31-2 to a slot 0..31.
constexpr int kTableSize = 32;
constexpr long kTableDivisor = 1 + (kModulus - 1) / kTableSize;  // 2^26
constexpr int kWarmUpSteps = 8;
// Largest result: 1 - 2^-23, the float with bit pattern 0x3f7ffffe, so that 1 is never returned.
constexpr float kLargest = 0x1.fffffcp-1f;

static_assert(kSchrageQuotient == 127773 && kSchrageRemainder == 2836, "Schrage constants");
static_assert(kTableDivisor == 67108864, "table index divisor");

long iv[kTableSize];
long iy = 0;  // 0: not yet initialised
int iset = 0;
float gset;

inline long step(long s) {
  long k = s / kSchrageQuotient;
  s = kMultiplier * (s - k * kSchrageQuotient) - kSchrageRemainder * k;
  if (s < 0) s += kModulus;
  return s;
}

// A magnitude of 2^31 - 1 or more lies outside the generator's state range 1..2^31-2: it is
// taken modulo 2^31 - 1, and a remainder of 0 becomes 1.
inline long reduced(unsigned long magnitude) {
  if (magnitude < static_cast<unsigned long>(kModulus)) return static_cast<long>(magnitude);
  long r = static_cast<long>(magnitude % static_cast<unsigned long>(kModulus));
  return r == 0 ? 1 : r;
}

}  // namespace

float ran1(long *idum) {
  if (*idum <= 0 || iy == 0) {
    // A negative seed -s starts from s; 0 and a positive seed start from 1. The magnitude is
    // formed in unsigned arithmetic so that the most negative long is safe too.
    if (*idum < 0) {
      *idum = reduced(0UL - static_cast<unsigned long>(*idum));
    } else {
      *idum = 1;
    }
    for (int j = kTableSize + kWarmUpSteps - 1; j >= 0; --j) {
      *idum = step(*idum);
      if (j < kTableSize) iv[j] = *idum;
    }
    iy = iv[0];
  } else if (*idum >= kModulus) {
    *idum = reduced(static_cast<unsigned long>(*idum));
  }
  *idum = step(*idum);
  int j = static_cast<int>(iy / kTableDivisor);
  iy = iv[j];
  iv[j] = *idum;
  float temp = static_cast<float>(kScale * iy);
  return temp > kLargest ? kLargest : temp;
}

float gasdev(long *idum) {
  if (iset != 0) {
    iset = 0;
    return gset;
  }
  float a;
  float b;
  float r;
  do {
    a = static_cast<float>(2.0 * ran1(idum) - 1.0);
    b = static_cast<float>(2.0 * ran1(idum) - 1.0);
    r = a * a + b * b;
  } while (r >= 1.0f || r == 0.0f);
  float fac = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(r)) / r));
  gset = a * fac;
  iset = 1;
  return b * fac;
}

// --- Many deviates at once (random_fill.h) --------------------------------------------------------

namespace {

// Pairs of uniforms tried per block, and the independent Park-Miller chains that produce them.
constexpr int kFillPairs = 1024;
constexpr int kFillLanes = 8;
constexpr int kTableShift = 26;  // s / kTableDivisor for 0 < s < 2^31
static_assert(kTableDivisor == (1L << kTableShift), "slot by shift");

// a s mod (2^31 - 1) for a, s below 2^31: the product's bits above 31 fold onto its low 31 bits
// (twice, for products up to 2^62), and one subtraction brings the sum below the modulus.
inline std::uint32_t mulMod(std::uint32_t s, std::uint32_t a) {
  constexpr std::uint64_t modulus = static_cast<std::uint64_t>(kModulus);
  std::uint64_t p = static_cast<std::uint64_t>(s) * a;
  p = (p & modulus) + (p >> 31);
  p = (p & modulus) + (p >> 31);
  if (p >= modulus) p -= modulus;
  return static_cast<std::uint32_t>(p);
}

std::uint32_t multiplierToThe(int power) {
  std::uint32_t m = 1;
  for (int k = 0; k < power; k++) m = mulMod(m, static_cast<std::uint32_t>(kMultiplier));
  return m;
}

// 2 u - 1 of the uniform ran1 returns for the table value y, in ran1's and gasdev's precision.
// u is positive, so the cap at kLargest is the smaller of the two bit patterns: no branch, and the
// loop over a block vectorises.
inline float centredUniform(std::uint32_t y) {
  const float u = static_cast<float>(kScale * static_cast<double>(static_cast<std::int32_t>(y)));
  std::uint32_t bits, cap;
  std::memcpy(&bits, &u, sizeof bits);
  std::memcpy(&cap, &kLargest, sizeof cap);
  bits = bits < cap ? bits : cap;
  float capped;
  std::memcpy(&capped, &bits, sizeof capped);
  return static_cast<float>(2.0 * capped - 1.0);
}

// gasdev's transform of an accepted pair with squared radius r: the factor both deviates take.
inline float pairFactor(float r) { return static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(r)) / r)); }

// The centred uniforms of a block of kFillPairs pairs of generator outputs and each pair's
// squared radius, a fixed-length pass each so that the compiler can vectorise them.
inline void centredPairs(const std::uint32_t outputs[2 * kFillPairs], float centred[2 * kFillPairs],
                         float squared[kFillPairs]) {
  for (int k = 0; k < 2 * kFillPairs; k++) centred[k] = centredUniform(outputs[k]);
  for (int k = 0; k < kFillPairs; k++) {
    const float a = centred[2 * k], b = centred[2 * k + 1];
    squared[k] = a * a + b * b;
  }
}

}  // namespace

DrawnPairs gasdevDrawPairs(float values[], float radius[], long count, long *idum) {
  DrawnPairs drawn{0, 0};
  long n = 0;
  // Initialisation, seed reduction and a waiting deviate take gasdev's own path; after at most
  // three calls the generator runs from an in-range state with nothing waiting.
  while (n < count && (iset != 0 || iy == 0 || *idum <= 0 || *idum >= kModulus)) values[n++] = gasdev(idum);
  drawn.first = n;
  if (n >= count) return drawn;

  static const std::uint32_t multiplierPerLane = multiplierToThe(kFillLanes);
  std::uint32_t table[kTableSize];
  for (int k = 0; k < kTableSize; k++) table[k] = static_cast<std::uint32_t>(iv[k]);
  std::uint32_t state = static_cast<std::uint32_t>(*idum);
  std::uint32_t y = static_cast<std::uint32_t>(iy);

  // Passes over whole blocks have a fixed length, so that the compiler can vectorise them;
  // entries past the block's own pairs are stale and never used.
  std::uint32_t states[2 * kFillPairs] = {};
  float centred[2 * kFillPairs];
  float squared[kFillPairs];
  float keptB[kFillPairs + 1], keptA[kFillPairs + 1], keptR[kFillPairs + 1];
  long pairs = 0;  // stored in values and radius
  while (n < count) {
    const long wanted = (count - n + 1) / 2;  // pairs still to accept
    const int block = wanted < kFillPairs ? static_cast<int>(wanted) : kFillPairs;
    const int steps = 2 * block;
    // The next states of the generator: kFillLanes chains, each kFillLanes steps apart.
    const int lead = steps < kFillLanes ? steps : kFillLanes;
    for (int k = 0; k < lead; k++) states[k] = state = mulMod(state, static_cast<std::uint32_t>(kMultiplier));
    for (int k = kFillLanes; k < steps; k++) states[k] = mulMod(states[k - kFillLanes], multiplierPerLane);
    state = states[steps - 1];
    // The shuffle: each output picks the slot for the next one. The only serial step.
    for (int k = 0; k < steps; k++) {
      const std::uint32_t slot = y >> kTableShift;
      y = table[slot];
      table[slot] = states[k];
      states[k] = y;
    }
    centredPairs(states, centred, squared);
    // Pairs inside the unit circle (but not its centre), in order.
    int accepted = 0;
    for (int k = 0; k < block; k++) {
      keptB[accepted] = centred[2 * k + 1];
      keptA[accepted] = centred[2 * k];
      keptR[accepted] = squared[k];
      accepted += static_cast<int>((squared[k] < 1.0f) & (squared[k] != 0.0f));
    }
    for (int j = 0; j < accepted; j++) {
      if (n + 1 < count) {
        values[n] = keptB[j];
        values[n + 1] = keptA[j];
        radius[pairs++] = keptR[j];
        n += 2;
      } else {
        // The block ends inside this pair: its first deviate is the block's last, its second
        // waits in gasdev for the next call.
        const float fac = pairFactor(keptR[j]);
        values[n++] = keptB[j] * fac;
        gset = keptA[j] * fac;
        iset = 1;
      }
    }
  }
  *idum = static_cast<long>(state);
  iy = static_cast<long>(y);
  for (int k = 0; k < kTableSize; k++) iv[k] = static_cast<long>(table[k]);
  drawn.pairs = pairs;
  return drawn;
}

void gasdevFinishPairs(float values[], const float radius[], DrawnPairs drawn, long fromPair, long toPair) {
  if (toPair > drawn.pairs) toPair = drawn.pairs;
  float *pair = values + drawn.first + 2 * fromPair;
  for (long j = fromPair; j < toPair; j++, pair += 2) {
    const float fac = pairFactor(radius[j]);
    pair[0] = pair[0] * fac;
    pair[1] = pair[1] * fac;
  }
}

long gasdevPairCapacity(long count) { return count / 2 + 1; }

// --- The stream in parts (random_fill.h) ------------------------------------------------------

static_assert(sizeof(UniformShuffle::table) / sizeof(std::uint32_t) == kTableSize, "the shuffle's table");

long gasdevStreamBegin(float out[], long count, long *idum, UniformShuffle *shuffle) {
  long n = 0;
  while (n < count && (iset != 0 || iy == 0 || *idum <= 0 || *idum >= kModulus)) out[n++] = gasdev(idum);
  shuffle->state = static_cast<std::uint32_t>(*idum);
  shuffle->last = static_cast<std::uint32_t>(iy);
  for (int k = 0; k < kTableSize; k++) shuffle->table[k] = static_cast<std::uint32_t>(iv[k]);
  return n;
}

// Two interleaved chains of the generator, each two steps at a time, so that making the states
// costs the shuffle's chain of table loads nothing.
void shuffleUniforms(UniformShuffle *shuffle, std::uint32_t outputs[], long n) {
  static const std::uint32_t multiplierSquared = multiplierToThe(2);
  std::uint32_t table[kTableSize];
  for (int k = 0; k < kTableSize; k++) table[k] = shuffle->table[k];
  std::uint32_t state = shuffle->state, y = shuffle->last;
  long k = 0;
  if (n >= 2) {
    std::uint32_t even = mulMod(state, static_cast<std::uint32_t>(kMultiplier));
    std::uint32_t odd = mulMod(even, static_cast<std::uint32_t>(kMultiplier));
    for (; k + 1 < n; k += 2) {
      std::uint32_t slot = y >> kTableShift;
      y = table[slot];
      table[slot] = even;
      outputs[k] = y;
      slot = y >> kTableShift;
      y = table[slot];
      table[slot] = odd;
      outputs[k + 1] = y;
      state = odd;
      even = mulMod(even, multiplierSquared);
      odd = mulMod(odd, multiplierSquared);
    }
  }
  for (; k < n; k++) {
    state = mulMod(state, static_cast<std::uint32_t>(kMultiplier));
    const std::uint32_t slot = y >> kTableShift;
    y = table[slot];
    table[slot] = state;
    outputs[k] = y;
  }
  shuffle->state = state;
  shuffle->last = y;
  for (int j = 0; j < kTableSize; j++) shuffle->table[j] = table[j];
}

long storeAcceptedPairs(const std::uint32_t outputs[], long from, long to, float values[], float radius[], long room,
                        long *next) {
  // Passes of a fixed length over a copy of each piece, so that the compiler can vectorise them;
  // entries past the piece's own pairs are zero and never used.
  std::uint32_t piece[2 * kFillPairs];
  float centred[2 * kFillPairs];
  float squared[kFillPairs];
  int keptPair[kFillPairs];
  long stored = 0, j = from;
  while (j < to && stored < room) {
    const int pairs = to - j < kFillPairs ? static_cast<int>(to - j) : kFillPairs;
    std::memcpy(piece, outputs + 2 * j, sizeof(std::uint32_t) * 2 * static_cast<std::size_t>(pairs));
    if (pairs < kFillPairs)
      std::memset(piece + 2 * pairs, 0, sizeof(std::uint32_t) * 2 * static_cast<std::size_t>(kFillPairs - pairs));
    centredPairs(piece, centred, squared);
    int accepted = 0;
    for (int k = 0; k < pairs; k++) {
      keptPair[accepted] = k;
      accepted += static_cast<int>((squared[k] < 1.0f) & (squared[k] != 0.0f));
    }
    const bool full = stored + accepted >= room;
    const int take = full ? static_cast<int>(room - stored) : accepted;
    for (int i = 0; i < take; i++) {
      const int k = keptPair[i];
      values[2 * (stored + i)] = centred[2 * k + 1];
      values[2 * (stored + i) + 1] = centred[2 * k];
      radius[stored + i] = squared[k];
    }
    stored += take;
    j = full ? j + keptPair[take - 1] + 1 : j + pairs;
  }
  *next = j;
  return stored;
}

float gasdevPairFactor(float squaredRadius) { return pairFactor(squaredRadius); }

void gasdevStreamEnd(const UniformShuffle &shuffle, long *idum, bool hasWaiting, float waiting) {
  *idum = static_cast<long>(shuffle.state);
  iy = static_cast<long>(shuffle.last);
  for (int k = 0; k < kTableSize; k++) iv[k] = static_cast<long>(shuffle.table[k]);
  iset = hasWaiting ? 1 : 0;
  if (hasWaiting) gset = waiting;
}

void gasdevFill(float out[], long count, long *idum) {
  if (count <= 0) return;
  float *radius =
      static_cast<float *>(std::malloc(sizeof(float) * static_cast<std::size_t>(gasdevPairCapacity(count))));
  if (radius == nullptr) {
    for (long n = 0; n < count; n++) out[n] = gasdev(idum);
    return;
  }
  const DrawnPairs drawn = gasdevDrawPairs(out, radius, count, idum);
  gasdevFinishPairs(out, radius, drawn, 0, drawn.pairs);
  std::free(radius);
}
