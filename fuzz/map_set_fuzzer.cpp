// The stand-in host's map set reader on arbitrary bytes: a set or a refusal, with no allocation
// beyond what the file holds and no exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInputFile.h"
#include "StandInHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string path = fuzzing::inputFile(data, size, "maps.vmp", false);
  standin::SavedMapSet saved;
  if (standin::readMapSetFile(path, saved)) {
    std::size_t values = 0;
    for (const standin::MapEntry &m : saved.maps) values += m.values.size();
    if (values * sizeof(float) > size) __builtin_trap();
  }
  fuzzing::removeInputFile(path);
  return 0;
}
