// The model's residuals (--residuals): a 4D series judged from its header against the map before
// any voxel is read, then handed on one volume at a time, as often as the consumer needs passes,
// so that the memory a run needs does not grow with the number of volumes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "NiftiIntake.h"

namespace runner {

// Residual voxels lying farther than this from the map's, at any corner of the box, are taken for
// another grid.
constexpr double kResidualAffineToleranceMm = 0.01;

// What a residual header that passed says.
struct ResidualSeries {
  std::string path;
  int dims[3] = {0, 0, 0};
  int volumes = 0;
  int64_t volumeBytes = 0;  // stored bytes of one volume
  bool compressed = false;
};

// Judges the residuals' header: a NIfTI-1 series of at least two volumes (a single volume ends
// here), on the map's grid (its extent, and every voxel within kResidualAffineToleranceMm of the
// map's: another voxel size or another position is refused), with every volume the header
// declares inside the file (for a compressed file: no more than gzip data of its length can
// hold), and the memory the reading and its consumer need (consumerBytesPerVoxel for each voxel of
// the grid and consumerBytesPerValue for each value of the series, a voxel of a volume, besides
// one volume as stored and as floats) within what this process may still allocate (ulimit -v,
// -d). False with a message naming the file (the caller adds the option).
bool judgeResidualSeries(const std::string &path, const MapImage &map, std::size_t consumerBytesPerVoxel,
                         ResidualSeries &series, std::string &error, std::size_t consumerBytesPerValue = 0);

// One pass over the series: each volume in turn, scaled like a map but with every value that is
// not a finite number kept as it is (the consumer leaves such voxels out and counts them), handed
// to `onVolume` with its index. Only
// one volume is held at a time. False with a message when the file has changed since it was
// judged, ends early or cannot be read.
using ResidualVolumeSink = std::function<void(int volume, const float *values)>;
bool readResidualVolumes(const ResidualSeries &series, const ResidualVolumeSink &onVolume, std::string &error);

}  // namespace runner
