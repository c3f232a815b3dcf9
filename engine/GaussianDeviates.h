// The float steps of the counter-based normal deviates (the plugin's CounterNoise.h, the engine's
// GaussianNullFields.h), shared by the literal form and every instruction set's bulk form.
// Deliberately without include guard or namespace: each user includes it inside a namespace of its
// own, after <cmath>, <cstdint> and <cstring>, so that the copies compiled for different
// instruction sets never stand in for one another at link time.
//
// Only IEEE operations appear here (+, -, *, /, sqrt, exact int/float conversions and bit
// moves), and the build never fuses a multiply with an add, so a lane of a vector and a scalar
// give the same bits.

// ln 2 in two parts: the high part has few enough bits that e * kLn2High is exact for the
// exponents met here.
constexpr float kLn2High = 0.693145751953125f;
constexpr float kLn2Low = 1.42860676533018e-06f;
constexpr float kHalfPi = 1.57079633f;

// u = (top 24 bits of the word + 1) 2^-24, in (0, 1], exact in float.
inline float openUnitOf(std::uint32_t word) { return static_cast<float>((word >> 8) + 1u) * 0x1p-24f; }

// Natural logarithm of a normal positive float u <= 1: u = 2^e m with m in [sqrt(1/2), sqrt(2)),
// found by integer steps on the bits (the bits of sqrt(1/2) as the origin of the exponent), then
// ln m = 2 atanh(s) with s = (m - 1) / (m + 1), |s| < 0.172, by its series to s^9.
constexpr std::int32_t kSqrtHalfBits = 0x3F3504F3;

inline float logOfUnit(float u) {
  std::uint32_t bits;
  std::memcpy(&bits, &u, sizeof bits);
  const std::int32_t offset = static_cast<std::int32_t>(bits) - kSqrtHalfBits;
  const std::int32_t e = offset >> 23;  // arithmetic: u below sqrt(1/2) gives a negative exponent
  const std::uint32_t mantissaBits =
      (static_cast<std::uint32_t>(offset) & 0x007FFFFFu) + static_cast<std::uint32_t>(kSqrtHalfBits);
  float m;
  std::memcpy(&m, &mantissaBits, sizeof m);
  const float f = m - 1.0f;
  const float s = f / (2.0f + f);
  const float s2 = s * s;
  const float series = s2 * (1.0f / 3.0f + s2 * (1.0f / 5.0f + s2 * (1.0f / 7.0f + s2 * (1.0f / 9.0f))));
  const float logM = (s + s) + (s + s) * series;
  const float fe = static_cast<float>(e);
  return fe * kLn2High + (fe * kLn2Low + logM);
}

// Radius of a Box-Muller pair from its first word: sqrt(-2 ln u).
inline float radiusOf(std::uint32_t word) { return std::sqrt(-2.0f * logOfUnit(openUnitOf(word))); }

// cos and sin of the angle of the second word: quadrant q = word >> 30 turns (cos phi, sin phi),
// phi = (t 2^-22 - 1/2) pi/2 from the next 22 bits t, by their Taylor series (phi^10, phi^9).
inline void directionOf(std::uint32_t word, float *cosine, float *sine) {
  const std::uint32_t q = word >> 30;
  const float t = static_cast<float>((word >> 8) & 0x003FFFFFu) * 0x1p-22f;
  const float phi = (t - 0.5f) * kHalfPi;
  const float p2 = phi * phi;
  const float s =
      phi + phi * p2 * (-1.0f / 6.0f + p2 * (1.0f / 120.0f + p2 * (-1.0f / 5040.0f + p2 * (1.0f / 362880.0f))));
  const float c =
      1.0f +
      p2 * (-0.5f + p2 * (1.0f / 24.0f + p2 * (-1.0f / 720.0f + p2 * (1.0f / 40320.0f + p2 * (-1.0f / 3628800.0f)))));
  const bool odd = (q & 1u) != 0;
  float x = odd ? s : c;
  float y = odd ? c : s;
  x = ((q ^ (q >> 1)) & 1u) != 0 ? -x : x;
  y = (q >> 1) != 0 ? -y : y;
  *cosine = x;
  *sine = y;
}
