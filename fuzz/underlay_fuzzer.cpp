// The runner's underlay intake for a 16-cubed map of 1 mm voxels, on arbitrary bytes: an image on
// the map's grid or a message naming --underlay, never a crash, a hang or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInputFile.h"
#include "Underlay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string path = fuzzing::inputFile(data, size, "underlay.nii", true);
  runner::MapImage map;
  for (int a = 0; a < 3; a++) {
    map.dims[a] = 16;
    map.voxelMm[a] = 1;
    for (int c = 0; c < 4; c++) map.voxelToMm[a][c] = a == c ? 1.0 : 0.0;
  }
  map.voxelToMm[3] = {0, 0, 0, 1};
  runner::MapImage underlay;
  std::string error;
  const bool read = runner::readUnderlay(path, map, underlay, error);
  if (read && underlay.values.size() != 16u * 16u * 16u) __builtin_trap();
  if (!read && error.rfind("--underlay", 0) != 0) __builtin_trap();
  fuzzing::removeInputFile(path);
  return 0;
}
