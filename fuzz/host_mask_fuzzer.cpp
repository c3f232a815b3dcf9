// The stand-in host's mask loading (hmLoadMaskToCurrentVMR) for a map set of 8 x 6 x 4 voxels,
// on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInputFile.h"
#include "StandInHost.h"

extern "C" int hmLoadMaskToCurrentVMR(const char *fileName);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string path = fuzzing::inputFile(data, size, "mask.msk", false);
  standin::reset();
  standin::setMapExtent(8, 6, 4, 2, 10);
  const int loaded = hmLoadMaskToCurrentVMR(path.c_str());
  if (loaded != 0 && standin::workspace().mask.size() != 8u * 6u * 4u) __builtin_trap();
  fuzzing::removeInputFile(path);
  return 0;
}
