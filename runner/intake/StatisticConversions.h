// The conversions between a statistic and its p, as one build of the library computes them
// (t_to_p, r_to_p, F_to_p and their inverses, probability.h).
#pragma once

#include <string>

namespace runner {

struct StatisticConversions {
  float (*tToP)(float t, unsigned long df) = nullptr;
  float (*rToP)(float r, unsigned long n) = nullptr;
  float (*fToP)(float F, unsigned long df1, unsigned long df2) = nullptr;
  float (*pToT)(float p, unsigned long df) = nullptr;
  float (*pToR)(float p, unsigned long n) = nullptr;
  float (*pToF)(float p, unsigned long df1, unsigned long df2) = nullptr;
};

// The toolkit's own, compiled into the runner.
StatisticConversions toolkitConversions();

// The routines a loaded plugin library exports (a dlopen handle), so that the threshold the
// runner hands over and the voxel p it reports come from the very code that computes the run's
// voxel p, whichever build --plugin names. False with a message naming the library and the
// routine when one is missing.
bool pluginConversions(void *library, const std::string &path, StatisticConversions &conversions, std::string &error);

}  // namespace runner
