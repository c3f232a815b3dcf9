/*
 * Builds a single-file NIfTI-1 image in memory and compresses it. niftiGzip picks the voxel type
 * from the vector that is filled, checks sizes before it writes the header, then joins header,
 * extension bytes and voxels for gzip. Failure at any step comes back as an empty string.
 */
#include "ViewerVolumes.h"

#include <nifti1.h>
#include <zlib.h>

#include <cstring>

namespace runner {
namespace {

constexpr int kGzipWindow = 15 + 16;  // deflate's largest window, with a gzip header and trailer

std::string gzip(const std::string &bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Room for the worst case, so that one deflate call with Z_FINISH can take all the input and end
  // the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return status == Z_STREAM_END ? out : std::string();
}

}  // namespace

std::string niftiGzip(const ViewerVolume &v) {
  const std::size_t count = static_cast<std::size_t>(v.dims[0]) * v.dims[1] * v.dims[2];
  nifti_1_header h;
  std::memset(&h, 0, sizeof h);
  const void *voxels = nullptr;
  std::size_t voxelBytes = 0;
  // Floats take precedence over shorts, and shorts over bytes; with all three empty the bytes
  // branch rejects any non-empty grid.
  if (!v.floats.empty()) {
    h.datatype = DT_FLOAT32, h.bitpix = 32, voxels = v.floats.data(), voxelBytes = 4;
    if (v.floats.size() != count) return {};
  } else if (!v.shorts.empty()) {
    h.datatype = DT_UINT16, h.bitpix = 16, voxels = v.shorts.data(), voxelBytes = 2;
    if (v.shorts.size() != count) return {};
  } else {
    h.datatype = DT_UINT8, h.bitpix = 8, voxels = v.bytes.data(), voxelBytes = 1;
    if (v.bytes.size() != count) return {};
  }
  // Dividing the limit avoids overflow in the product: floats may have 536870911 voxels. It also
  // keeps the file size within zlib's 32-bit avail_in.
  if (count == 0 || count > 0x7fffffff / voxelBytes) return {};
  for (int a = 0; a < 3; a++)
    if (v.dims[a] > 32767) return {};  // dim[] holds shorts
  h.sizeof_hdr = 348;
  h.dim[0] = 3;
  for (int a = 0; a < 3; a++) {
    h.dim[a + 1] = static_cast<short>(v.dims[a]);
    h.pixdim[a + 1] = static_cast<float>(v.voxelMm[a]);
  }
  for (int a = 4; a < 8; a++) h.dim[a] = 1;
  h.pixdim[0] = 1;
  // The 348-byte header plus the 4 extension bytes appended below; the two must change together.
  h.vox_offset = 352;
  h.scl_slope = 1;
  h.xyzt_units = NIFTI_UNITS_MM;
  h.intent_code = static_cast<short>(v.intentCode);
  h.sform_code = NIFTI_XFORM_SCANNER_ANAT;
  float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) rows[r][c] = static_cast<float>(v.voxelToMm[r][c]);
  std::memcpy(h.magic, "n+1\0", 4);
  std::string file(reinterpret_cast<const char *>(&h), sizeof h);
  file.append(4, '\0');
  file.append(static_cast<const char *>(voxels), count * voxelBytes);
  return gzip(file);
}

}  // namespace runner
