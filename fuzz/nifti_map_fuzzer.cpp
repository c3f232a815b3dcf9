// The runner's NIfTI intake on arbitrary bytes: every input ends in a map or in a message, never
// in a crash, a hang or an allocation the file's length does not justify.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzInputFile.h"
#include "NiftiIntake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string path = fuzzing::inputFile(data, size, "map.nii", true);
  runner::MapImage map;
  std::string error;
  const bool read = runner::readMap(path, std::nullopt, map, error);
  if (read && map.values.size() != static_cast<std::size_t>(map.dims[0]) * map.dims[1] * map.dims[2]) __builtin_trap();
  if (!read && error.empty()) __builtin_trap();
  runner::MapImage second;
  runner::readMap(path, 1, second, error);  // a volume beyond the first, where there is one
  fuzzing::removeInputFile(path);
  return 0;
}
