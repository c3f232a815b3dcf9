/*
 * Reads the underlay through readMap and then holds it to the map's grid in two steps: first equal
 * voxel counts on the three axes, then affines that put the grid's corners in the same places. The
 * order matters, because the corner comparison uses the map's extent for both images. A refusal
 * returns false with the reason in error; by then the underlay may already be filled, so only a
 * true return makes it usable.
 */
#include "Underlay.h"

#include <cmath>
#include <cstdio>

#include "MapClusters.h"

namespace runner {
namespace {

std::string extent(const MapImage &image) {
  char text[160];
  std::snprintf(text, sizeof text, "%d x %d x %d voxels of %g x %g x %g mm", image.dims[0], image.dims[1],
                image.dims[2], image.voxelMm[0], image.voxelMm[1], image.voxelMm[2]);
  return text;
}

// The largest distance in mm between where the two affines put the grid's corners.
double cornerDistance(const Affine &a, const Affine &b, const int dims[3]) {
  // The distance between two affine images of a point is greatest at a corner of the box, so eight
  // corners bound all the voxels. The bits of the index pick the far end of x, y and z: corner 5
  // is far in x and z.
  double largest = 0;
  for (int corner = 0; corner < 8; corner++) {
    const double voxel[3] = {(corner & 1) ? dims[0] - 1.0 : 0.0, (corner & 2) ? dims[1] - 1.0 : 0.0,
                             (corner & 4) ? dims[2] - 1.0 : 0.0};
    double pa[3], pb[3];
    voxelToScanner(a, voxel, pa);
    voxelToScanner(b, voxel, pb);
    const double d = std::sqrt((pa[0] - pb[0]) * (pa[0] - pb[0]) + (pa[1] - pb[1]) * (pa[1] - pb[1]) +
                               (pa[2] - pb[2]) * (pa[2] - pb[2]));
    if (!(d <= largest)) largest = d;  // a NaN counts as far
  }
  return largest;
}

}  // namespace

bool readUnderlay(const std::string &path, const MapImage &map, MapImage &underlay, std::string &error) {
  const std::string named = "--underlay '" + path + "': ";
  std::string readError;
  if (!readMap(path, std::nullopt, underlay, readError)) {
    // --volume chooses the map's volume, not the underlay's.
    error = readError.find("--volume") != std::string::npos
                ? named + "an image of several volumes; give a 3D anatomical image"
                : "--underlay: " + readError;
    return false;
  }
  const bool sameExtent =
      underlay.dims[0] == map.dims[0] && underlay.dims[1] == map.dims[1] && underlay.dims[2] == map.dims[2];
  if (!sameExtent) {
    error = named + "it has " + extent(underlay) + ", the map " + extent(map) +
            "; resample the underlay onto the map's grid";
    return false;
  }
  const double distance = cornerDistance(underlay.voxelToMm, map.voxelToMm, map.dims);
  // Written as a negated comparison so that a NaN distance is refused too.
  if (!(distance <= kUnderlayToleranceMm)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3g", distance);
    error = named + "its voxels lie up to " + text +
            " mm from the map's (the affines differ); resample the "
            "underlay onto the map's grid";
    return false;
  }
  return true;
}

}  // namespace runner
