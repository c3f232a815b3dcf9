// The inner loops of the Gaussian null fields (GaussianNullFields.h), one table per instruction set,
// chosen once. Every table gives the same bits: each lane of a vector does the scalar arithmetic
// of one output, in the same order, with no fused multiply-add, so only how many outputs share one
// instruction differs. Rows are computed in whole vectors: a routine given n outputs may also
// write the outputs after them up to the next multiple of kNullFieldRowAlign (their values are
// of no use), and reads its inputs up to that far.
#pragma once

#include <cstdint>
#include <vector>

namespace engine {

// The noise lanes: every set draws 16 xoshiro128+ streams side by side.
constexpr int kNoiseLanes = 16;
// A block of deviates: 16 radial and 16 angular words make 32 deviates.
constexpr int kNoiseBlock = 2 * kNoiseLanes;
// Rows of the passes are padded to a multiple of this many floats (the widest vector).
constexpr int kNullFieldRowAlign = 16;
// Rows of output that one call of the passes across rows or planes may make at once.
constexpr int kMaxAcross = 4;

// One row of up to kMaxAcross outputs of a pass across rows (y) or planes (z), and what becomes of
// it: output k (k = 0 .. planes - 1) is the sum over t = 0 .. taps - 1 of w[t] src[k + t][offset +
// i] (the first product, then each next one added), times `scale` when `scaled`.
struct ZRow {
  int planes = 1;
  bool scaled = false;
  float scale = 1;
  float *out[kMaxAcross] = {};  // output k's row (for extremes(), scratch of the padded row's length)
  // extremes(): with `masked`, output k's row of region bytes (non-zero inside), zero from the
  // row's end up to the padded row end; without, the whole row is inside.
  const std::uint8_t *mask[kMaxAcross] = {};
  bool masked = false;
  float threshold = 0;  // voxels with |value| > threshold (equivalently, beyond either sign)
  // In and out: the largest |value| inside so far, lane by lane (the largest of them is the peak;
  // a set of narrower vectors leaves the lanes past its width as they were).
  float peakLanes[kNullFieldRowAlign] = {};
  // Output k's hits: x of voxels with value > threshold at hits[(2 k) * hitStride], with value <
  // -threshold at hits[(2 k + 1) * hitStride], counts in hitCount[2 k] and hitCount[2 k + 1];
  // inside the region only, in increasing x.
  std::int32_t *hits = nullptr;
  long hitStride = 0;
  int hitCount[2 * kMaxAcross] = {};
};

struct NullFieldKernels {
  const char *name;
  // `blocks` blocks of deviates from 16 xoshiro128+ lanes whose state is
  // state[word * kNoiseLanes + lane], word s0, s1, s2, s3 (advanced on return): block b takes a
  // radial word (one step of every lane) and an angular word (the next step); out[32 b + j] =
  // radius_j cos_j and out[32 b + 16 + j] = radius_j sin_j, with the float steps of
  // GaussianDeviates.h.
  void (*deviates)(std::uint32_t state[4 * kNoiseLanes], long blocks, float out[]);
  // The pass along rows: for each of `rows` rows r, out[r outStride + i] = the sum over t = 0 ..
  // taps - 1 of w[t] in[r inStride + i + t] (the first product, then each next one added), i = 0
  // .. n - 1.
  void (*along)(const float in[], long inStride, int rows, const float w[], int taps, int n, float out[],
                long outStride);
  // A pass across rows or planes (ZRow): across() writes the outputs to row.out, extremes() keeps
  // the peak and the hits (the values of row.out are then of no use). row.planes must not exceed
  // taps.
  void (*across)(const float *const src[], long offset, const float w[], int taps, int n, ZRow &row);
  void (*extremes)(const float *const src[], long offset, const float w[], int taps, int n, ZRow &row);
};

const NullFieldKernels &baselineNullFieldKernels();
const NullFieldKernels &avx2NullFieldKernels();
const NullFieldKernels &avx512NullFieldKernels();

// The fastest table this machine runs (AVX-512F, AVX2, else the baseline), chosen on first use.
const NullFieldKernels &nullFieldKernels();
// Every table this machine can run, baseline first: for tests that compare their bits.
std::vector<const NullFieldKernels *> nullFieldKernelsHere();

}  // namespace engine
