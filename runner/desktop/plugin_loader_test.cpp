// Loading the plugin library as the runner does: the entry point and the statistic conversions
// the run's threshold and reported voxel p come from.
#include "PluginLoader.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "StatisticChoice.h"
#include "StatisticConversions.h"

namespace runner {
namespace {

std::string realPath(const std::string &path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The library a function's code lies in.
std::string libraryOf(const void *function) {
  Dl_info info;
  if (::dladdr(function, &info) == 0 || info.dli_fname == nullptr) return "";
  return realPath(info.dli_fname);
}

TEST(PluginLoader, ConversionsAreTheLoadedPluginsOwn) {
  LoadedPlugin loaded;
  std::string error;
  ASSERT_TRUE(loaded.load(ORVALIS_PLUGIN_PATH, error)) << error;
  ASSERT_NE(loaded.plugin(), nullptr);
  const StatisticConversions &c = loaded.conversions();
  const std::string plugin = realPath(ORVALIS_PLUGIN_PATH);
  const void *functions[] = {reinterpret_cast<const void *>(c.tToP), reinterpret_cast<const void *>(c.rToP),
                             reinterpret_cast<const void *>(c.fToP), reinterpret_cast<const void *>(c.pToT),
                             reinterpret_cast<const void *>(c.pToR), reinterpret_cast<const void *>(c.pToF)};
  for (const void *f : functions) {
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(libraryOf(f), plugin);
  }

  // Built from the same source as the runner's toolkit, the plugin gives the same bits.
  struct Case {
    Statistic type;
    long df1, df2;
    double p;
  };
  const Case cases[] = {{Statistic::T, 20, 0, 0.001}, {Statistic::R, 30, 0, 0.01}, {Statistic::F, 3, 40, 0.01}};
  for (const Case &k : cases) {
    SCOPED_TRACE(statisticName(k.type));
    StatisticChoice choice;
    choice.type = k.type;
    choice.df1 = k.df1;
    choice.df2 = k.df2;
    Options options;
    options.p = k.p;
    float fromPlugin = 0, fromToolkit = 0;
    ASSERT_TRUE(chooseThreshold(options, choice, fromPlugin, error, c)) << error;
    ASSERT_TRUE(chooseThreshold(options, choice, fromToolkit, error)) << error;
    EXPECT_EQ(std::memcmp(&fromPlugin, &fromToolkit, sizeof(float)), 0) << fromPlugin << " " << fromToolkit;
    const float pPlugin = voxelP(choice, fromPlugin, c), pToolkit = voxelP(choice, fromToolkit);
    EXPECT_EQ(std::memcmp(&pPlugin, &pToolkit, sizeof(float)), 0) << pPlugin << " " << pToolkit;
  }
}

TEST(PluginLoader, RefusesALibraryWithoutTheConversions) {
  struct Case {
    const char *name;
    std::string path;
    const char *messagePart;
  };
  const Case cases[] = {
      {"entry point only", ORVALIS_BARE_PLUGIN_PATH, "does not export the statistic conversion t_to_p"},
      {"no such file", "/nowhere/libOrvalis.so", "plugin '/nowhere/libOrvalis.so': no such file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoadedPlugin loaded;
    std::string error;
    EXPECT_FALSE(loaded.load(c.path, error));
    EXPECT_EQ(loaded.plugin(), nullptr);
    EXPECT_NE(error.find(c.messagePart), std::string::npos) << error;
  }
}

// A library cut short anywhere (a copy that did not finish) is refused from its headers, before
// the loader maps it: mapped, it would end the process with SIGBUS.
TEST(PluginLoader, RefusesALibraryCutShortBeforeLoadingIt) {
  std::ifstream in(ORVALIS_BARE_PLUGIN_PATH, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 4096u);
  char pattern[] = "/tmp/orvalis-plugin-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  struct Case {
    std::size_t length;
    const char *messagePart;
  };
  const Case cases[] = {{0, "not a shared library (no ELF header)"},
                        {16, "not a shared library (no ELF header)"},
                        {sizeof(Elf64_Ehdr) + 8, "not a complete shared library"},
                        {1000, "not a complete shared library"},
                        {whole.size() / 2, "not a complete shared library"},
                        {whole.size() - 1, "not a complete shared library"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    const std::string path = folder + "/cut" + std::to_string(c.length) + ".so";
    std::ofstream(path, std::ios::binary).write(whole.data(), static_cast<std::streamsize>(c.length));
    LoadedPlugin loaded;
    std::string error;
    EXPECT_FALSE(loaded.load(path, error));
    EXPECT_NE(error.find("plugin '" + path + "': " + c.messagePart), std::string::npos) << error;
    std::remove(path.c_str());
  }
  ::rmdir(folder.c_str());
}

// --plugin NAME without a slash is the file NAME in the current folder, the one that was checked,
// not a library the loader's search path would find.
TEST(PluginLoader, ABareNameIsTheFileInTheCurrentFolder) {
  char pattern[] = "/tmp/orvalis-plugin-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  {
    std::ifstream in(ORVALIS_BARE_PLUGIN_PATH, std::ios::binary);
    std::ofstream(folder + "/libhere.so", std::ios::binary) << in.rdbuf();
  }
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  LoadedPlugin loaded;
  std::string error;
  EXPECT_FALSE(loaded.load("libhere.so", error));  // found and opened; refused only for its missing conversions
  EXPECT_NE(error.find("plugin 'libhere.so' does not export the statistic conversion"), std::string::npos) << error;
  EXPECT_EQ(::chdir(cwd), 0);
  std::remove((folder + "/libhere.so").c_str());
  ::rmdir(folder.c_str());
}

}  // namespace
}  // namespace runner
