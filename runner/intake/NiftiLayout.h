// Inside the NIfTI intake: a file's header judged on its own, before any voxel is read, and its
// volumes read one at a time. The map, mask and residual readers are built on these; nothing
// outside intake/ includes this header.
#pragma once

#include <nifti1_io.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NiftiIntake.h"

namespace runner {

// What a header that passed says of the file's voxels.
struct ImageLayout {
  std::string path;                   // as the user named it
  std::string headerPath, imagePath;  // the same file, or the two of a .hdr/.img pair
  nifti_1_header raw{};               // as stored, for nifticlib
  nifti_1_header header{};            // in this machine's byte order
  bool swapped = false;
  int dims[3] = {0, 0, 0};
  int volumes = 1;
  int bytesPerVoxel = 0, swapSize = 0;
  int64_t offset = 0;       // where the voxels start in the image file (uncompressed)
  int64_t volumeBytes = 0;  // bytes of one volume
  bool compressed = false;  // the image file is gzip data
  int64_t fileLength = 0;   // the image file's length on disk
};

// Reads and judges the header of `path` (of a .hdr/.img pair, the header's): NIfTI-1 (or
// ANALYZE), a dimension count of 1 to 7, voxel counts, a 3D volume of at least 2 voxels an axis
// that fits the host's frame, no dimensions beyond the fourth. `what` names the image in the
// message about too few dimensions ("the mask", "the analysis"). False with a message naming
// the file (input).
bool judgeHeader(const std::string &path, const char *what, ImageLayout &layout, RunFailure &failure);

// Then the voxels as the header declares them: a number type, a whole vox_offset past the header,
// and (for an uncompressed file) every volume inside the file's length; for a compressed file, no
// more voxel bytes than gzip data of the file's length can hold. False with a message.
bool judgeVoxelData(ImageLayout &layout, RunFailure &failure);

// The header's facts as a map holds them (extent, intent, voxel edges, the affine, warnings of
// what was assumed), with the header record kept for the outputs. False when nifticlib refuses it.
bool takeHeaderFacts(const ImageLayout &layout, MapImage &map, RunFailure &failure);

// A stream of scaled volumes from the image file, one at a time, with no allocation beyond one
// volume whatever the file claims. A stored NaN or infinity reads as 0; a value that the scaling
// (scl_slope, scl_inter) makes non-finite is kept as it is.
class VolumeStream {
 public:
  VolumeStream();
  ~VolumeStream();
  VolumeStream(const VolumeStream &) = delete;
  VolumeStream &operator=(const VolumeStream &) = delete;

  // Opens the image file at volume `first`; false with a message.
  bool open(const ImageLayout &layout, int first, std::string &error);
  // The next volume into `values` (dims voxels); false with a message when the file ends early
  // or cannot be read. A stored NaN or infinity reads as 0, as in a map, unless keepNonFinite:
  // residuals keep them, so that their voxels leave the region and are counted.
  bool next(std::vector<float> &values, std::string &error, bool keepNonFinite = false);

 private:
  struct Reader;
  const ImageLayout *layout_ = nullptr;
  std::unique_ptr<Reader> reader_;
  std::vector<unsigned char> bytes_;
};

}  // namespace runner
