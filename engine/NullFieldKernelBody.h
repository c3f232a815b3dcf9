// The body of the null-field kernels (NullFieldKernels.h), the same text for every instruction set.
// Deliberately without include guard or namespace: each instruction set's file includes it inside
// an unnamed namespace of its own, after <cmath>, <cstdint> and <cstring>, having defined
//   kWidth                 floats in one vector (4, 8 or 16)
//   F, I, U                vectors of kWidth floats, int32 and uint32 (GCC vector extensions)
//   F sqrtLanes(F)         the IEEE square root of each lane
//   F maxLanes(F, F)       the larger of each pair of lanes (neither NaN)
//   bool anyLane(I)        whether any lane is non-zero
//   I insideOfBytes(p)     -1 in the lanes whose byte p[lane] is non-zero, else 0
//   F shiftedLanes<S>(lo, hi, p)  lanes S .. S + kWidth - 1 of lo and hi side by side (0 < S <
//                          kWidth), which are also the floats at p: a set may shift or read
//   kShiftsLanes           whether shiftedLanes shifts (then the x pass reads each input once)
//   kManyRegisters         whether the set has registers enough to keep a pass's weights in them
//   kNoiseBlocksAtOnce     blocks of deviates worked on side by side (1 or 2)
// so that the copies compiled for different instruction sets never stand in for one another at
// link time. Every lane does the arithmetic the scalar definition does, operation for operation:
// only IEEE operations (+, -, *, /, sqrt, exact conversions, bit moves), never fused (the build
// gives -ffp-contract=off), so a lane of any width gives the scalar's bits.

#include "GaussianDeviates.h"

constexpr int kParts = kNoiseLanes / kWidth;  // vectors per noise lane set

