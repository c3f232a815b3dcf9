#include "StatisticConversions.h"

#include <dlfcn.h>

#include "probability.h"

namespace runner {
namespace {

// The library exports the toolkit with C++ linkage: the symbols are the mangled names of the
// declarations in probability.h (float (float, unsigned long) and float (float, unsigned long,
// unsigned long)).
struct Routine {
  const char *name;    // as in probability.h, for messages
  const char *symbol;  // as the library exports it
};
constexpr Routine kTToP{"t_to_p", "_Z6t_to_pfm"};
constexpr Routine kRToP{"r_to_p", "_Z6r_to_pfm"};
constexpr Routine kFToP{"F_to_p", "_Z6F_to_pfmm"};
constexpr Routine kPToT{"p_to_t", "_Z6p_to_tfm"};
constexpr Routine kPToR{"p_to_r", "_Z6p_to_rfm"};
constexpr Routine kPToF{"p_to_F", "_Z6p_to_Ffmm"};

template <typename Function>
bool lookUp(void *library, const std::string &path, const Routine &routine, Function &function, std::string &error) {
  void *address = ::dlsym(library, routine.symbol);
  if (address == nullptr) {
    error = "plugin '" + path + "' does not export the statistic conversion " + routine.name;
    return false;
  }
  function = reinterpret_cast<Function>(address);
  return true;
}

}  // namespace

StatisticConversions toolkitConversions() {
  StatisticConversions c;
  c.tToP = t_to_p;
  c.rToP = r_to_p;
  c.fToP = F_to_p;
  c.pToT = p_to_t;
  c.pToR = p_to_r;
  c.pToF = p_to_F;
  return c;
}

bool pluginConversions(void *library, const std::string &path, StatisticConversions &conversions, std::string &error) {
  StatisticConversions c;
  if (!lookUp(library, path, kTToP, c.tToP, error) || !lookUp(library, path, kRToP, c.rToP, error) ||
      !lookUp(library, path, kFToP, c.fToP, error) || !lookUp(library, path, kPToT, c.pToT, error) ||
      !lookUp(library, path, kPToR, c.pToR, error) || !lookUp(library, path, kPToF, c.pToF, error))
    return false;
  conversions = c;
  return true;
}

}  // namespace runner
