// The runner's mask intake (NIfTI or the host's .msk format) for a 16-cubed map, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInputFile.h"
#include "NiftiIntake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string path = fuzzing::inputFile(data, size, "mask.nii", true);
  const int dims[3] = {16, 16, 16};
  std::vector<unsigned char> mask;
  std::string error;
  const bool read = runner::readMask(path, dims, mask, error);
  if (read && mask.size() != 16u * 16u * 16u) __builtin_trap();
  if (!read && error.empty()) __builtin_trap();
  fuzzing::removeInputFile(path);
  return 0;
}