inline F loadF(const float *p) {
  F v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeF(float *p, F v) { std::memcpy(p, &v, sizeof v); }
inline U loadU(const std::uint32_t *p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeU(std::uint32_t *p, U v) { std::memcpy(p, &v, sizeof v); }

inline __attribute__((always_inline)) I laneIndices() {
  I v;
  for (int j = 0; j < kWidth; j++) v[j] = j;
  return v;
}

// Holds a loaded vector in a register: without it the compiler folds the load into every
// arithmetic operation that uses it, and a row meant to be read once for several outputs is read
// once for each.
inline void inRegister(F &v) { __asm__("" : "+v"(v)); }

// --- Noise -----------------------------------------------------------------------------------------

// xoshiro128+ (Blackman and Vigna): the output is s0 + s3, then the state moves on.
inline U xoshiroNext(U &s0, U &s1, U &s2, U &s3) {
  const U result = s0 + s3;
  const U t = s1 << 9;
  s2 ^= s0;
  s3 ^= s1;
  s1 ^= s2;
  s0 ^= s3;
  s2 ^= t;
  s3 = (s3 << 11) | (s3 >> 21);
  return result;
}

// The Box-Muller steps on N vectors side by side, each step for all of them before the next, so
// that their long chains of dependent operations overlap.
#define ORVALIS_EACH for (int j = 0; j < N; j++)

// radiusOf of GaussianDeviates.h, lane by lane: sqrt(-2 ln u), u = openUnitOf(word).
template <int N>
inline void radiusLanes(const U word[N], F out[N]) {
  F m[N], f[N], s[N], s2[N], series[N], logM[N], fe[N];
  I offset[N], e[N];
  // (word >> 8) + 1 is at most 2^24: exact as int32 and as float; u = that times 2^-24, exactly,
  // so u's bits are its bits less 24 in the exponent (u is never below 2^-24, so never
  // subnormal), and only u's bits are used.
  ORVALIS_EACH offset[j] = (I) __builtin_convertvector((I)((word[j] >> 8) + 1u), F) - ((24 << 23) + kSqrtHalfBits);
  ORVALIS_EACH e[j] = offset[j] >> 23;
  ORVALIS_EACH m[j] = (F)(((U)offset[j] & 0x007FFFFFu) + static_cast<std::uint32_t>(kSqrtHalfBits));
  ORVALIS_EACH f[j] = m[j] - 1.0f;
  ORVALIS_EACH s[j] = f[j] / (2.0f + f[j]);
  ORVALIS_EACH s2[j] = s[j] * s[j];
  ORVALIS_EACH series[j] =
      s2[j] * (1.0f / 3.0f + s2[j] * (1.0f / 5.0f + s2[j] * (1.0f / 7.0f + s2[j] * (1.0f / 9.0f))));
  ORVALIS_EACH logM[j] = (s[j] + s[j]) + (s[j] + s[j]) * series[j];
  ORVALIS_EACH fe[j] = __builtin_convertvector(e[j], F);
  ORVALIS_EACH out[j] = sqrtLanes(-2.0f * (fe[j] * kLn2High + (fe[j] * kLn2Low + logM[j])));
}

// directionOf of GaussianDeviates.h, lane by lane.
template <int N>
inline void directionLanes(const U word[N], F cosine[N], F sine[N]) {
  F phi[N], p2[N], s[N], c[N];
  I odd[N];
  U flipX[N];
  ORVALIS_EACH phi[j] = (__builtin_convertvector((I)((word[j] >> 8) & 0x003FFFFFu), F) * 0x1p-22f - 0.5f) * kHalfPi;
  ORVALIS_EACH p2[j] = phi[j] * phi[j];
  ORVALIS_EACH s[j] =
      phi[j] + phi[j] * p2[j] *
                   (-1.0f / 6.0f + p2[j] * (1.0f / 120.0f + p2[j] * (-1.0f / 5040.0f + p2[j] * (1.0f / 362880.0f))));
  ORVALIS_EACH c[j] =
      1.0f +
      p2[j] * (-0.5f + p2[j] * (1.0f / 24.0f +
                                p2[j] * (-1.0f / 720.0f + p2[j] * (1.0f / 40320.0f + p2[j] * (-1.0f / 3628800.0f)))));
  // Bit 30 of the word says an odd quadrant (sine and cosine trade places); bit 31 flips the sine,
  // bit 30 xor bit 31 the cosine.
  ORVALIS_EACH odd[j] = (I)(word[j] << 1) >> 31;
  ORVALIS_EACH flipX[j] = ((word[j] << 1) ^ word[j]) & 0x80000000u;
  ORVALIS_EACH cosine[j] = (F)((U)(((I)s[j] & odd[j]) | ((I)c[j] & ~odd[j])) ^ flipX[j]);
  ORVALIS_EACH sine[j] = (F)((U)(((I)c[j] & odd[j]) | ((I)s[j] & ~odd[j])) ^ (word[j] & 0x80000000u));
}

// B blocks into out[0 .. 32 B - 1].
template <int B>
inline void noiseBlocks(U s0[kParts], U s1[kParts], U s2[kParts], U s3[kParts], float out[]) {
  constexpr int N = B * kParts;
  U radial[N], angular[N];
  for (int b = 0; b < B; b++)
    for (int p = 0; p < kParts; p++) {
      radial[b * kParts + p] = xoshiroNext(s0[p], s1[p], s2[p], s3[p]);
      angular[b * kParts + p] = xoshiroNext(s0[p], s1[p], s2[p], s3[p]);
    }
  F radius[N], cosine[N], sine[N];
  directionLanes<N>(angular, cosine, sine);
  radiusLanes<N>(radial, radius);
  for (int b = 0; b < B; b++)
    for (int p = 0; p < kParts; p++) {
      storeF(out + b * kNoiseBlock + p * kWidth, radius[b * kParts + p] * cosine[b * kParts + p]);
      storeF(out + b * kNoiseBlock + kNoiseLanes + p * kWidth, radius[b * kParts + p] * sine[b * kParts + p]);
    }
}

#undef ORVALIS_EACH

void deviatesBody(std::uint32_t state[4 * kNoiseLanes], long blocks, float out[]) {
  U s0[kParts], s1[kParts], s2[kParts], s3[kParts];
  for (int p = 0; p < kParts; p++) {
    s0[p] = loadU(state + 0 * kNoiseLanes + p * kWidth);
    s1[p] = loadU(state + 1 * kNoiseLanes + p * kWidth);
    s2[p] = loadU(state + 2 * kNoiseLanes + p * kWidth);
    s3[p] = loadU(state + 3 * kNoiseLanes + p * kWidth);
  }
  long b = 0;
  for (; b + kNoiseBlocksAtOnce <= blocks; b += kNoiseBlocksAtOnce)
    noiseBlocks<kNoiseBlocksAtOnce>(s0, s1, s2, s3, out + b * kNoiseBlock);
  for (; b < blocks; b++) noiseBlocks<1>(s0, s1, s2, s3, out + b * kNoiseBlock);
  for (int p = 0; p < kParts; p++) {
    storeU(state + 0 * kNoiseLanes + p * kWidth, s0[p]);
    storeU(state + 1 * kNoiseLanes + p * kWidth, s1[p]);
    storeU(state + 2 * kNoiseLanes + p * kWidth, s2[p]);
    storeU(state + 3 * kNoiseLanes + p * kWidth, s3[p]);
  }
}

// --- The pass along rows (x) -----------------------------------------------------------------------

// V vectors of outputs of one row from `at` on; the sums stay in registers over all the taps.
template <int V>
inline void alongVectors(const float in[], long at, const float w[], int taps, float out[]) {
  F sum[V];
  for (int v = 0; v < V; v++) sum[v] = w[0] * loadF(in + at + v * kWidth);
  for (int t = 1; t < taps; t++) {
    const float wt = w[t];
    for (int v = 0; v < V; v++) sum[v] = sum[v] + wt * loadF(in + at + t + v * kWidth);
  }
  for (int v = 0; v < V; v++) storeF(out + at + v * kWidth, sum[v]);
}

// The same for a number of taps known when compiling, one vector of outputs at a time: the inputs
// are read once as whole vectors, and each tap's are lanes of two neighbouring ones
// (shiftedLanes), rather than a read of the row from t on for every tap.
template <int kTaps>
struct AlongFixed {
  static constexpr int kMore = (kTaps - 1 + kWidth - 1) / kWidth;  // vectors past the output's own

  template <int T>
  static inline __attribute__((always_inline)) void tap(F &sum, const F x[kMore + 1], const float w[],
                                                        const float *at) {
    if constexpr (T < kTaps) {
      constexpr int kVector = T / kWidth, kShift = T % kWidth;
      if constexpr (kShift == 0)
        sum = sum + w[T] * x[kVector];
      else
        sum = sum + w[T] * shiftedLanes<kShift>(x[kVector], x[kVector + 1], at + T);
      tap<T + 1>(sum, x, w, at);
    }
  }

  static void rows(const float in[], long inStride, int count, const float w[], int n, float out[], long outStride) {
    const long vectors = (n + kWidth - 1) / kWidth;
    for (int r = 0; r < count; r++) {
      const float *row = in + r * inStride;
      float *o = out + r * outStride;
      for (long v = 0; v < vectors; v++) {
        const float *at = row + v * kWidth;
        F x[kMore + 1];
        for (int c = 0; c <= kMore; c++) x[c] = loadF(at + c * kWidth);
        F sum = w[0] * x[0];
        tap<1>(sum, x, w, at);
        storeF(o + v * kWidth, sum);
      }
    }
  }
};

void alongBody(const float in[], long inStride, int rows, const float w[], int taps, int n, float out[],
               long outStride) {
  // Sets that read rather than shift keep several vectors of sums in flight instead.
  if constexpr (kShiftsLanes) switch (taps) {
#define ORVALIS_ALONG(T) \
  case T: AlongFixed<T>::rows(in, inStride, rows, w, n, out, outStride); return;
      ORVALIS_ALONG(1)
      ORVALIS_ALONG(3)
      ORVALIS_ALONG(5)
      ORVALIS_ALONG(7)
      ORVALIS_ALONG(9)
      ORVALIS_ALONG(11)
      ORVALIS_ALONG(13)
      ORVALIS_ALONG(15)
      ORVALIS_ALONG(17)
      ORVALIS_ALONG(19)
      ORVALIS_ALONG(21)
      ORVALIS_ALONG(23)
      ORVALIS_ALONG(25)
      ORVALIS_ALONG(27)
      ORVALIS_ALONG(29)
      ORVALIS_ALONG(31)
      ORVALIS_ALONG(33)
#undef ORVALIS_ALONG
      default: break;
    }
  const long vectors = (n + kWidth - 1) / kWidth;
  for (int r = 0; r < rows; r++) {
    const float *row = in + r * inStride;
    float *o = out + r * outStride;
    long v = 0;
    for (; v + 8 <= vectors; v += 8) alongVectors<8>(row, v * kWidth, w, taps, o);
    if (v + 4 <= vectors) {
      alongVectors<4>(row, v * kWidth, w, taps, o);
      v += 4;
    }
    if (v + 2 <= vectors) {
      alongVectors<2>(row, v * kWidth, w, taps, o);
      v += 2;
    }
    if (v < vectors) alongVectors<1>(row, v * kWidth, w, taps, o);
  }
}

// --- Passes across rows (y) and planes (z): K outputs from one read of the rows around them -------

// One vector of sums made outputs and stored.
template <bool kScaled>
inline __attribute__((always_inline)) void finishOutput(ZRow &row, int k, long x0, F sum) {
  storeF(row.out[k] + x0, kScaled ? sum * row.scale : sum);
}

// G vectors of K outputs from `at` (x0 within the row) on. Output k takes rows src[k + t] with
// weight w[t], t = 0 .. taps - 1, in increasing t; each row src[i] is read once for all the
// outputs it feeds. Needs taps >= K.
template <int K, int G, bool kScaled>
inline __attribute__((always_inline)) void acrossVectors(const float *const src[], long at, long x0, const float w[],
                                                         int taps, ZRow &row) {
  F sum[K][G];
  for (int g = 0; g < G; g++) {
    F x = loadF(src[0] + at + g * kWidth);
    sum[0][g] = w[0] * x;
  }
  // Rows 1 .. K - 1 start the outputs at them and feed those below.
  for (int i = 1; i < K; i++) {
    const float *p = src[i] + at;
    for (int g = 0; g < G; g++) {
      F x = loadF(p + g * kWidth);
      inRegister(x);
      for (int k = 0; k < i; k++) sum[k][g] = sum[k][g] + w[i - k] * x;
      sum[i][g] = w[0] * x;
    }
  }
  // Rows K .. taps - 1 feed every output.
#pragma GCC unroll 1
  for (int i = K; i < taps; i++) {
    const float *p = src[i] + at;
    for (int g = 0; g < G; g++) {
      F x = loadF(p + g * kWidth);
      inRegister(x);
      for (int k = 0; k < K; k++) sum[k][g] = sum[k][g] + w[i - k] * x;
    }
  }
  // Rows taps .. taps + K - 2 feed the outputs above them.
  for (int d = 0; d + 1 < K; d++) {
    const int i = taps + d;
    const float *p = src[i] + at;
    for (int g = 0; g < G; g++) {
      F x = loadF(p + g * kWidth);
      inRegister(x);
      for (int k = d + 1; k < K; k++) sum[k][g] = sum[k][g] + w[i - k] * x;
    }
  }
  for (int k = 0; k < K; k++)
    for (int g = 0; g < G; g++) finishOutput<kScaled>(row, k, x0 + g * kWidth, sum[k][g]);
}

// The same with the number of taps known when compiling, for sets with registers enough: the
// weights stay in registers and every loop is unrolled. Output k's sum still takes its first
// product, then each next one added, in increasing t.
template <int kTaps, int K, int G, bool kScaled>
inline __attribute__((always_inline)) void acrossFixedVectors(const float *const src[], long at, long x0,
                                                              const F weight[kTaps], ZRow &row) {
  F sum[K][G];
#pragma GCC unroll 64
  for (int i = 0; i < kTaps + K - 1; i++) {
    const float *p = src[i] + at;
#pragma GCC unroll 8
    for (int g = 0; g < G; g++) {
      const F x = loadF(p + g * kWidth);
#pragma GCC unroll 8
      for (int k = 0; k < K; k++) {
        const int t = i - k;
        if (t == 0)
          sum[k][g] = weight[0] * x;
        else if (t > 0 && t < kTaps)
          sum[k][g] = sum[k][g] + weight[t] * x;
      }
    }
  }
  for (int k = 0; k < K; k++)
    for (int g = 0; g < G; g++) finishOutput<kScaled>(row, k, x0 + g * kWidth, sum[k][g]);
}

template <int kTaps, int K, bool kScaled>
void acrossFixedRow(const float *const src[], long offset, const float w[], int n, ZRow &row) {
  // Two vectors side by side while the sums and weights leave registers for them.
  constexpr int kGroup = kTaps <= 11 ? 2 : 1;
  F weight[kTaps];
  for (int t = 0; t < kTaps; t++)
    for (int j = 0; j < kWidth; j++) weight[t][j] = w[t];
  const long vectors = (n + kWidth - 1) / kWidth;
  long v = 0;
  for (; v + kGroup <= vectors; v += kGroup)
    acrossFixedVectors<kTaps, K, kGroup, kScaled>(src, offset + v * kWidth, v * kWidth, weight, row);
  for (; v < vectors; v++) acrossFixedVectors<kTaps, K, 1, kScaled>(src, offset + v * kWidth, v * kWidth, weight, row);
}

template <int K, bool kScaled>
void acrossRow(const float *const src[], long offset, const float w[], int taps, int n, ZRow &row) {
  if constexpr (kManyRegisters && K == kMaxAcross) switch (taps) {
#define ORVALIS_ACROSS(T) \
  case T: acrossFixedRow<T, K, kScaled>(src, offset, w, n, row); return;
      ORVALIS_ACROSS(5)
      ORVALIS_ACROSS(7)
      ORVALIS_ACROSS(9)
      ORVALIS_ACROSS(11)
      ORVALIS_ACROSS(13)
      ORVALIS_ACROSS(15)
      ORVALIS_ACROSS(17)
#undef ORVALIS_ACROSS
      default: break;
    }
  constexpr int kGroup = K == 1 ? 8 : K == 2 ? 4 : 2;
  const long vectors = (n + kWidth - 1) / kWidth;
  long v = 0;
  for (; v + kGroup <= vectors; v += kGroup)
    acrossVectors<K, kGroup, kScaled>(src, offset + v * kWidth, v * kWidth, w, taps, row);
  for (; v < vectors; v++) acrossVectors<K, 1, kScaled>(src, offset + v * kWidth, v * kWidth, w, taps, row);
}

template <bool kScaled>
void acrossPlanes(const float *const src[], long offset, const float w[], int taps, int n, ZRow &row) {
  switch (row.planes) {
    case 1: acrossRow<1, kScaled>(src, offset, w, taps, n, row); return;
    case 2: acrossRow<2, kScaled>(src, offset, w, taps, n, row); return;
    case 3: acrossRow<3, kScaled>(src, offset, w, taps, n, row); return;
    default: acrossRow<4, kScaled>(src, offset, w, taps, n, row); return;
  }
}

void acrossBody(const float *const src[], long offset, const float w[], int taps, int n, ZRow &row) {
  if (row.scaled)
    acrossPlanes<true>(src, offset, w, taps, n, row);
  else
    acrossPlanes<false>(src, offset, w, taps, n, row);
}

// --- What cluster counts need of a row: its peak and the voxels beyond ----------------------------

inline F magnitudeOf(F v) { return (F)((I)v & 0x7FFFFFFF); }

// The largest |value| of each lane over the row's n values, inside the mask when kMasked (lanes
// past the row's end are never inside: without a mask, the partial last vector is cut at n).
template <bool kMasked>
F rowPeak(const float values[], const std::uint8_t mask[], int n) {
  const long full = n / kWidth, vectors = (n + kWidth - 1) / kWidth;
  F peak = F{};
  long v = 0;
  if constexpr (kMasked) {
    for (; v < vectors; v++)
      peak = maxLanes(peak, (F)((I)magnitudeOf(loadF(values + v * kWidth)) & insideOfBytes(mask + v * kWidth)));
  } else {
    // Two running maxima, so that one waits less on the other.
    F other = F{};
    for (; v + 2 <= full; v += 2) {
      peak = maxLanes(peak, magnitudeOf(loadF(values + v * kWidth)));
      other = maxLanes(other, magnitudeOf(loadF(values + (v + 1) * kWidth)));
    }
    peak = maxLanes(peak, other);
    for (; v < full; v++) peak = maxLanes(peak, magnitudeOf(loadF(values + v * kWidth)));
    if (full < vectors) {
      const I inside = (laneIndices() + static_cast<std::int32_t>(full * kWidth)) < n;
      peak = maxLanes(peak, (F)((I)magnitudeOf(loadF(values + full * kWidth)) & inside));
    }
  }
  return peak;
}

// The row's voxels beyond the threshold, by sign, in increasing x: a vector at a time, its lanes
// looked at one by one only when one of them is beyond (|value| > threshold).
void rowHits(const float values[], const std::uint8_t mask[], int n, float threshold, std::int32_t above[],
             int &aboveCount, std::int32_t below[], int &belowCount) {
  int na = aboveCount, nb = belowCount;
  for (int x0 = 0; x0 < n; x0 += kWidth) {
    if (!anyLane((I)(magnitudeOf(loadF(values + x0)) > threshold))) continue;
    const int end = n - x0 < kWidth ? n : x0 + kWidth;
    for (int x = x0; x < end; x++) {
      if (mask != nullptr && mask[x] == 0) continue;
      if (values[x] > threshold) above[na++] = x;
      if (values[x] < -threshold) below[nb++] = x;
    }
  }
  aboveCount = na;
  belowCount = nb;
}

void extremesBody(const float *const src[], long offset, const float w[], int taps, int n, ZRow &row) {
  // The outputs go through the stored rows (still in the first-level cache when read back), so
  // that the sums' loop stays as lean as a plain pass's.
  acrossPlanes<true>(src, offset, w, taps, n, row);
  F peak = loadF(row.peakLanes);
  for (int k = 0; k < row.planes; k++) {
    const float *values = row.out[k];
    const std::uint8_t *mask = row.masked ? row.mask[k] : nullptr;
    const F rowMax = row.masked ? rowPeak<true>(values, mask, n) : rowPeak<false>(values, mask, n);
    peak = maxLanes(peak, rowMax);
    // No voxel beyond unless the row's peak is (|value| > threshold exactly when the value is
    // beyond either sign).
    if (anyLane((I)(rowMax > row.threshold)))
      rowHits(values, mask, n, row.threshold, row.hits + (2 * k) * row.hitStride, row.hitCount[2 * k],
              row.hits + (2 * k + 1) * row.hitStride, row.hitCount[2 * k + 1]);
  }
  storeF(row.peakLanes, peak);
}
