// The anatomical image drawn in grey under the results page's slices: it must lie on the map's
// grid (same extent, and the same scanner position of every voxel within kUnderlayToleranceMm).
#pragma once

#include <string>

#include "NiftiIntake.h"

namespace runner {

constexpr double kUnderlayToleranceMm = 0.01;

// Reads a 3D NIfTI underlay (a 4D file of one volume is taken too) and checks it against the map;
// false with a message starting "--underlay 'FILE': " when it cannot be read or lies on another grid.
bool readUnderlay(const std::string &path, const MapImage &map, MapImage &underlay, std::string &error);

}  // namespace runner
