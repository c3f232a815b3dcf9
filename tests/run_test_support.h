// Shared pieces of the run tests: a fresh working folder per test (the run writes its table and
// saved maps into the current folder), the bound plugin, and small deterministic maps.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Orvalis.h"
#include "StandInHost.h"
#include "support/RandomFields.h"

namespace runtest {

// Each test runs in its own empty temporary folder and returns to the old one afterwards.
class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    oldFolder_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-run-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    folder_ = buffer.data();
    std::filesystem::current_path(folder_);
    ASSERT_TRUE(plugin_.initPlugin());
  }
  void TearDown() override {
    std::filesystem::current_path(oldFolder_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path oldFolder_, folder_;
  Orvalis plugin_;
};

using testsupport::noiseValues;
using testsupport::TestNoise;

inline int flatIndex(int x, int y, int z, int dimX, int dimY) { return x + dimX * (y + dimY * z); }

// Sets every voxel of the box [x0, x0+sx) x [y0, y0+sy) x [z0, z0+sz) to value.
inline void fillBox(std::vector<float> &values, int dimX, int dimY, int x0, int y0, int z0, int sx, int sy, int sz,
                    float value) {
  for (int z = z0; z < z0 + sz; z++)
    for (int y = y0; y < y0 + sy; y++)
      for (int x = x0; x < x0 + sx; x++) values[flatIndex(x, y, z, dimX, dimY)] = value;
}

// A record whose untouched bytes carry a pattern, so that a record handed back can be compared
// byte for byte with the one the host gave.
inline NRVMPParameters patternedRecord(int mapType, float threshold, int df1, int df2 = 0) {
  NRVMPParameters p = standin::mapRecord(mapType, threshold, df1, df2);
  unsigned char *bytes = reinterpret_cast<unsigned char *>(&p);
  for (std::size_t i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(0xA0 + i);
  for (std::size_t i = 16; i < 24; i++) bytes[i] = static_cast<unsigned char>(0x30 + i);
  for (std::size_t i = 40; i < 104; i++) bytes[i] = static_cast<unsigned char>(i);
  for (std::size_t i = 108; i < sizeof p; i++) bytes[i] = static_cast<unsigned char>(i * 7);
  p.ClusterSizeThreshold = 77;
  p.ClusterSizeThresholdFlag = 0;
  p.ClusterOptionFlag = 0;
  return p;
}

// Byte offsets at which two records differ.
inline std::vector<std::size_t> differingOffsets(const NRVMPParameters &a, const NRVMPParameters &b) {
  std::vector<std::size_t> out;
  const unsigned char *pa = reinterpret_cast<const unsigned char *>(&a);
  const unsigned char *pb = reinterpret_cast<const unsigned char *>(&b);
  for (std::size_t i = 0; i < sizeof a; i++)
    if (pa[i] != pb[i]) out.push_back(i);
  return out;
}

inline std::vector<std::string> fileLines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The log lines of the run, without the banner initPlugin wrote before it.
inline std::vector<std::string> runLogLines(std::size_t bannerLines) {
  std::vector<std::string> all = standin::logLines();
  if (all.size() <= bannerLines) return {};
  return std::vector<std::string>(all.begin() + static_cast<long>(bannerLines), all.end());
}

inline bool matches(const std::string &text, const std::string &pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// The text a C++ output stream gives for a double in its default format.
inline std::string streamText(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace runtest
