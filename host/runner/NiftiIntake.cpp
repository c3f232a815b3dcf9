/*
 * Loads statistic maps, masks and 4D series from disk into plain arrays, x fastest, and words a
 * message naming the file when that fails. Maps and NIfTI masks share readImage, which checks the
 * file, then its header, then reads one volume, scales it and fills in the geometry in
 * millimetres. readMask looks at the leading bytes to pick between the .msk layout and NIfTI, and
 * readSeries runs readMap before it loads several volumes. The readers set the NIfTI library's
 * global debug level to 0, directly or through readMap.
 */
#include "NiftiIntake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "NiftiHeader.h"

namespace runner {
namespace {

constexpr int kNifti1HeaderBytes = 348;
constexpr int kNifti2HeaderBytes = 540;
constexpr int kMaxDims = 7;
constexpr double kMetreInMm = 1000.0;
constexpr double kMicronInMm = 0.001;
const char kMaskMagic[4] = {'O', 'M', 'S', 'K'};

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// Reverses the four bytes: 540 is 0x0000021C and becomes 0x1C020000, which is how a header length
// of the other byte order reads here.
int32_t byteSwapped(int32_t value) {
  uint32_t u = static_cast<uint32_t>(value);
  u = (u >> 24) | ((u >> 8) & 0xff00u) | ((u << 8) & 0xff0000u) | (u << 24);
  return static_cast<int32_t>(u);
}

// The first four bytes of a (possibly compressed) file as a header length, or 0.
int32_t leadingHeaderSize(const std::string &path) {
  znzFile file = znzopen(path.c_str(), "rb", hasGzipSuffix(path) ? 1 : 0);
  if (znz_isnull(file)) return 0;
  int32_t size = 0;
  std::size_t got = znzread(&size, 1, sizeof size, file);
  znzclose(file);
  return got == sizeof size ? size : 0;
}

bool isNifti2(const std::string &path) {
  int32_t size = leadingHeaderSize(path);
  return size == kNifti2HeaderBytes || byteSwapped(size) == kNifti2HeaderBytes;
}

// A file that exists, is a regular file and can be read; otherwise a message saying why not.
bool checkReadableFile(const std::string &path, std::string &error) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    error = quoted(path) + ": no such file";
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    error = quoted(path) + ": a folder, not a map file";
    return false;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    error = quoted(path) + ": cannot be read (permission denied)";
    return false;
  }
  return true;
}

// Gate for voxelAt: both switches must list the same types, because voxelAt returns 0.0 for a type
// it lacks and the image would silently read as zeros. Complex and RGB types fall to the default.
bool isNumberType(int datatype) {
  switch (datatype) {
    case DT_UINT8: case DT_INT8: case DT_INT16: case DT_UINT16: case DT_INT32: case DT_UINT32:
    case DT_INT64: case DT_UINT64: case DT_FLOAT32: case DT_FLOAT64:
      return true;
    default:
      return false;
  }
}

// memcpy reads the value without needing an aligned buffer. A 64-bit integer beyond 2^53 may be
// rounded by the conversion to double.
template <typename T>
double rawAt(const void *data, std::size_t i) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char *>(data) + i * sizeof(T), sizeof(T));
  return static_cast<double>(value);
}

double voxelAt(const void *data, int datatype, std::size_t i) {
  switch (datatype) {
    case DT_UINT8: return rawAt<uint8_t>(data, i);
    case DT_INT8: return rawAt<int8_t>(data, i);
    case DT_INT16: return rawAt<int16_t>(data, i);
    case DT_UINT16: return rawAt<uint16_t>(data, i);
    case DT_INT32: return rawAt<int32_t>(data, i);
    case DT_UINT32: return rawAt<uint32_t>(data, i);
    case DT_INT64: return rawAt<int64_t>(data, i);
    case DT_UINT64: return rawAt<uint64_t>(data, i);
    case DT_FLOAT32: return rawAt<float>(data, i);
    case DT_FLOAT64: return rawAt<double>(data, i);
    default: return 0.0;
  }
}

// The factor goes onto voxel edges and affine alike, so that both end up in millimetres: an edge
// of 2000 microns gives 2.
double unitsToMm(int xyzUnits) {
  switch (xyzUnits) {
    case NIFTI_UNITS_METER: return kMetreInMm;
    case NIFTI_UNITS_MICRON: return kMicronInMm;
    default: return 1.0;  // mm, or not given: the field's usual unit
  }
}

