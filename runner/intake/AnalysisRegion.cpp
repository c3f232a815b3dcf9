/*
 * Decides which voxels an analysis covers. With a mask, the two voxel grids are compared in
 * millimetres through their affines; without one, the map's own zeros are used to find a region.
 * Both routes only judge data: no mask is resampled and no map value is changed.
 */
#include "AnalysisRegion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace runner {
namespace {

bool startsWithMskMagic(const std::string &path) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char magic[4] = {0, 0, 0, 0};
  const bool read = std::fread(magic, 1, 4, file) == 4;
  std::fclose(file);
  return read && magic[0] == 'O' && magic[1] == 'M' && magic[2] == 'S' && magic[3] == 'K';
}

}  // namespace

// The gap between two affine transforms is itself affine, so its length peaks at a corner of the
// box and eight points are enough. The bits of `corner` pick the axes: 5 is binary 101, the corner
// (nx-1, 0, nz-1).
double affineDistanceMm(const Affine &a, const Affine &b, const int dims[3]) {
  double largest = 0;
  for (int corner = 0; corner < 8; corner++) {
    const double voxel[3] = {corner & 1 ? dims[0] - 1.0 : 0.0, corner & 2 ? dims[1] - 1.0 : 0.0,
                             corner & 4 ? dims[2] - 1.0 : 0.0};
    double squared = 0;
    for (int r = 0; r < 3; r++) {
      double pa = a[r][3], pb = b[r][3];
      for (int c = 0; c < 3; c++) {
        pa += a[r][c] * voxel[c];
        pb += b[r][c] * voxel[c];
      }
      squared += (pa - pb) * (pa - pb);
    }
    largest = std::max(largest, std::sqrt(squared));
  }
  return largest;
}

bool checkMaskGeometry(const MapImage &map, const std::string &maskPath, std::string &error) {
  if (startsWithMskMagic(maskPath)) return true;
  MapImage mask;
  std::string readError;
  if (!readMap(maskPath, std::nullopt, mask, readError)) return true;  // readMask has judged the file
  return checkMaskGeometry(map, maskPath, std::optional<Affine>(mask.voxelToMm), error);
}

bool checkMaskGeometry(const MapImage &map, const std::string &maskPath, const std::optional<Affine> &maskAffine,
                       std::string &error) {
  if (!maskAffine) return true;
  const double distance = affineDistanceMm(map.voxelToMm, *maskAffine, map.dims);
  if (!(distance > kMaskAffineToleranceMm)) return true;
  char text[96];
  std::snprintf(text, sizeof text, "%.3g mm", distance);
  error = "--mask '" + maskPath + "': its voxels lie up to " + text + " from the map's (another affine in the " +
          "header); resample it to the map, or pass --mask-any-affine to take it voxel for voxel";
  return false;
}

bool automaticRegion(const MapImage &map, std::vector<unsigned char> &region, long &inside) {
  const std::size_t count = map.values.size();
  region.assign(count, 0);
  inside = 0;
  for (std::size_t i = 0; i < count; i++)
    if (std::isfinite(map.values[i]) && map.values[i] != 0.0f) {
      region[i] = 1;
      inside++;
    }
  // A map without a single zero marks nothing, nor does an empty one. For 13824 voxels the least
  // share is 1382.4, so 1383 to 13823 non-zero voxels make a region. `inside` keeps its count even
  // when the answer is false.
  const bool marked = inside < static_cast<long>(count) &&
                      static_cast<double>(inside) >= kRegionLeastFraction * static_cast<double>(count);
  if (!marked) region.clear();
  return marked;
}

}  // namespace runner
