// The baseline table (2 doubles a vector, the x86-64 base set) and the choice among the tables.
#include "SignFlipKernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// Instantiates the common body at two doubles a vector, then lists the tables the processor
// supports from narrowest to widest, so that the choice is simply the last entry.
constexpr int kLanes = 2;
constexpr int kPermBlock = 4;
constexpr int kRowVectors = 2;
#include "SignFlipKernelBody.h"

namespace engine {

namespace {

// False for an unknown name, and for both wider sets when the target is not x86.
bool machineRuns(const char *set) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (std::strcmp(set, "avx512") == 0) return __builtin_cpu_supports("avx512f");
  if (std::strcmp(set, "avx2") == 0) return __builtin_cpu_supports("avx2");
#endif
  return std::strcmp(set, "baseline") == 0;
}

}  // namespace

const SignFlipKernels &baselineSignFlipKernels() {
  static const SignFlipKernels kernels = {"baseline", signedSumsBody, tValuesBody, candidatesBody};
  return kernels;
}

std::vector<const SignFlipKernels *> signFlipKernelsHere() {
  std::vector<const SignFlipKernels *> here = {&baselineSignFlipKernels()};
  if (machineRuns("avx2")) here.push_back(&avx2SignFlipKernels());
  if (machineRuns("avx512")) here.push_back(&avx512SignFlipKernels());
  return here;
}

const SignFlipKernels &signFlipKernels() {
  // Relies on the list's ascending order and its unconditional baseline entry; the pointer
  // outlives the temporary vector because each table is a function's static.
  static const SignFlipKernels *const chosen = signFlipKernelsHere().back();
  return *chosen;
}

}  // namespace engine