// Reads one volume of a NIfTI-1 (or ANALYZE) image; `what` names it in messages ("map", "mask").
// A fault of the file is the input's; a volume the file does not have is the option's.
bool readImage(const std::string &path, std::optional<int> volume, bool isMask, MapImage &map, RunFailure &failure) {
  // Each failure below counts as an input fault unless the status is changed, which only the
  // --volume check does. error is an alias, so writing to it fills failure.message.
  failure = RunFailure::input("");
  std::string &error = failure.message;
  if (!checkReadableFile(path, error)) return false;
  if (is_nifti_file(path.c_str()) < 0) {
    if (isNifti2(path))
      error = quoted(path) + ": a NIfTI-2 file; convert it to NIfTI-1 (e.g. with nifti_tool or nibabel)";
    else
      error = quoted(path) + ": not a NIfTI file";
    return false;
  }
  // The 0 loads the header alone, so the checks below run before the voxel data is read.
  nifti_image *image = nifti_image_read(path.c_str(), 0);
  if (image == nullptr) {
    error = quoted(path) + ": the NIfTI header cannot be read";
    return false;
  }
  auto header = std::make_shared<NiftiHeader>(image);

  const int ndim = image->dim[0];
  if (ndim < 3 || image->nx < 2 || image->ny < 2 || image->nz < 2) {
    char shape[96];
    std::snprintf(shape, sizeof shape, "%d x %d x %d", image->nx, ndim >= 2 ? image->ny : 1, ndim >= 3 ? image->nz : 1);
    error = quoted(path) + ": a " + (ndim < 3 ? std::to_string(ndim < 1 ? 1 : ndim) + "-dimensional" : "flat") +
            " image (" + shape + " voxels); " + (isMask ? "the mask" : "the analysis") +
            " needs a 3D volume with at least 2 voxels on each axis";
    return false;
  }
  // Trailing axes of length 1 are accepted: 64 x 64 x 30 x 1 x 1 passes, while a fifth axis of
  // length 3 is refused.
  for (int d = 5; d <= kMaxDims && d <= ndim; d++) {
    if (image->dim[d] > 1) {
      error = quoted(path) + ": an image of " + std::to_string(ndim) +
              " dimensions; only 3D files and 4D files of volumes are read";
      return false;
    }
  }
  // A 4D file with one volume is treated like a 3D one: it needs no --volume, and --volume 0 is
  // valid for both.
  const int volumes = ndim >= 4 && image->dim[4] > 1 ? image->dim[4] : 1;
  int chosen = 0;
  if (isMask) {
    if (volumes > 1) {
      error = quoted(path) + ": a 4D mask of " + std::to_string(volumes) + " volumes; a mask has a single volume";
      return false;
    }
  } else if (volume) {
    if (*volume >= volumes) {
      failure.status = kExitUsage;
      error = "--volume " + std::to_string(*volume) + ": " + quoted(path) + " has " +
              (volumes == 1 ? std::string("a single volume (0)")
                            : std::to_string(volumes) + " volumes (0 to " + std::to_string(volumes - 1) + ")");
      return false;
    }
    chosen = *volume;
  } else if (volumes > 1) {
    error = quoted(path) + ": a 4D file of " + std::to_string(volumes) + " volumes; choose one with --volume N (0 to " +
            std::to_string(volumes - 1) + ")";
    return false;
  }
  if (!isNumberType(image->datatype)) {
    error = quoted(path) + ": voxel type " + nifti_datatype_string(image->datatype) +
            " is not a single number per voxel";
    return false;
  }

  // One volume, whatever the file holds beyond it.
  int which[8] = {0, -1, -1, -1, -1, -1, -1, -1};
  // In which, -1 keeps an axis whole and an index picks one position, so volume 3 sets entry 4 to
  // 3. Axes 5 to 7 can stay at -1, since the check above leaves them no longer than 1.
  if (ndim >= 4) which[4] = chosen;
  void *data = nullptr;
  int bytes = nifti_read_collapsed_image(image, which, &data);
  const std::size_t count = static_cast<std::size_t>(image->nx) * image->ny * image->nz;
  if (bytes < 0 || data == nullptr || static_cast<std::size_t>(bytes) < count * image->nbyper) {
    std::free(data);
    error = quoted(path) + ": the voxel data cannot be read (the file is shorter than its header says)";
    return false;
  }

  double slope = image->scl_slope, inter = image->scl_inter;
  // In NIfTI a slope of 0 means the values are stored unscaled, so the offset is dropped with it.
  // Otherwise a stored 100 with slope 0.5 and offset -10 becomes 40.
  if (slope == 0.0 || !std::isfinite(slope)) {
    slope = 1.0;
    inter = 0.0;
  }
  if (!std::isfinite(inter)) inter = 0.0;
  map.values.assign(count, 0.0f);
  map.nonFiniteCount = 0;
  for (std::size_t i = 0; i < count; i++) {
    float v = static_cast<float>(voxelAt(data, image->datatype, i) * slope + inter);
    // Tested after scaling and narrowing, so a result too large for float counts too. Such voxels
    // keep the 0 from assign and are only counted.
    if (std::isfinite(v)) {
      map.values[i] = v;
    } else {
      map.nonFiniteCount++;
    }
  }
  std::free(data);

  map.path = path;
  map.dims[0] = image->nx;
  map.dims[1] = image->ny;
  map.dims[2] = image->nz;
  map.volume = chosen;
  map.volumeCount = volumes;
  map.intentCode = image->intent_code;
  map.intentP1 = image->intent_p1;
  map.intentP2 = image->intent_p2;
  // The voxels may sit in a separate file from the header, so that file's name is tested as well.
  map.compressed = hasGzipSuffix(path) || hasGzipSuffix(image->iname ? image->iname : "");

  const double toMm = unitsToMm(image->xyz_units);
  bool edgesSet = true;
  for (int a = 0; a < 3; a++) {
    double edge = std::fabs(static_cast<double>(image->pixdim[a + 1])) * toMm;
    // Written as !(edge > 0.0) so that NaN fails too. Only the axis concerned becomes 1 mm; the
    // others keep their size.
    if (!(edge > 0.0) || !std::isfinite(edge)) {
      edge = 1.0;
      edgesSet = false;
    }
    map.voxelMm[a] = edge;
  }
  if (!edgesSet) map.warnings.push_back(quoted(path) + ": voxel edges (pixdim) not set; taken as 1 mm");

  // The sform wins over the qform. With neither, a diagonal of the voxel edges is used, so edges
  // of 2, 2 and 3 mm put voxel (1, 1, 1) at (2, 2, 3). The unit factor skips the last row, which
  // holds no lengths.
  const mat44 *affine = image->sform_code > 0 ? &image->sto_xyz : image->qform_code > 0 ? &image->qto_xyz : nullptr;
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) {
      if (affine != nullptr)
        map.voxelToMm[r][c] = static_cast<double>(affine->m[r][c]) * (r < 3 ? toMm : 1.0);
      else
        map.voxelToMm[r][c] = (r == c) ? (r < 3 ? map.voxelMm[r] : 1.0) : 0.0;
    }
  map.header = header;
  return true;
}

