// The plugin library loaded as the host loads it: the six entry points, the plugin object, binding
// the host table against the stand-in host, the version check and the banner.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <string>

#include "HelmaraPluginInterface.h"
#include "HostRecords.h"
#include "StandInHost.h"

namespace {

using TextFunction = const char *(*)();
using CreateFunction = HelmaraPluginInterface *(*)();

class LoadedPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
    // not at its first call. RTLD_LOCAL keeps the exports out of the global scope, so they are
    // reached through this handle.
    library_ = dlopen(ORVALIS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    // A fatal failure in SetUp skips the test body but still runs TearDown, which is why the
    // handle is checked for null there.
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (library_) dlclose(library_);
  }
  // The cast is unchecked, so T must match the real signature. An unknown name gives null, which
  // callers test before calling.
  template <typename T>
  T entry(const char *name) {
    return reinterpret_cast<T>(dlsym(library_, name));
  }
  // Gives null if the entry point is missing. The caller deletes the object.
  HelmaraPluginInterface *create() {
    auto createPlugin = entry<CreateFunction>("createPlugin");
    return createPlugin ? createPlugin() : nullptr;
  }
  void *library_ = nullptr;
};

// Adjacent literals join without a separator, so the space ending a piece belongs to the text.
const char kDescription[] =
    "Orvalis implements a randomization technique to estimate a cluster-level confidence on the current overlaid "
    "VMP given the current voxel-level confidence level.<br>The intrinsic smoothness of the map is estimated "
    "(Forman et al., MRM 1995) and a user-specified number of simulations is performed to assign an alpha-value to "
    "each active cluster. Based on the simulations, a minimum cluster size threshold is set for the current VMP to "
    "achieve a corrected <i>p</i> of 0.05.<br><br>For more details, check the <a "
    "href=\"OrvalisPluginHelp/index.html\"><b>Orvalis Plugin Online Help</b></a><br>";

TEST_F(LoadedPlugin, DescriptiveTextsAreExact) {
  struct Text {
    const char *function;
    std::string expected;
  } texts[] = {
      {"getPluginName", "Orvalis"},
      {"getPluginDescription", kDescription},
      {"getAuthor", "<i>The Orvalis developers</i>, Orvalis Project"},
      {"getHelpFile", ""},
      {"getGUIScript", ""},
  };
  for (const Text &t : texts) {
    auto f = entry<TextFunction>(t.function);
    ASSERT_NE(f, nullptr) << t.function;
    // Must stop the test on null, since building a std::string from a null pointer is undefined.
    ASSERT_NE(f(), nullptr) << t.function;
    EXPECT_EQ(std::string(f()), t.expected) << t.function;
    // Both sides are const char pointers, so this compares addresses: two calls must return the
    // same storage.
    EXPECT_EQ(f(), f()) << t.function << " gives its one static text";
  }
  // Reading the texts has no side effect on the host.
  EXPECT_TRUE(standin::events().empty());
}

TEST_F(LoadedPlugin, ExportsEntryPointsAndToolkitButNotItsInternals) {
  // C++ functions are looked up by their mangled names: _Z6vectorll is vector(long, long). A
  // changed parameter type changes the name and fails here.
  for (const char *name : {"getPluginName", "getPluginDescription", "getAuthor", "getHelpFile", "getGUIScript",
                           "createPlugin", "_Z7nrerrorPKc", "_Z6vectorll", "_Z6amoebaPPdS_idPFdS_EPi"}) {
    EXPECT_NE(dlsym(library_, name), nullptr) << name << " should be exported";
  }
  // The host table, the binding and the run's pieces stay inside the library; in particular no
  // table slot is visible under a host function's name.
  for (const char *name : {"_Z12InitHMAccessv", "_Z9hostTablev", "hmLogText", "hmGetVersionOfHelmara"}) {
    // dlsym on a handle also searches the library's dependencies, so these names must be absent
    // there too.
    EXPECT_EQ(dlsym(library_, name), nullptr) << name << " should not be exported";
  }
}

TEST_F(LoadedPlugin, EachCreateGivesANewObjectDestroyedThroughTheInterface) {
  HelmaraPluginInterface *a = create();
  HelmaraPluginInterface *b = create();
  ASSERT_NE(a, nullptr);
  // Both objects are still alive here, so different addresses prove two objects; after a delete
  // the address could be reused.
  EXPECT_NE(a, b);
  delete a;
  delete b;
}

// Compared line by line, including the blank lines of one space and the trailing space after the
// slashes.
const std::vector<std::string> kBanner = {" ", " ", "//////////////////////////////////////// ",
                                          "// Plugin>  Running Orvalis plugin...", " "};

