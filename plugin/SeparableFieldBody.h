// The body of SeparableFieldKernels.h, included inside a namespace by each instruction set's file
// (SeparableFieldBaseline.cpp, SeparableFieldAvx2.cpp) after that file has chosen its target.
// No include guard: one copy per namespace. Plain loops over contiguous floats, written so that
// the compiler can run them a vector at a time: every lane's arithmetic is the scalar order.

#include "GaussianDeviates.h"

// Philox blocks turned into deviates per batch; two words of each Box-Muller pair side by side in
// separate arrays, so that the pairs transform a vector at a time.
constexpr int kBatchBlocks = 256;
constexpr int kBatchPairs = 2 * kBatchBlocks;

// Philox blocks firstBlock .. firstBlock + blocks - 1: as many as fill whole vectors by the
// including file's philoxVectors (which returns how many it made), the rest by Random123 itself.
inline void philoxBatch(const CounterNoiseKey &key, std::uint32_t firstBlock, int blocks, std::uint32_t radial[],
                        std::uint32_t angular[]) {
  const int made = philoxVectors(key, firstBlock, blocks, radial, angular);
  const philox4x32_key_t k = {{static_cast<std::uint32_t>(key.seed), static_cast<std::uint32_t>(key.seed >> 32)}};
  for (int j = made; j < blocks; j++) {
    const philox4x32_ctr_t c = {
        {firstBlock + static_cast<std::uint32_t>(j), key.iteration, key.stream, kCounterNoiseTag}};
    const philox4x32_ctr_t r = philox4x32(c, k);
    radial[2 * j] = r.v[0];
    angular[2 * j] = r.v[1];
    radial[2 * j + 1] = r.v[2];
    angular[2 * j + 1] = r.v[3];
  }
}

inline void boxMullerBatch(const std::uint32_t radial[], const std::uint32_t angular[], int pairs, float out[]) {
  float cosine[kBatchPairs], sine[kBatchPairs], radius[kBatchPairs];
  for (int p = 0; p < pairs; p++) radius[p] = radiusOf(radial[p]);
  for (int p = 0; p < pairs; p++) directionOf(angular[p], &cosine[p], &sine[p]);
  for (int p = 0; p < pairs; p++) {
    out[2 * p] = radius[p] * cosine[p];
    out[2 * p + 1] = radius[p] * sine[p];
  }
}

void fillNormals(const CounterNoiseKey &key, std::uint64_t first, long count, float out[]) {
  std::uint32_t radial[kBatchPairs], angular[kBatchPairs];
  float deviates[4 * kBatchBlocks];
  std::uint64_t block = first / 4;
  int skip = static_cast<int>(first % 4);
  while (count > 0) {
    const long wanted = count + skip;
    const int blocks = wanted >= 4L * kBatchBlocks ? kBatchBlocks : static_cast<int>((wanted + 3) / 4);
    philoxBatch(key, static_cast<std::uint32_t>(block), blocks, radial, angular);
    boxMullerBatch(radial, angular, 2 * blocks, deviates);
    const long made = 4L * blocks - skip;
    const long taken = made < count ? made : count;
    std::memcpy(out, deviates + skip, sizeof(float) * static_cast<std::size_t>(taken));
    out += taken;
    count -= taken;
    block += static_cast<std::uint64_t>(blocks);
    skip = 0;
  }
}

// Eight floats side by side: the compiler maps them onto the file's vectors (two SSE2 registers,
// or one AVX2 register); each lane is plain float arithmetic.
typedef float Lanes __attribute__((vector_size(32)));
constexpr int kLaneCount = 8;

