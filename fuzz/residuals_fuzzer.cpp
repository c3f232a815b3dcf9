// The runner's residual series reader for a map of 4 x 4 x 4 voxels of 1 mm, on arbitrary bytes:
// a header judged against the map and volumes handed on one at a time, or a message, never a
// crash, a hang or an allocation beyond one volume (the header's claims are judged first).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInputFile.h"
#include "ResidualSeries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string path = fuzzing::inputFile(data, size, "residuals.nii", true);
  runner::MapImage map;
  for (int a = 0; a < 3; a++) {
    map.dims[a] = 4;
    map.voxelMm[a] = 1;
    for (int c = 0; c < 4; c++) map.voxelToMm[a][c] = a == c ? 1.0 : 0.0;
  }
  map.voxelToMm[3] = {0, 0, 0, 1};
  runner::ResidualSeries series;
  std::string error;
  if (runner::judgeResidualSeries(path, map, 17, series, error)) {
    if (series.dims[0] != 4 || series.dims[1] != 4 || series.dims[2] != 4 || series.volumes < 1) __builtin_trap();
    for (int pass = 0; pass < 2; pass++) {
      int seen = 0;
      const bool read = runner::readResidualVolumes(
          series,
          [&seen](int volume, const float *values) {
            if (volume != seen++ || values == nullptr) __builtin_trap();
          },
          error);
      if (read && seen != series.volumes) __builtin_trap();
      if (!read && error.empty()) __builtin_trap();
    }
  } else if (error.empty()) {
    __builtin_trap();
  }
  fuzzing::removeInputFile(path);
  return 0;
}
