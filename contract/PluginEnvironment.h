// The environment variables the plugin reads: the choices its desktop dialogue has no question
// for. The plugin reads them; the command-line runner sets them for the desktop methods. Declared
// here once for both.
#pragma once

namespace plugin_environment {

// The noise stream's start, 1 to 2147483646; unset: the stream goes on from the last run.
constexpr char kSeed[] = "ORVALIS_SEED";
// Worker threads of the smoothing and of the fast mode; unset: the hardware's threads.
constexpr char kThreads[] = "ORVALIS_THREADS";
// "fast" for the fast simulation mode; anything else the exact mode.
constexpr char kSimulationMode[] = "ORVALIS_SIMULATION";
// The highest instruction set the fast paths may use: "avx512", "avx2" or "baseline".
constexpr char kInstructionSet[] = "ORVALIS_ISA";

}  // namespace plugin_environment
