// The volumes the results page carries for its interactive viewer: small NIfTI-1 files made in
// memory on the map's grid and affine (the sform), gzip-compressed, for the page to hold as base64.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NiftiIntake.h"

namespace runner {

// One volume's voxels in flat order (i fastest) as one of the NIfTI types the viewer reads.
struct ViewerVolume {
  int dims[3] = {0, 0, 0};
  double voxelMm[3] = {1, 1, 1};
  Affine voxelToMm{};
  int intentCode = 0;                 // e.g. 1002 (label) for the surviving clusters, drawn as outlines
  std::vector<float> floats;          // DT_FLOAT32 when not empty
  std::vector<std::uint8_t> bytes;    // DT_UINT8 when not empty
  std::vector<std::uint16_t> shorts;  // DT_UINT16 when not empty
};

// The .nii file (header, empty extension, voxels) gzip-compressed; empty when zlib fails or the
// voxels do not fill the grid.
std::string niftiGzip(const ViewerVolume &volume);

}  // namespace runner
