// A plugin library with the entry point but without the toolkit: what the runner must refuse
// when it needs the loaded plugin's statistic conversions.
#include "HelmaraPluginInterface.h"

namespace {

class EmptyPlugin : public HelmaraPluginInterface {
 public:
  bool execute() override { return false; }
  bool initPlugin() override { return false; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HelmaraPluginInterface *createPlugin() { return new EmptyPlugin(); }