inline Lanes loadLanes(const float *p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeLanes(float *p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// V vectors of sums from output i on, all V kept in registers over the taps: out[i + j] =
// sum_t w[t] row(t)[i + j], t = 0..taps-1 in order, in float. Enough sums side by side that the
// adds of one tap do not wait on those of the last.
template <int V, class Row>
inline void weightedBlock(Row row, const float *w, int taps, long i, float *out) {
  Lanes a[V];
  const float *first = row(0) + i;
  for (int v = 0; v < V; v++) a[v] = w[0] * loadLanes(first + v * kLaneCount);
  for (int t = 1; t < taps; t++) {
    const float *p = row(t) + i;
    const float wt = w[t];
    for (int v = 0; v < V; v++) a[v] = a[v] + wt * loadLanes(p + v * kLaneCount);
  }
  for (int v = 0; v < V; v++) storeLanes(out + i + v * kLaneCount, a[v]);
}

// out[i] = sum_t w[t] row(t)[i] for i < n: blocks of kBlockVectors vectors (the including
// file's choice, by its registers), then smaller blocks, then one vector ending at n, which
// computes again a few sums already made (the same floats: lanes never mix). Below a vector's
// width, single floats.
template <class Row>
inline void weightedRows(Row row, const float *w, int taps, long n, float *out) {
  long i = 0;
  for (; i + kBlockVectors * kLaneCount <= n; i += kBlockVectors * kLaneCount)
    weightedBlock<kBlockVectors>(row, w, taps, i, out);
  if (kBlockVectors > 4 && i + 4 * kLaneCount <= n) {
    weightedBlock<4>(row, w, taps, i, out);
    i += 4 * kLaneCount;
  }
  if (i + 2 * kLaneCount <= n) {
    weightedBlock<2>(row, w, taps, i, out);
    i += 2 * kLaneCount;
  }
  if (i + kLaneCount <= n) {
    weightedBlock<1>(row, w, taps, i, out);
    i += kLaneCount;
  }
  if (i == n) return;
  if (n >= kLaneCount) {
    weightedBlock<1>(row, w, taps, n - kLaneCount, out);
    return;
  }
  for (; i < n; i++) {
    float a = w[0] * row(0)[i];
    for (int t = 1; t < taps; t++) a = a + w[t] * row(t)[i];
    out[i] = a;
  }
}

// out[i] = sum_t w[t] in[i + t * stride], t = 0..taps-1 in order, for i < n.
inline void weightedSum(const float *in, long stride, const float *w, int taps, long n, float *out) {
  weightedRows([in, stride](int t) { return in + t * stride; }, w, taps, n, out);
}

// out[i] = sum_t w[t] planes[t][i], as weightedSum with the taps in separate planes.
inline void weightedPlanes(const float *const planes[], const float *w, int taps, long n, float *out) {
  weightedRows([planes](int t) { return planes[t]; }, w, taps, n, out);
}

inline void laneSums(const float field[], long n, double shift, bool squares, double lanes[kSumLanes]) {
  for (int l = 0; l < kSumLanes; l++) lanes[l] = 0.0;
  long k = 0;
  for (; k + kSumLanes <= n; k += kSumLanes)
    for (int l = 0; l < kSumLanes; l++) {
      const double d = static_cast<double>(field[k + l]) - shift;
      lanes[l] += squares ? d * d : d;
    }
  for (; k < n; k++) {
    const double d = static_cast<double>(field[k]) - shift;
    lanes[k % kSumLanes] += squares ? d * d : d;
  }
}

// Two neighbouring output planes at once along z: outA from planes[0..taps-1], outB from
// planes[1..taps], each input vector loaded once for both; each output's sum still runs from tap 0
// up, so both are the floats weightedPlanes gives. taps >= 2.
template <int V>
inline void weightedPairBlock(const float *const planes[], const float *w, int taps, long i, float *outA, float *outB) {
  Lanes a[V], b[V];
  const float *p = planes[0] + i;
  for (int v = 0; v < V; v++) a[v] = w[0] * loadLanes(p + v * kLaneCount);
  p = planes[1] + i;
  for (int v = 0; v < V; v++) {
    const Lanes x = loadLanes(p + v * kLaneCount);
    a[v] = a[v] + w[1] * x;
    b[v] = w[0] * x;
  }
  for (int q = 2; q < taps; q++) {
    p = planes[q] + i;
    const float wa = w[q], wb = w[q - 1];
    for (int v = 0; v < V; v++) {
      const Lanes x = loadLanes(p + v * kLaneCount);
      a[v] = a[v] + wa * x;
      b[v] = b[v] + wb * x;
    }
  }
  p = planes[taps] + i;
  for (int v = 0; v < V; v++) b[v] = b[v] + w[taps - 1] * loadLanes(p + v * kLaneCount);
  for (int v = 0; v < V; v++) {
    storeLanes(outA + i + v * kLaneCount, a[v]);
    storeLanes(outB + i + v * kLaneCount, b[v]);
  }
}

// The pair over n entries, blocks as in weightedRows (half as many vectors a block: two sums
// each), the end by one vector ending at n, single floats below a vector's width.
inline void weightedPlanePair(const float *const planes[], const float *w, int taps, long n, float *outA, float *outB) {
  constexpr int kPairVectors = kBlockVectors / 2;
  long i = 0;
  for (; i + kPairVectors * kLaneCount <= n; i += kPairVectors * kLaneCount)
    weightedPairBlock<kPairVectors>(planes, w, taps, i, outA, outB);
  if (kPairVectors > 2 && i + 2 * kLaneCount <= n) {
    weightedPairBlock<2>(planes, w, taps, i, outA, outB);
    i += 2 * kLaneCount;
  }
  if (i + kLaneCount <= n) {
    weightedPairBlock<1>(planes, w, taps, i, outA, outB);
    i += kLaneCount;
  }
  if (i == n) return;
  if (n >= kLaneCount) {
    weightedPairBlock<1>(planes, w, taps, n - kLaneCount, outA, outB);
    return;
  }
  weightedPlanes(planes, w, taps, n, outA);
  weightedPlanes(planes + 1, w, taps, n, outB);
}

// Adds values[0..count-1], entries first .. first + count - 1 of a field, to the lanes of the
// field's first sum (entry k in lane k mod kSumLanes): each lane gets its entries in the order
// one pass over the whole field gives them.
inline void addToLanes(const float values[], long first, long count, double lanes[kSumLanes]) {
  long k = 0;
  for (; k < count && (first + k) % kSumLanes != 0; k++)
    lanes[(first + k) % kSumLanes] += static_cast<double>(values[k]);
  for (; k + kSumLanes <= count; k += kSumLanes)
    for (int l = 0; l < kSumLanes; l++) lanes[l] += static_cast<double>(values[k + l]);
  for (; k < count; k++) lanes[(first + k) % kSumLanes] += static_cast<double>(values[k]);
}

void smoothPlanes(const SeparableFieldJob &job, float work[], int zFirst, int zEnd, float field[], double sumLanes[]) {
  const int R = job.radius, taps = 2 * R + 1, slots = taps + 1;
  const int px = job.dimX + 2 * R, py = job.dimY + 2 * R;
  const long paddedPlane = static_cast<long>(px) * py;
  const long mapPlane = static_cast<long>(job.dimX) * job.dimY;
  float *noise = work;
  float *alongX = noise + paddedPlane;
  float *ring = alongX + static_cast<long>(job.dimX) * py;
  std::vector<const float *> planes(static_cast<std::size_t>(slots));
  const auto output = [&](int z) {
    float *plane = field + static_cast<long>(z) * mapPlane;
    if (sumLanes != nullptr) addToLanes(plane, static_cast<long>(z) * mapPlane, mapPlane, sumLanes);
  };
  // Map planes along z two at a time where there are two (and taps to share), so that the ring's
  // planes, read from the cache beyond the first level, are read once for both.
  int waiting = -1;  // a map plane whose inputs are all in the ring, kept for its neighbour
  for (int zp = zFirst; zp < zEnd + 2 * R; zp++) {
    fillNormals(job.key, static_cast<std::uint64_t>(zp) * static_cast<std::uint64_t>(paddedPlane), paddedPlane, noise);
    for (int y = 0; y < py; y++)
      weightedSum(noise + static_cast<long>(y) * px, 1, job.weights, taps, job.dimX,
                  alongX + static_cast<long>(y) * job.dimX);
    float *slot = ring + (zp % slots) * mapPlane;
    // Along y: rows are dimX apart, so one plane is one weighted sum over mapPlane entries.
    weightedSum(alongX, job.dimX, job.weights, taps, mapPlane, slot);
    const int z = zp - 2 * R;
    if (z < zFirst) continue;
    if (waiting < 0 && taps > 1 && z + 1 < zEnd) {
      waiting = z;
      continue;
    }
    const int from = waiting >= 0 ? waiting : z;
    for (int t = 0; t <= taps; t++) planes[static_cast<std::size_t>(t)] = ring + ((from + t) % slots) * mapPlane;
    if (waiting >= 0) {
      weightedPlanePair(planes.data(), job.weights, taps, mapPlane, field + static_cast<long>(waiting) * mapPlane,
                        field + static_cast<long>(z) * mapPlane);
      output(waiting);
      waiting = -1;
    } else {
      weightedPlanes(planes.data(), job.weights, taps, mapPlane, field + static_cast<long>(z) * mapPlane);
    }
    output(z);
  }
}

// Lane tests of the gathering passes: whether any lane is at least a floor, and |v| by the sign bit.
typedef std::int32_t IntLanes __attribute__((vector_size(32)));

inline bool anyAtLeast(Lanes v, float floor) {
  const IntLanes hit = v >= floor;
  std::uint64_t words[4];
  std::memcpy(words, &hit, sizeof words);
  return (words[0] | words[1] | words[2] | words[3]) != 0;
}

inline Lanes absoluteLanes(Lanes v) {
  IntLanes bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= 0x7FFFFFFF;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

double varianceAbout(const float field[], long n, double mean) {
  double lanes[kSumLanes];
  laneSums(field, n, mean, true, lanes);
  double squares = 0.0;
  for (int l = 0; l < kSumLanes; l++) squares += lanes[l];
  return n > 1 ? squares / static_cast<double>(n - 1) : 0.0;
}

// varianceAbout, and in the same pass the entries whose centred value |field[k] - centre|, in
// float, is at least rawFloor, with their indices, in ascending order: at most `capacity` of
// them; -1 when more qualify (the variance is made all the same).
long varianceGathering(const float field[], long n, double mean, float centre, float rawFloor, double *variance,
                       float values[], int indices[], long capacity) {
  double lanes[kSumLanes] = {};
  long found = 0;
  bool full = false;
  long k = 0;
  const auto qualifies = [&](long at) { return std::fabs(field[at] - centre) >= rawFloor; };
  // Written always and kept when it qualifies: no branch on the data, whose entries near the floor
  // come at random. Only where the room may run out is each entry tested before it is written.
  const auto take = [&](long at) {
    values[found] = field[at];
    indices[found] = static_cast<int>(at);
    found += qualifies(at);
  };
  const auto takeWithin = [&](long at) {
    if (full || !qualifies(at)) return;
    if (found == capacity) {
      full = true;
      return;
    }
    take(at);
  };
  for (; k + kSumLanes <= n; k += kSumLanes) {
    for (int l = 0; l < kSumLanes; l++) {
      const double d = static_cast<double>(field[k + l]) - mean;
      lanes[l] += d * d;
    }
    if (full || (!anyAtLeast(absoluteLanes(loadLanes(field + k) - centre), rawFloor) &&
                 !anyAtLeast(absoluteLanes(loadLanes(field + k + kLaneCount) - centre), rawFloor)))
      continue;
    if (found + kSumLanes <= capacity) {
      for (int l = 0; l < kSumLanes; l++) take(k + l);
    } else {
      for (int l = 0; l < kSumLanes; l++) takeWithin(k + l);
    }
  }
  for (; k < n; k++) {
    const double d = static_cast<double>(field[k]) - mean;
    lanes[k % kSumLanes] += d * d;
    takeWithin(k);
  }
  double squares = 0.0;
  for (int l = 0; l < kSumLanes; l++) squares += lanes[l];
  *variance = n > 1 ? squares / static_cast<double>(n - 1) : 0.0;
  return full ? -1 : found;
}

void meanVariance(const float field[], long n, double *mean, double *variance) {
  double lanes[kSumLanes];
  laneSums(field, n, 0.0, false, lanes);
  *mean = meanOfSumLanes(lanes, n);
  *variance = varianceAbout(field, n, *mean);
}

void standardise(float field[], long n, float mean, float sd, const unsigned char mask[]) {
  if (mask == nullptr) {
    for (long k = 0; k < n; k++) field[k] = std::fabs((field[k] - mean) / sd);
    return;
  }
  for (long k = 0; k < n; k++) field[k] = static_cast<float>(mask[k]) * std::fabs((field[k] - mean) / sd);
}

// The standardised entries of standardise (the same floats, the field left as it is) that are
// >= floor, with their indices, in ascending order, at most `capacity` of them; returns their
// number, or -1 when more qualify. A vector of lanes none of which qualifies, almost every
// vector at the floors met here, costs no store.
template <bool kMasked>
long gatherStandardised(const float field[], long n, float mean, float sd, const unsigned char mask[], float floor,
                        float values[], int indices[], long capacity) {
  long found = 0;
  long k = 0;
  for (; k + kLaneCount <= n; k += kLaneCount) {
    Lanes v = absoluteLanes((loadLanes(field + k) - mean) / sd);
    if (kMasked) {
      float weights[kLaneCount];
      for (int l = 0; l < kLaneCount; l++) weights[l] = static_cast<float>(mask[k + l]);
      v = loadLanes(weights) * v;
    }
    if (!anyAtLeast(v, floor)) continue;
    for (int l = 0; l < kLaneCount; l++) {
      if (!(v[l] >= floor)) continue;
      if (found == capacity) return -1;
      values[found] = v[l];
      indices[found++] = static_cast<int>(k + l);
    }
  }
  for (; k < n; k++) {
    const float a = std::fabs((field[k] - mean) / sd);
    const float v = kMasked ? static_cast<float>(mask[k]) * a : a;
    if (!(v >= floor)) continue;
    if (found == capacity) return -1;
    values[found] = v;
    indices[found++] = static_cast<int>(k);
  }
  return found;
}

long standardisedCandidates(const float field[], long n, float mean, float sd, const unsigned char mask[], float floor,
                            float values[], int indices[], long capacity) {
  return mask == nullptr ? gatherStandardised<false>(field, n, mean, sd, mask, floor, values, indices, capacity)
                         : gatherStandardised<true>(field, n, mean, sd, mask, floor, values, indices, capacity);
}
