// Reading statistical maps and masks from NIfTI-1 files (.nii, .nii.gz, and .hdr/.img pairs).
// Voxels are returned as floats in NIfTI's order, i fastest, then j, then k: the host's flat order.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RunFailure.h"

namespace runner {

struct NiftiHeader;  // the file's header as nifticlib holds it (NiftiHeader.h)

using Affine = std::array<std::array<double, 4>, 4>;  // voxel (i, j, k, 1) to scanner mm

struct MapImage {
  std::string path;               // as the user named it
  int dims[3] = {0, 0, 0};        // voxels on i, j, k
  std::vector<float> values;      // dims[0] * dims[1] * dims[2] values, i fastest; scaled, finite
  double voxelMm[3] = {1, 1, 1};  // voxel edges in mm (absolute pixdim in mm)
  Affine voxelToMm{};             // sform when set, else qform, else the voxel edges
  int intentCode = 0;
  float intentP1 = 0, intentP2 = 0;
  bool compressed = false;                    // the file was gzip-compressed
  int volume = 0;                             // the volume taken from a 4D file
  int volumeCount = 1;                        // volumes in the file
  long nonFiniteCount = 0;                    // voxels that scaling made NaN or infinite, set to 0
  std::vector<std::string> warnings;          // what was assumed or changed while reading
  std::shared_ptr<const NiftiHeader> header;  // the file's header (no data): geometry for outputs
};

// Reads one 3D map. A 4D file needs `volume` (from 0) unless it holds a single volume. The
// values are taken from any integer or real voxel type, scaled by scl_slope and scl_inter when
// the slope is non-zero. A voxel that is not a finite number becomes 0: nifticlib zeroes stored
// NaN and infinities as it reads them, and the runner zeroes (and counts in nonFiniteCount) those
// the scaling makes. Returns false with a message naming the file (and the option, where
// one is to blame) on a missing or unreadable file, a file that is not NIfTI-1, fewer than three
// dimensions or fewer than two voxels on an axis, extra dimensions, a missing or wrong volume,
// or a voxel type that is not a number. A volume the file does not have blames --volume (usage);
// every other fault, the file (input).
bool readMap(const std::string &path, std::optional<int> volume, MapImage &map, RunFailure &failure);
bool readMap(const std::string &path, std::optional<int> volume, MapImage &map, std::string &error);

// Reads a mask for a map of the given extent: a NIfTI file (a voxel is inside when it is a
// non-zero number) or the stand-in host's ".msk" format (recognised by its magic; a non-zero
// byte is inside). Writes one byte per voxel, 0 or 1, in flat order. Returns false with a
// message naming the file on an unreadable file, another format, another extent, a 4D mask of
// more than one volume, or a mask without any voxel inside.
bool readMask(const std::string &path, const int dims[3], std::vector<unsigned char> &mask, std::string &error);
// The same, keeping a NIfTI mask's voxel-to-scanner affine in *affine (left empty for a .msk
// file, which has none), so that its geometry is judged without decoding the file again.
bool readMask(const std::string &path, const int dims[3], std::vector<unsigned char> &mask, std::string &error,
              std::optional<Affine> *affine);

// True when the file name ends in ".gz".
bool hasGzipSuffix(const std::string &path);

}  // namespace runner
