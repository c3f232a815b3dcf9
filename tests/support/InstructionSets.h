// Which of the smoothing's instruction sets this processor can run, for tests that take each one
// in turn: a set the processor lacks is skipped with the reason, never left out unseen.
#pragma once

#include <ostream>
#include <string>

#include "SmoothingDispatch.h"

namespace testsupport {

// Every instruction set the smoothing has a kernel for, baseline first.
inline constexpr SmoothingIsa kAllSmoothingIsas[] = {SmoothingIsa::kBaseline, SmoothingIsa::kAvx2,
                                                     SmoothingIsa::kAvx512};

// Empty when this processor runs the set; otherwise why its cases are skipped.
inline std::string missingIsaReason(SmoothingIsa isa) {
  if (isa <= bestSmoothingIsa()) return "";
  const char *needs = isa == SmoothingIsa::kAvx512 ? "AVX-512 (avx512f)" : "AVX2 with FMA";
  return std::string("this processor lacks ") + needs + ", so the " + smoothingIsaName(isa) +
         " smoothing kernel is not exercised here";
}

}  // namespace testsupport

// Test names and failure messages show the set by name.
inline void PrintTo(SmoothingIsa isa, std::ostream *out) { *out << smoothingIsaName(isa); }
