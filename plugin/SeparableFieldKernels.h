// The vector work of the fast simulation mode, compiled once per instruction set from one body
// (SeparableFieldBody.h): the counter-based deviates in bulk, the separable Gaussian passes and
// the standardisation of a field. Every set gives the same bits (no fused multiply-add, sums in a
// fixed order, lanes independent of one another).
#pragma once

#include <cstdint>

#include "CounterNoise.h"
#include "SmoothingDispatch.h"

// One field's smoothing: the padded box is (dimX + 2R) x (dimY + 2R) x (dimZ + 2R), x fastest,
// its deviates those of counterNormal under `key`. Map voxel (x, y, z) becomes
//   sum_c w[c] (sum_b w[b] (sum_a w[a] n(x + a, y + b, z + c)))
// each sum taken from index 0 up, in float: the passes along x, then y, then z.
struct SeparableFieldJob {
  CounterNoiseKey key;
  const float *weights;  // 2R + 1 normalised weights
  int radius;
  int dimX, dimY, dimZ;
};

// Floats of working memory smoothPlanes needs for a job: one padded noise plane, one plane
// passed along x, and 2R + 2 planes passed along x and y.
long separableWorkFloats(const SeparableFieldJob &job);

struct SeparableFieldKernels {
  void (*fillNormals)(const CounterNoiseKey &key, std::uint64_t first, long count, float out[]);
  // Map planes zFirst .. zEnd - 1 of the smoothed field into field (the whole field's flat array,
  // x fastest), work holding separableWorkFloats(job) floats. With sumLanes given (zeroed
  // beforehand), each plane is added to the lanes of meanVariance's first sum as it is written:
  // for the whole field (zFirst 0, zEnd dimZ) meanOfSumLanes then gives meanVariance's mean
  // without another pass over the field.
  void (*smoothPlanes)(const SeparableFieldJob &job, float work[], int zFirst, int zEnd, float field[],
                       double sumLanes[]);
  // Mean and variance (n - 1 in the denominator) of field[0..n-1], sums in double over 16 fixed
  // lanes (entry k in lane k mod 16), the lanes added in order.
  void (*meanVariance)(const float field[], long n, double *mean, double *variance);
  // meanVariance's variance, given its mean: the sum of squares about it over 16 lanes.
  double (*varianceAbout)(const float field[], long n, double mean);
  // varianceAbout into *variance and, in the same pass, the entries with |field[k] - centre| >=
  // rawFloor (centred in float, as standardise does) into values[] and their indices into
  // indices[], in ascending order; returns their number. Both arrays hold room for `capacity`
  // entries: where more qualify, the return is -1 (the variance is made all the same).
  long (*varianceGathering)(const float field[], long n, double mean, float centre, float rawFloor, double *variance,
                            float values[], int indices[], long capacity);
  // field[k] = |field[k] - mean| / sd, times mask[k] where a mask is given, in float.
  void (*standardise)(float field[], long n, float mean, float sd, const unsigned char mask[]);
  // The entries standardise would make that are >= floor (NaN never is), into values[] and their
  // indices into indices[], in ascending order, the field unchanged; returns their number. Both
  // arrays hold room for `capacity` entries: where more qualify, the return is -1.
  long (*standardisedCandidates)(const float field[], long n, float mean, float sd, const unsigned char mask[],
                                 float floor, float values[], int indices[], long capacity);
};

// The lanes of a field's first sum, of kSumLanes doubles, added in order and divided by n.
constexpr int kSumLanes = 16;
double meanOfSumLanes(const double lanes[kSumLanes], long n);

extern const SeparableFieldKernels kSeparableFieldBaseline;
extern const SeparableFieldKernels kSeparableFieldAvx2;

// The kernels for an instruction set as the smoothing chooses it (AVX-512 machines use the AVX2
// body; the set is lowered to what the processor has).
const SeparableFieldKernels &separableFieldKernelsFor(SmoothingIsa isa);
