// The runner's hold on a nifticlib image record; only the NIfTI reading and writing code sees it.
#pragma once

#include <nifti1_io.h>

namespace runner {

// Owns one nifti_image (header fields, no voxel data) and frees it with the library's routine.
struct NiftiHeader {
  explicit NiftiHeader(nifti_image *image) : image(image) {}
  ~NiftiHeader() { nifti_image_free(image); }
  NiftiHeader(const NiftiHeader &) = delete;
  NiftiHeader &operator=(const NiftiHeader &) = delete;
  nifti_image *image;
};

}  // namespace runner
