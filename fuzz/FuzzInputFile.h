// The fuzzers' bytes as a file: the readers under test open files by name, so each input is
// written to one scratch file of this process (named for the format it looks like) first.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzzing {

inline const std::string &scratchFolder() {
  static const std::string folder = [] {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvalis-fuzz-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

// Writes the input to the scratch file `name` (".gz" is added to the name for gzip data when
// `gzipAware`) and returns its path.
inline std::string inputFile(const uint8_t *data, std::size_t size, const std::string &name, bool gzipAware) {
  std::string path = scratchFolder() + "/" + name;
  if (gzipAware && size >= 2 && data[0] == 0x1f && data[1] == 0x8b) path += ".gz";
  std::FILE *out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
  if (std::fclose(out) != 0) std::abort();
  return path;
}

inline void removeInputFile(const std::string &path) { ::unlink(path.c_str()); }

}  // namespace fuzzing
