// e^x from IEEE operations only (+, -, *, /, floor and the exact scaling by a power of two), so
// that a value is the same on every processor and instruction set: the C library's exp may take
// another path (a fused multiply-add, another table) on another processor. Internal to the engine.
#pragma once

#include <cmath>
#include <limits>

namespace engine {

// x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts, the head with enough zero bits that
// n times it is exact for |n| below 2^11), e^r by its Taylor series to r^14 (the first term left
// out is below 2e-19 relative), then the exact scaling by 2^n. Within 2 ulp of e^x; 0 below
// -745, infinity above 709.8, NaN for NaN.
inline double ieeeExp(double x) {
  constexpr double kLn2Head = 0x1.62e42feep-1;
  constexpr double kLn2Tail = 0x1.a39ef35793c76p-33;
  constexpr double kInverseLn2 = 1.4426950408889634;
  if (x != x) return x;
  if (x < -745.0) return 0.0;
  if (x > 709.78) return std::numeric_limits<double>::infinity();
  const double n = std::floor(x * kInverseLn2 + 0.5);
  const double r = (x - n * kLn2Head) - n * kLn2Tail;
  double sum = 1.0;
  for (int j = 14; j >= 1; j--) sum = 1.0 + sum * r / static_cast<double>(j);
  return std::ldexp(sum, static_cast<int>(n));
}

}  // namespace engine