// The layout is 4 magic bytes, three int32 dims in the machine's byte order, then one byte per
// voxel, so a 2 x 2 x 2 mask takes 24 bytes. mask is written only once the checks have passed.
bool readMskFile(const std::string &path, const int dims[3], std::vector<unsigned char> &mask, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  char magic[4];
  int32_t fileDims[3];
  if (!in.read(magic, 4) || std::memcmp(magic, kMaskMagic, 4) != 0 ||
      !in.read(reinterpret_cast<char *>(fileDims), sizeof fileDims)) {
    error = quoted(path) + ": not a mask file";
    return false;
  }
  // Checked before the buffer is made, so its size comes from the map's dims and not from numbers
  // in the file.
  if (fileDims[0] != dims[0] || fileDims[1] != dims[1] || fileDims[2] != dims[2]) {
    char text[160];
    std::snprintf(text, sizeof text, ": a mask of %d x %d x %d voxels for a map of %d x %d x %d", fileDims[0],
                  fileDims[1], fileDims[2], dims[0], dims[1], dims[2]);
    error = quoted(path) + text;
    return false;
  }
  const std::size_t count = static_cast<std::size_t>(dims[0]) * dims[1] * dims[2];
  std::vector<unsigned char> bytes(count);
  // The length is tested both ways: the read fails on a short file, and peek must then find the
  // end, so extra bytes are refused.
  if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(count)) ||
      in.peek() != std::char_traits<char>::eof()) {
    error = quoted(path) + ": the mask file's length does not match its dimensions";
    return false;
  }
  mask.assign(count, 0);
  for (std::size_t i = 0; i < count; i++) mask[i] = bytes[i] != 0 ? 1 : 0;
  return true;
}

