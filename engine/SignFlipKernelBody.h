// The kernels' common body, included by each instruction set's file after its target pragma with
// kLanes (doubles a vector), kPermBlock (permutations whose sums stay in registers) and
// kRowVectors (vectors of one subject's row loaded at once) defined. Not a public header.
//
// The signed sums are a small matrix product, signs (perms x subjects) times the maps (subjects x
// voxels), taken panel by panel (kPanelVoxels voxels of every subject, contiguous): a block of
// kPermBlock permutations by kRowVectors vectors of voxels is held in registers while the
// subjects stream past, so each loaded row serves kPermBlock permutations, and each voxel's sum
// is still taken in subject order. The sums are double: the
// variance n Q - S^2 cancels where |t| is large, and a float S would lose digits there.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

typedef double DoubleLanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef float FloatLanes __attribute__((vector_size(kLanes * sizeof(float))));

// kLanes floats from memory, each widened to double (exactly): the instruction set's own widening
// load where the file names one (the generic conversion splits into halves on some compilers).
inline DoubleLanes loadWidened(const float *from) {
#ifdef ORVALIS_SIGNFLIP_WIDEN
  return ORVALIS_SIGNFLIP_WIDEN(from);
#else
  FloatLanes lanes;
  std::memcpy(&lanes, from, sizeof lanes);
  return __builtin_convertvector(lanes, DoubleLanes);
#endif
}

inline void storeLanes(double *to, DoubleLanes lanes) { std::memcpy(to, &lanes, sizeof lanes); }

// One span of kLanes * kRowVectors voxels of a panel, for permutations k0 .. k0 + Perms - 1.
typedef unsigned long long BitLanes __attribute__((vector_size(kLanes * sizeof(double))));

// acc + row where flip is all ones, acc where it is 0. The instruction set's masked add where the
// file names one, else an add of row & flip: the same bits, since acc is never -0 (a sum from +0
// of exact terms that cancels is +0), so adding +0 leaves it as it is.
inline DoubleLanes addFlipped(DoubleLanes acc, DoubleLanes row, std::uint64_t flip) {
#ifdef ORVALIS_SIGNFLIP_MASKED_ADD
  return ORVALIS_SIGNFLIP_MASKED_ADD(acc, flip, row);
#else
  return acc + reinterpret_cast<DoubleLanes>(reinterpret_cast<BitLanes>(row) & flip);
#endif
}

// One span of kLanes * kRowVectors voxels of a panel, for permutations k0 .. k0 + Perms - 1: the
// flipped subjects' sum N, then S = T - 2 N.
template <int Perms>
inline void spanSums(const float *panel, int subjects, const std::uint64_t *flips, const double *totals, int k0,
                     double *sums, long sumsStride, const float *ahead) {
  DoubleLanes acc[Perms][kRowVectors];
#pragma GCC unroll 16
  for (int k = 0; k < Perms; k++)
#pragma GCC unroll 4
    for (int r = 0; r < kRowVectors; r++) acc[k][r] = DoubleLanes{};
  const std::uint64_t *blockFlips = flips + static_cast<long>(k0) * subjects;
  const float *x = panel;
  for (int i = 0; i < subjects; i++, x += engine::kPanelVoxels) {
    if (ahead) __builtin_prefetch(ahead + i * engine::kPanelVoxels);
    DoubleLanes row[kRowVectors];
#pragma GCC unroll 4
    for (int r = 0; r < kRowVectors; r++) row[r] = loadWidened(x + r * kLanes);
#pragma GCC unroll 16
    for (int k = 0; k < Perms; k++) {
      const std::uint64_t flip = blockFlips[k * subjects + i];
#pragma GCC unroll 4
      for (int r = 0; r < kRowVectors; r++) acc[k][r] = addFlipped(acc[k][r], row[r], flip);
    }
  }
  DoubleLanes total[kRowVectors];
#pragma GCC unroll 4
  for (int r = 0; r < kRowVectors; r++) std::memcpy(&total[r], totals + r * kLanes, sizeof total[r]);
#pragma GCC unroll 16
  for (int k = 0; k < Perms; k++)
#pragma GCC unroll 4
    for (int r = 0; r < kRowVectors; r++)
      storeLanes(sums + (k0 + k) * sumsStride + r * kLanes, total[r] - acc[k][r] * 2.0);
}

void signedSumsBody(const float panels[], int tileVoxels, int subjects, const std::uint64_t flips[],
                    const double totals[], int perms, double sums[]) {
  constexpr int kSpan = kLanes * kRowVectors;
  static_assert(engine::kPanelVoxels % kSpan == 0, "a panel holds whole spans");
  for (int p = 0; p < tileVoxels / engine::kPanelVoxels; p++) {
    // The panel (subjects x kPanelVoxels floats, contiguous) stays in the first-level cache while
    // every permutation and span of it passes.
    const float *panel = panels + static_cast<long>(p) * subjects * engine::kPanelVoxels;
    for (int s0 = 0; s0 < engine::kPanelVoxels; s0 += kSpan) {
      const long v0 = static_cast<long>(p) * engine::kPanelVoxels + s0;
      int k0 = 0;
      // The first pass over a panel fetches the next one's lines, so that it is in the cache when
      // its turn comes (a panel row is one 64-byte line).
      const float *ahead = s0 == 0 ? panel + static_cast<long>(subjects) * engine::kPanelVoxels : nullptr;
      for (; k0 + kPermBlock <= perms; k0 += kPermBlock, ahead = nullptr)
        spanSums<kPermBlock>(panel + s0, subjects, flips, totals + v0, k0, sums + v0, tileVoxels, ahead);
      for (; k0 < perms; k0++, ahead = nullptr)
        spanSums<1>(panel + s0, subjects, flips, totals + v0, k0, sums + v0, tileVoxels, ahead);
    }
  }
}

void tValuesBody(const double sums[], const double nq[], long count, double rootDf, float t[]) {
  // Written without branches so that it runs a vector at a time: both outcomes are computed and
  // one is chosen, the square root of a variance of 0 or less replaced by that of 1.
  const double infinity = std::numeric_limits<double>::infinity();
  for (long v = 0; v < count; v++) {
    const double s = sums[v];
    const double d = nq[v] - s * s;
    const bool spread = d > 0;
    const double value = s * rootDf / std::sqrt(spread ? d : 1.0);
    const double degenerate = s == 0 ? 0.0 : std::copysign(infinity, s);
    t[v] = static_cast<float>(spread ? value : degenerate);
  }
}

typedef long long MaskLanes __attribute__((vector_size(kLanes * sizeof(double))));

void candidatesBody(const double sums[], const double nq[], long count, double df, double bound,
                    unsigned char flagged[]) {
  for (long c = 0; c < count; c += engine::kScanChunk) {
    MaskLanes any = {};
    for (int v = 0; v < engine::kScanChunk; v += kLanes) {
      DoubleLanes s, q;
      std::memcpy(&s, sums + c + v, sizeof s);
      std::memcpy(&q, nq + c + v, sizeof q);
      const DoubleLanes squared = s * s;
      any |= squared * df > (q - squared) * bound;
    }
    bool hit = false;
    for (int lane = 0; lane < kLanes; lane++) hit = hit || any[lane] != 0;
    flagged[c / engine::kScanChunk] = hit;
  }
}

}  // namespace
