// Whole numbers the run takes from its environment (the noise stream's start, the smoothing
// workers): a value that is set must be one the matching option would take, or the run is refused
// before it starts, naming the variable. Never a quiet fallback to a default.
#pragma once

#include <optional>
#include <string>

namespace runner {

// The ranges of --seed and --threads.
constexpr long kSeedLowest = 1, kSeedHighest = 2147483646;  // the noise generator's states
constexpr long kThreadsLowest = 1, kThreadsHighest = 1024;

// The value of `variable` as a decimal whole number from `lowest` to `highest`: nullopt (and true)
// when it is unset or empty; false with a message naming the variable and its value when it is not
// such a number (trailing letters, signs, spaces, beyond the range).
bool wholeNumberFromEnvironment(const char *variable, long lowest, long highest, std::optional<long> &value,
                                std::string &error);

}  // namespace runner