bool startsWithMaskMagic(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4];
  return in.read(magic, 4) && std::memcmp(magic, kMaskMagic, 4) == 0;
}

}  // namespace

bool hasGzipSuffix(const std::string &path) {
  return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

bool readMap(const std::string &path, std::optional<int> volume, MapImage &map, RunFailure &failure) {
  nifti_set_debug_level(0);  // the runner words its own messages
  return readImage(path, volume, false, map, failure);
}

// For callers that need only the text: the status in failure is dropped, and error is left
// untouched on success.
bool readMap(const std::string &path, std::optional<int> volume, MapImage &map, std::string &error) {
  RunFailure failure;
  if (readMap(path, volume, map, failure)) return true;
  error = failure.message;
  return false;
}

// Gives a mask of 0 and 1 with one entry per voxel, and fails if none is 1. A NIfTI mask counts
// non-zero values as inside, negative ones too; NaN and infinity were turned to 0 by readImage and
// fall outside.
bool readMask(const std::string &path, const int dims[3], std::vector<unsigned char> &mask, std::string &error) {
  nifti_set_debug_level(0);
  if (!checkReadableFile(path, error)) return false;
  if (startsWithMaskMagic(path)) {
    if (!readMskFile(path, dims, mask, error)) return false;
  } else {
    MapImage image;
    RunFailure failure;
    if (!readImage(path, std::nullopt, true, image, failure)) {
      error = failure.message;
      // Compares with readImage's exact wording; changing that message there but not here would
      // lose this replacement.
      if (error == quoted(path) + ": not a NIfTI file") error = quoted(path) + ": neither a NIfTI file nor a .msk mask";
      return false;
    }
    if (image.dims[0] != dims[0] || image.dims[1] != dims[1] || image.dims[2] != dims[2]) {
      char text[160];
      std::snprintf(text, sizeof text, ": a mask of %d x %d x %d voxels for a map of %d x %d x %d", image.dims[0],
                    image.dims[1], image.dims[2], dims[0], dims[1], dims[2]);
      error = quoted(path) + text;
      return false;
    }
    mask.assign(image.values.size(), 0);
    for (std::size_t i = 0; i < image.values.size(); i++) mask[i] = image.values[i] != 0.0f ? 1 : 0;
  }
  std::size_t inside = 0;
  for (unsigned char b : mask) inside += b;
  if (inside == 0) {
    error = quoted(path) + ": the mask holds no voxel";
    return false;
  }
  return true;
}

// Fills series volume by volume: voxel i of volume t is at t * count + i, so with 1000 voxels per
// volume, voxel 5 of volume 2 is at 2005.
bool readSeries(const std::string &path, const int dims[3], std::vector<float> &series, int &volumes,
                std::string &error) {
  MapImage first;  // the header's checks, and the extent
  // Volume 0 is named because readMap refuses a file of several volumes without a choice.
  if (!readMap(path, 0, first, error)) return false;
  if (first.dims[0] != dims[0] || first.dims[1] != dims[1] || first.dims[2] != dims[2]) {
    char text[160];
    std::snprintf(text, sizeof text, ": a series of %d x %d x %d voxels for a map of %d x %d x %d", first.dims[0],
                  first.dims[1], first.dims[2], dims[0], dims[1], dims[2]);
    error = quoted(path) + text;
    return false;
  }
  volumes = first.volumeCount;
  const std::size_t count = first.values.size();
  if (volumes == 1) {
    series = std::move(first.values);
    return true;
  }
  nifti_image *image = nifti_image_read(path.c_str(), 1);
  if (image == nullptr || image->data == nullptr ||
      static_cast<std::size_t>(image->nvox) < count * static_cast<std::size_t>(volumes)) {
    if (image != nullptr) nifti_image_free(image);
    error = quoted(path) + ": the voxel data cannot be read (the file is shorter than its header says)";
    return false;
  }
  // The scaling rule must stay the same as in readImage, or a volume would get other values here
  // than through readMap.
  double slope = image->scl_slope, inter = image->scl_inter;
  if (slope == 0.0 || !std::isfinite(slope)) {
    slope = 1.0;
    inter = 0.0;
  }
  if (!std::isfinite(inter)) inter = 0.0;
  series.assign(count * static_cast<std::size_t>(volumes), 0.0f);
  for (std::size_t i = 0; i < series.size(); i++)
    series[i] = static_cast<float>(voxelAt(image->data, image->datatype, i) * slope + inter);
  nifti_image_free(image);
  return true;
}

}  // namespace runner
