// The sign-flip permutation null's inner loops, one table per instruction set, chosen once. Every
// table gives the same bits: each voxel's sum is taken in subject order and its t from it, in
// double, with no fused multiply-add, so only how many voxels share one instruction differs.
#pragma once

#include <cstdint>
#include <vector>

namespace engine {

// Voxels whose t values are taken together, or not at all.
constexpr int kScanChunk = 64;
// The packed maps' unit: this many voxels of every subject, subject after subject.
constexpr int kPanelVoxels = 16;

struct SignFlipKernels {
  const char *name;
  // For permutations k = 0 .. perms - 1 and voxels v = 0 .. tileVoxels - 1 (a multiple of 64) of
  // tileVoxels / kPanelVoxels panels, voxel v of subject i at
  // panels[((v / kPanelVoxels) * subjects + i) * kPanelVoxels + v % kPanelVoxels]:
  // sums[k * tileVoxels + v] = S = T - 2 N in double, T = totals[v] (the sum of every subject's
  // value) and N the sum, from 0 in subject order, of the values of the subjects that permutation k
  // flips (flips[k * subjects + i] all ones, else 0). Each term is exact in double, so the sum of
  // the signed values, taken without a multiplication.
  void (*signedSums)(const float panels[], int tileVoxels, int subjects, const std::uint64_t flips[],
                     const double totals[], int perms, double sums[]);
  // The one-sample t of `count` voxels from their signed sums S and n times their sums of squares
  // nq = n Q, with rootDf = sqrt(n - 1): in double, d = nq - S^2 and t = S rootDf / sqrt(d),
  // rounded to float; where d <= 0 (all subjects' values equal), t = 0 for S = 0, else +-infinity.
  void (*tValues)(const double sums[], const double nq[], long count, double rootDf, float t[]);
  // flagged[c] = whether any voxel v of chunk c (count a multiple of kScanChunk) has, in double,
  // S^2 df > (nq - S^2) bound, S = sums[v]: with df = n - 1 and bound = m^2 (1 - 1e-6), every
  // voxel not flagged has a float t of magnitude m or less (and one whose values are all equal is
  // flagged unless its t is 0), so only flagged chunks need their t values to find the voxels
  // beyond m and the largest |t| above m.
  void (*candidates)(const double sums[], const double nq[], long count, double df, double bound,
                     unsigned char flagged[]);
};

const SignFlipKernels &baselineSignFlipKernels();
const SignFlipKernels &avx2SignFlipKernels();
const SignFlipKernels &avx512SignFlipKernels();

// The fastest table this machine runs (AVX-512, AVX2, else the baseline), chosen on first use.
const SignFlipKernels &signFlipKernels();
// Every table this machine can run, baseline first: for tests that compare their bits.
std::vector<const SignFlipKernels *> signFlipKernelsHere();

}  // namespace engine
