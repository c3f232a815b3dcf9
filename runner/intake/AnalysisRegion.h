// Where the analysis looks: a mask checked against the map's geometry, or, with no mask, the
// region a map marks itself by being exactly 0 (or not a number) outside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NiftiIntake.h"

namespace runner {

// Masks whose voxel grid lies farther than this from the map's, at any corner of the box, are
// taken for another space.
constexpr double kMaskAffineToleranceMm = 0.01;

// A map is taken as marking its region when some voxels are 0 and the others fill at least this
// fraction of the box; fewer non-zero voxels read as a map thresholded already, not a region.
constexpr double kRegionLeastFraction = 0.10;

// The largest distance in mm between where the two affines put the eight corners of a box of
// `dims` voxels.
double affineDistanceMm(const Affine &a, const Affine &b, const int dims[3]);

// For a NIfTI mask: false with a message naming --mask (and --mask-any-affine) when its affine
// differs from the map's by more than kMaskAffineToleranceMm. A stand-in host .msk file carries
// no geometry and passes.
bool checkMaskGeometry(const MapImage &map, const std::string &maskPath, std::string &error);
// The same judgement from the affine readMask kept (none for a .msk file: always true).
bool checkMaskGeometry(const MapImage &map, const std::string &maskPath, const std::optional<Affine> &maskAffine,
                       std::string &error);

// The map's own region: one byte per voxel, 1 where the value is finite and not 0. True when the
// map marks a region by kRegionLeastFraction; `inside` receives the region's voxel count.
bool automaticRegion(const MapImage &map, std::vector<unsigned char> &region, long &inside);

}  // namespace runner