TEST_F(LoadedPlugin, InitPluginBindsTheHostAndWritesTheBanner) {
  HelmaraPluginInterface *plugin = create();
  ASSERT_TRUE(plugin->initPlugin());
  EXPECT_EQ(standin::logLines(), kBanner);
  // Guards the front() below, which is undefined on an empty list.
  ASSERT_FALSE(standin::events().empty());
  // The log tab has to be shown before the first banner line is written.
  EXPECT_EQ(standin::events().front().kind, standin::EventKind::ShowLogTab);
  EXPECT_TRUE(standin::messageBoxes().empty());
  EXPECT_TRUE(standin::failures().empty());
  EXPECT_TRUE(standin::eventTexts(standin::EventKind::Unsupported).empty()) << "binding calls nothing";

  // Binding again is harmless and shows the banner again.
  ASSERT_TRUE(plugin->initPlugin());
  // The record is not reset between the two calls, so the log holds both banners, ten lines in
  // all.
  std::vector<std::string> twice = kBanner;
  twice.insert(twice.end(), kBanner.begin(), kBanner.end());
  EXPECT_EQ(standin::logLines(), twice);
  delete plugin;
}

struct VersionCase {
  int major, minor, sub;
  bool accepted;
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second Test base
// beside the one from LoadedPlugin.
class HostVersion : public LoadedPlugin, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(HostVersion, OlderThan210IsRefusedWithTheMessage) {
  const VersionCase &c = GetParam();
  // The version is set before initPlugin, the call whose result depends on it.
  standin::workspace().version[0] = c.major;
  standin::workspace().version[1] = c.minor;
  standin::workspace().version[2] = c.sub;
  HelmaraPluginInterface *plugin = create();
  EXPECT_EQ(plugin->initPlugin(), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(standin::logLines(), kBanner);
    EXPECT_TRUE(standin::messageBoxes().empty());
  } else {
    // A refusal shows exactly one message box and leaves the log and its tab untouched.
    EXPECT_EQ(standin::messageBoxes(),
              std::vector<std::string>{"Can not execute this plugin - Helmara version 2.1.0 or higher required."});
    EXPECT_TRUE(standin::logLines().empty());
    EXPECT_TRUE(standin::eventTexts(standin::EventKind::ShowLogTab).empty());
  }
  delete plugin;
}

// The parts are compared in order, and a later part counts only on a tie. 3.-5.-5 is accepted on
// its major number and 2.2.-7 on its minor, while 2.1.-1 ties with 2.1 and is refused on the last
// part.
INSTANTIATE_TEST_SUITE_P(Versions, HostVersion,
                         ::testing::Values(VersionCase{2, 1, 0, true}, VersionCase{2, 1, 1, true},
                                           VersionCase{2, 0, 9, false}, VersionCase{1, 9, 9, false},
                                           VersionCase{2, 1, -1, false}, VersionCase{3, 0, 0, true},
                                           VersionCase{3, -5, -5, true}, VersionCase{2, 2, 0, true},
                                           VersionCase{2, 2, -7, true}, VersionCase{0, 0, 0, false}));

// Pins the byte layout shared with the host. XStart to Resolution follow each other in steps of 4
// from 360 to 384, so a field inserted before them shifts them all.
TEST(HostRecords, FieldsSitAtTheHostsOffsets) {
  struct Offset {
    const char *field;
    std::size_t actual, expected;
  } offsets[] = {
      {"NrOfMaps", offsetof(NRVMPsHeader, NrOfMaps), 0},
      {"XStart", offsetof(NRVMPsHeader, XStart), 360},
      {"XEnd", offsetof(NRVMPsHeader, XEnd), 364},
      {"YStart", offsetof(NRVMPsHeader, YStart), 368},
      {"YEnd", offsetof(NRVMPsHeader, YEnd), 372},
      {"ZStart", offsetof(NRVMPsHeader, ZStart), 376},
      {"ZEnd", offsetof(NRVMPsHeader, ZEnd), 380},
      {"Resolution", offsetof(NRVMPsHeader, Resolution), 384},
      {"MapType", offsetof(NRVMPParameters, MapType), 8},
      {"Threshold", offsetof(NRVMPParameters, Threshold), 12},
      {"ClusterSizeThreshold", offsetof(NRVMPParameters, ClusterSizeThreshold), 24},
      {"ClusterSizeThresholdFlag", offsetof(NRVMPParameters, ClusterSizeThresholdFlag), 28},
      {"DegreesOfFreedom1", offsetof(NRVMPParameters, DegreesOfFreedom1), 32},
      {"DegreesOfFreedom2", offsetof(NRVMPParameters, DegreesOfFreedom2), 36},
      {"ClusterOptionFlag", offsetof(NRVMPParameters, ClusterOptionFlag), 104},
  };
  for (const Offset &o : offsets) EXPECT_EQ(o.actual, o.expected) << o.field;
  // The total size is fixed as well, so a new named field has to take its bytes from the reserved
  // space.
  EXPECT_EQ(sizeof(NRVMPsHeader), 4096u);
  EXPECT_EQ(sizeof(NRVMPParameters), 4096u);
  // Reserved space starts zeroed, so a record built by the plugin carries no stray bytes.
  NRVMPParameters p;
  // The record is declared without an initialiser, so the zeros must come from the type itself.
  // The loop covers all 4096 bytes, named fields included, and stops at the first nonzero one.
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&p);
  for (std::size_t i = 0; i < sizeof p; i++) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

}  // namespace
