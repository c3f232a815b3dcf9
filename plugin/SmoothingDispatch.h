// Run-time choices of the fast smoothing (smoothField): the instruction set, the number of
// worker threads, and whether the per-term division may be carried out by a reciprocal that has
// been proven to give the same float for the divisor in use. None of them changes a result:
// every choice yields the same bits as smoothFieldReference.
//
// Environment (read on every smoothField call, on the calling thread):
//   ORVALIS_THREADS  a positive integer: the number of workers (default: the hardware's threads);
//                    anything else is ignored.
//   ORVALIS_ISA      "avx512", "avx2" or "baseline": the highest instruction set to use; a set the
//                    processor lacks is never chosen, so this can only lower the choice.
#pragma once

#include "PluginEnvironment.h"
#include "Smoothing.h"

enum class SmoothingIsa { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

// How each term's (noise times weight) / kernelSum is carried out.
enum class TermDivision {
  kDivide,               // the division itself
  kPowerOfTwo,           // kernelSum is a power of two: a multiply by its exact reciprocal
  kCorrectedReciprocal,  // product by the reciprocal, one fused residual correction; only where proven exact
};

// Handing rows to a pool thread costs microseconds; by default a worker takes part only for at
// least this many terms (about 0.1 ms of vector work).
constexpr long long kMinTermsPerWorker = 1 << 21;

struct SmoothingOptions {
  SmoothingIsa isa = SmoothingIsa::kBaseline;        // lowered to what the processor supports
  int workers = 1;                                   // at most this many; below 1 counts as 1
  bool allowReciprocal = true;                       // false: every term divides (as kDivide)
  long long minTermsPerWorker = kMinTermsPerWorker;  // 1: as many workers as rows allow
};

constexpr const char *const kSmoothingThreadsVariable = plugin_environment::kThreads;
constexpr const char *const kSmoothingIsaVariable = plugin_environment::kInstructionSet;

// The best instruction set of this processor: AVX-512F, else AVX2 with FMA, else the x86-64
// baseline SSE2.
SmoothingIsa bestSmoothingIsa();
// "avx512", "avx2" or "baseline".
const char *smoothingIsaName(SmoothingIsa isa);
// Options as smoothField uses them: environment first, the hardware otherwise.
SmoothingOptions smoothingOptionsFromEnvironment();

// smoothField with explicit options. The volume, the noise and the kernel's weights are addressed
// from 0 as in smoothFieldReference and must not overlap one another. Nothing is done for a
// negative radius or an empty extent. The rows are shared among the library's thread pool
// (ThreadPool.h), every one of them done when the call returns.
void smoothFieldWith(const SmoothingOptions &options, const FieldView &field, const SmoothingKernel &kernel);

// The same smoothing of fields stored flat with x fastest: volume[x + dimX (y + dimY z)] and
// noise[x + PX (y + PY z)], PX = dimX + 2R, PY = dimY + 2R, the padded extent as in FieldView.
// The terms of each voxel and their order are those of smoothFieldReference; only the memory
// layout differs, and the rows run along x. The volume is written, as if it held +0 on entry.
struct FlatFieldView {
  float *volume;
  const float *noise;
  int dimX, dimY, dimZ;
};
void smoothFlatFieldWith(const SmoothingOptions &options, const FlatFieldView &field, const SmoothingKernel &kernel);

// Other work that shares the smoothing's run of the pool: slabs 0..slabs-1 of task, taken by the
// workers as the rows run out (all of them on the calling thread when nothing is smoothed). It must
// not touch the field or its noise; every slab has run when the smoothing returns.
struct SmoothingSideWork {
  void (*task)(void *argument, int slab) = nullptr;
  void *argument = nullptr;
  int slabs = 0;
};
void smoothFlatFieldWith(const SmoothingOptions &options, const FlatFieldView &field, const SmoothingKernel &kernel,
                         const SmoothingSideWork &side);

// The division smoothFieldWith plans for this kernel and options (a row of the field whose noise
// falls outside the proven range still divides).
TermDivision plannedTermDivision(const SmoothingOptions &options, const SmoothingKernel &kernel);

// True when, for every float x with kReciprocalMinMagnitude <= |x| < kReciprocalMaxMagnitude, the
// corrected reciprocal q0 = x * r, e = x - q0 * s (fused), q = q0 + e * r (fused), r = 1 / s,
// gives the very float x / s. Checked exhaustively over one binade of x, which covers the whole
// range because every step scales exactly by powers of two there (see Smoothing.cpp). Needs an
// instruction set with fused multiply-add (AVX2 with FMA, or AVX-512F); false otherwise or for a
// divisor outside [1, 2^40). The verdict is cached per divisor.
bool correctedReciprocalIsExact(float divisor, SmoothingIsa isa);

constexpr float kReciprocalMinMagnitude = 0x1p-79f;
constexpr float kReciprocalMaxMagnitude = 0x1p126f;
