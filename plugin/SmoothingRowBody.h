// The one body of the smoothing's row kernels, compiled once per instruction set. The including
// file defines ORVALIS_ROW_TARGET (the function attribute of its instruction set) and a lane
// traits type L with:
//   Vec, kLanes                           the vector and its float lanes
//   zero, broadcast, load, store, mul, add, div
//   kFused, fnmadd(a, b, c) = c - a b, fmadd(a, b, c) = a b + c (single rounding; when kFused)
//   Tail                                  the traits that finish a row shorter than kLanes: L itself
//                                         when it has masked loads (Mask, maskFirst, loadMasked,
//                                         storeMasked; kMasked true), else one lane at a time
//   kDividedVectors                       with the corrected reciprocal, how many vectors of a block
//                                         of kBlockVectors divide instead (see smoothBlock)
// then includes this file and calls smoothRowWith<L>. Every lane adds its own voxel's terms in
// the reference's order with the reference's float operations, so any lane count gives the same
// bits.
#pragma once

#include "SmoothingRows.h"

namespace {

constexpr int kBlockVectors = 4;

template <class L, TermDivision D>
ORVALIS_ROW_TARGET inline typename L::Vec divideTerm(typename L::Vec product, typename L::Vec divisor,
                                                     typename L::Vec reciprocal) {
  if constexpr (D == TermDivision::kPowerOfTwo) {
    return L::mul(product, reciprocal);
  } else if constexpr (D == TermDivision::kCorrectedReciprocal && L::kFused) {
    // The residual product - q0 * divisor is exact in one fused step, and one more fused step
    // rounds q0 + residual * reciprocal to the quotient.
    const typename L::Vec q0 = L::mul(product, reciprocal);
    const typename L::Vec residual = L::fnmadd(q0, divisor, product);
    return L::fmadd(residual, reciprocal, q0);
  } else {
    return L::div(product, divisor);
  }
}

// Vector v of V from p on; with Masked, the last one only in the lanes of lastMask.
template <class L, bool Masked>
ORVALIS_ROW_TARGET inline typename L::Vec loadLanes(const float *p, int v, int V, typename L::Mask lastMask) {
  if constexpr (Masked) {
    if (v == V - 1) return L::loadMasked(p + v * L::kLanes, lastMask);
  }
  (void)V;
  (void)lastMask;
  return L::load(p + v * L::kLanes);
}

// V vectors of voxels from i0 on; with Masked, the last one holds only the lanes of lastMask.
//
// With the corrected reciprocal, the last L::kDividedVectors vectors of a whole block divide: where
// the reciprocal is proven, both give every term the same float, and the divider is a unit of its
// own beside the multiply-add pipes that the reciprocal's three steps keep busy.
template <class L, TermDivision D, int V, bool Masked>
ORVALIS_ROW_TARGET void smoothBlock(const SmoothingRowArgs &args, int i0, typename L::Mask lastMask) {
  using Vec = typename L::Vec;
  constexpr int kLanes = L::kLanes;
  float *out = args.out + i0;
  Vec sum[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; v++) sum[v] = args.fromZero ? L::zero() : loadLanes<L, Masked>(out, v, V, lastMask);
  const Vec divisor = L::broadcast(args.divisor);
  const Vec reciprocal = L::broadcast(args.reciprocal);
  const int width = args.width;
  const long stride = args.termStride;
  const float *weights = args.weights;
  for (int ab = 0; ab < width * width; ab++, weights += width) {
    const float *noise = args.noiseRows[ab] + i0;
    for (int c = 0; c < width; c++, noise += stride) {
      const Vec weight = L::broadcast(weights[c]);
#pragma GCC unroll 4
      for (int v = 0; v < V; v++) {
        const Vec value = loadLanes<L, Masked>(noise, v, V, lastMask);
        constexpr int kDividing =
            V >= kBlockVectors - 1 && D == TermDivision::kCorrectedReciprocal ? L::kDividedVectors : 0;
        const Vec term = v >= V - kDividing
                             ? divideTerm<L, TermDivision::kDivide>(L::mul(value, weight), divisor, reciprocal)
                             : divideTerm<L, D>(L::mul(value, weight), divisor, reciprocal);
        sum[v] = L::add(sum[v], term);
      }
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < V; v++) {
    if constexpr (Masked) {
      if (v == V - 1) {
        L::storeMasked(out + v * kLanes, lastMask, sum[v]);
        continue;
      }
    }
    L::store(out + v * kLanes, sum[v]);
  }
}

// The voxels from i on, fewer than kBlockVectors vectors' worth.
template <class L, TermDivision D>
ORVALIS_ROW_TARGET void smoothRest(const SmoothingRowArgs &args, int i) {
  constexpr int kLanes = L::kLanes;
  const int rest = args.length - i;
  if (rest <= 0) return;
  if constexpr (L::kMasked) {
    const int vectors = (rest + kLanes - 1) / kLanes;
    const typename L::Mask lastMask = L::maskFirst(rest - (vectors - 1) * kLanes);
    switch (vectors) {
      case 1: smoothBlock<L, D, 1, true>(args, i, lastMask); break;
      case 2: smoothBlock<L, D, 2, true>(args, i, lastMask); break;
      case 3: smoothBlock<L, D, 3, true>(args, i, lastMask); break;
      default: smoothBlock<L, D, 4, true>(args, i, lastMask); break;
    }
  } else {
    const typename L::Mask none{};
    const int vectors = rest / kLanes;
    switch (vectors) {
      case 1: smoothBlock<L, D, 1, false>(args, i, none); break;
      case 2: smoothBlock<L, D, 2, false>(args, i, none); break;
      case 3: smoothBlock<L, D, 3, false>(args, i, none); break;
      default: break;
    }
    using T = typename L::Tail;
    for (int k = i + vectors * kLanes; k < args.length; k++) smoothBlock<T, D, 1, false>(args, k, typename T::Mask{});
  }
}

template <class L, TermDivision D>
ORVALIS_ROW_TARGET void smoothRowAs(const SmoothingRowArgs &args) {
  constexpr int kBlock = L::kLanes * kBlockVectors;
  int i = 0;
  // With masked loads the last block may be a whole one; without, it must leave the rest.
  for (; L::kMasked ? args.length - i > kBlock : args.length - i >= kBlock; i += kBlock)
    smoothBlock<L, D, kBlockVectors, false>(args, i, typename L::Mask{});
  smoothRest<L, D>(args, i);
}

template <class L>
ORVALIS_ROW_TARGET void smoothRowWith(const SmoothingRowArgs &args, TermDivision division) {
  switch (division) {
    case TermDivision::kDivide: smoothRowAs<L, TermDivision::kDivide>(args); break;
    case TermDivision::kPowerOfTwo: smoothRowAs<L, TermDivision::kPowerOfTwo>(args); break;
    case TermDivision::kCorrectedReciprocal:
      if constexpr (L::kFused)
        smoothRowAs<L, TermDivision::kCorrectedReciprocal>(args);
      else
        smoothRowAs<L, TermDivision::kDivide>(args);
      break;
  }
}

}  // namespace
