// Laying a map out in the stand-in host as the desktop host would: a 256-cubed VMR, the map's
// bounding box at a whole number of VMR voxels per map voxel, and the map's record and values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NiftiIntake.h"
#include "RunFailure.h"
#include "StatisticChoice.h"

namespace runner {

constexpr int kVmrEdge = 256;  // the host's anatomical frame, in VMR voxels on each axis

// The resolution (map voxel edge in VMR voxels). Given: it must fit the map in the frame.
// Default: the mean voxel edge in mm rounded to a whole number (at least 1), with a warning when
// the voxels are not isotropic or not whole millimetres; when the map does not fit at that
// resolution, the largest resolution that fits, with a warning. Returns false with a message
// naming the file (or --resolution) when the map does not fit even so: an input failure, or a
// usage failure when --resolution is to blame.
bool chooseResolution(const MapImage &map, std::optional<int> requested, int &resolution,
                      std::vector<std::string> &warnings, RunFailure &failure);
bool chooseResolution(const MapImage &map, std::optional<int> requested, int &resolution,
                      std::vector<std::string> &warnings, std::string &error);

// Resets the stand-in host and lays out one map: VMR 256 cubed, bounding box from 0 to the
// map's extent times the resolution, one map of the chosen type, threshold and degrees of freedom
// with the given values (flat order, i fastest).
void layOutWorkspace(const int dims[3], int resolution, const StatisticChoice &choice, float threshold,
                     const std::vector<float> &values);

}  // namespace runner
