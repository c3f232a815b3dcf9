// A process without the host's functions: initPlugin cannot bind and refuses quietly.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "HelmaraPluginInterface.h"

TEST(WithoutHost, InitPluginReturnsFalseWithoutCallingAnything) {
  // Checks the precondition first: if this process exported the host's function, a refusal by
  // initPlugin would prove nothing about a missing host.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "hmGetVersionOfHelmara"), nullptr) << "this process must not provide the host";
  void *library = dlopen(ORVALIS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto createPlugin = reinterpret_cast<HelmaraPluginInterface *(*)()>(dlsym(library, "createPlugin"));
  ASSERT_NE(createPlugin, nullptr);
  HelmaraPluginInterface *plugin = createPlugin();
  EXPECT_FALSE(plugin->initPlugin());
  EXPECT_FALSE(plugin->initPlugin()) << "and again, just as quietly";
  // The plugin must be deleted before dlclose, because its destructor's code may be unmapped with
  // the library.
  delete plugin;
  dlclose(library);
}
