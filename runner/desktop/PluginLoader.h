// Loading the plugin library as the host does: dlopen, then its createPlugin entry point.
#pragma once

#include <string>

#include "StatisticConversions.h"

class HelmaraPluginInterface;

namespace runner {

// The plugin library to load: `requested` (--plugin) when given, else $ORVALIS_PLUGIN, else the
// plugin installed with the runner (libOrvalis.so in the library folder beside the runner's
// bin folder), else the plugin built with the runner, else libOrvalis.so beside the executable.
std::string pluginPathFor(const std::string &requested);

class LoadedPlugin {
 public:
  LoadedPlugin() = default;
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin &) = delete;
  LoadedPlugin &operator=(const LoadedPlugin &) = delete;

  // Opens the library, creates the plugin object and looks up the library's statistic
  // conversions; false with a message naming the file. A name without a slash is the file in the
  // current folder, and the file's ELF headers are judged against its length before it is mapped
  // (LibraryCheck.h). The object is destroyed with this holder; the library stays loaded for the
  // rest of the process.
  bool load(const std::string &path, std::string &error);
  HelmaraPluginInterface *plugin() const { return plugin_; }
  const StatisticConversions &conversions() const { return conversions_; }

 private:
  void *library_ = nullptr;
  HelmaraPluginInterface *plugin_ = nullptr;
  StatisticConversions conversions_;
};

}  // namespace runner
