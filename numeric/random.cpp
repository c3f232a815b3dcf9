#include "random.h"

#include <cmath>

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
