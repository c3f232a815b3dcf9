#include "PluginLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "HelmaraPluginInterface.h"
#include "LibraryCheck.h"

#ifndef ORVALIS_DEFAULT_PLUGIN_PATH
#define ORVALIS_DEFAULT_PLUGIN_PATH ""
#endif
#ifndef ORVALIS_INSTALLED_PLUGIN_PATH
#define ORVALIS_INSTALLED_PLUGIN_PATH "../lib/libOrvalis.so"
#endif

namespace runner {
namespace {

const char kPluginEnvironment[] = "ORVALIS_PLUGIN";
const char kPluginFileName[] = "libOrvalis.so";
const char kCreateEntry[] = "createPlugin";

using CreatePlugin = HelmaraPluginInterface *(*)();

bool fileExists(const std::string &path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string executableFolder() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return "";
  std::string path(buffer, static_cast<std::size_t>(length));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

std::string pluginPathFor(const std::string &requested) {
  if (!requested.empty()) return requested;
  const char *fromEnvironment = std::getenv(kPluginEnvironment);
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  // An installed runner takes the plugin installed with it, before the build it came from.
  const std::string folder = executableFolder();
  std::string installed = folder + "/" + ORVALIS_INSTALLED_PLUGIN_PATH;
  if (!folder.empty() && fileExists(installed)) return std::filesystem::path(installed).lexically_normal().string();
  if (fileExists(ORVALIS_DEFAULT_PLUGIN_PATH)) return ORVALIS_DEFAULT_PLUGIN_PATH;
  std::string beside = folder + "/" + kPluginFileName;
  if (fileExists(beside)) return beside;
  return ORVALIS_DEFAULT_PLUGIN_PATH[0] != '\0' ? std::string(ORVALIS_DEFAULT_PLUGIN_PATH) : beside;
}

// The library stays loaded until the process ends, as in the desktop host: the plugin keeps the
// log-linear fit's point arrays from one run to the next in its globals, and unloading it would
// strand them.
LoadedPlugin::~LoadedPlugin() { delete plugin_; }

bool LoadedPlugin::load(const std::string &path, std::string &error) {
  // The file checked is the file loaded: a bare name is the file in the current folder.
  const std::string file = libraryFileOf(path);
  if (!fileExists(file)) {
    error = "plugin '" + path + "': no such file (set --plugin or " + kPluginEnvironment + ")";
    return false;
  }
  std::string why;
  if (!judgeSharedLibrary(file, why)) {
    error = "plugin '" + path + "': " + why;
    return false;
  }
  library_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char *why = ::dlerror();
    error = "plugin '" + path + "' cannot be loaded: " + (why ? why : "unknown reason");
    return false;
  }
  void *entry = ::dlsym(library_, kCreateEntry);
  if (entry == nullptr) {
    error = "plugin '" + path + "' has no " + kCreateEntry + " entry point";
    return false;
  }
  if (!pluginConversions(library_, path, conversions_, error)) return false;
  plugin_ = reinterpret_cast<CreatePlugin>(entry)();
  if (plugin_ == nullptr) {
    error = "plugin '" + path + "': " + kCreateEntry + " gave no plugin object";
    return false;
  }
  return true;
}

}  // namespace runner
