// The plugin object and the library's six exported entry points.
#pragma once

#include "HelmaraPluginInterface.h"
#include "OrvalisExport.h"

class Orvalis : public HelmaraPluginInterface {
 public:
  bool execute() override;
  bool initPlugin() override;
};

// True when major.minor.sub is at least reqMajor.reqMinor.reqSub (signed, most significant first).
bool checkVersionGreaterEqualVersion(int major, int minor, int sub, int reqMajor, int reqMinor, int reqSub);

extern "C" {
ORVALIS_API const char *getPluginName();
ORVALIS_API const char *getPluginDescription();
ORVALIS_API const char *getAuthor();
ORVALIS_API const char *getHelpFile();
ORVALIS_API const char *getGUIScript();
// A new plugin object on the heap; the caller destroys it through the interface.
ORVALIS_API HelmaraPluginInterface *createPlugin();
}
