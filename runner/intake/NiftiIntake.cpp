/*
 * Reads NIfTI-1 and ANALYZE images, and masks, into plain float or byte arrays. An ImageLayout
 * passes through fixed stages: judgeHeader fills in shape and file names, judgeVoxelData adds
 * voxel type, offset and byte counts, and VolumeStream then uses these to fetch volumes one after
 * another. takeHeaderFacts hands the raw header to nifticlib and works out voxel edges and the
 * affine in millimetres. readImage runs these stages for both maps and NIfTI masks, while .msk
 * files have a small reader of their own.
 */
#include "NiftiIntake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "HostLayout.h"
#include "NiftiHeader.h"
#include "NiftiLayout.h"

namespace runner {
namespace {

// A header begins with its own size as a 32-bit number; that number tells NIfTI-1 from NIfTI-2 and
// shows the byte order.
constexpr int kNifti1HeaderBytes = 348;
constexpr int kNifti2HeaderBytes = 540;
constexpr int kMaxDims = 7;
constexpr double kMetreInMm = 1000.0;
constexpr double kMicronInMm = 0.001;
constexpr double kLargestOffset = 4611686018427387904.0;  // 2^62: far beyond any file, safe in 64 bits
constexpr double kLargestEdgeMm = 10000.0;                // a voxel edge beyond 10 m is a header fault, not a voxel
constexpr double kLargestDeflateRatio = 1100.0;           // above deflate's most, about 1032 bytes of 1
const char kMaskMagic[4] = {'O', 'M', 'S', 'K'};

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// Works on unsigned bits, where the shifts are well defined for every value. A size of 348
// (0x0000015C) written in the other byte order reads as 0x5C010000, and this turns it back.
int32_t byteSwapped(int32_t value) {
  uint32_t u = static_cast<uint32_t>(value);
  u = (u >> 24) | ((u >> 8) & 0xff00u) | ((u << 8) & 0xff0000u) | (u << 24);
  return static_cast<int32_t>(u);
}

// Folders would fall under "a special file" here, so callers test for them first and use their own
// wording.
std::string notRegularText(mode_t mode) {
  const char *kind = S_ISFIFO(mode)                   ? "a FIFO"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                                                      : "a special file";
  return std::string(kind) + ", not a regular file; give a map file";
}

// A file that exists, is a regular file and can be read; otherwise a message saying why not.
bool checkReadableFile(const std::string &path, std::string &error) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    error = quoted(path) + ": no such file";
    return false;
  }
  // stat follows links, so a link to a map is judged by its target. Folders come before the
  // general test to get a clearer message.
  if (S_ISDIR(info.st_mode)) {
    error = quoted(path) + ": a folder, not a map file";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = quoted(path) + ": " + notRegularText(info.st_mode);
    return false;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    error = quoted(path) + ": cannot be read (permission denied)";
    return false;
  }
  return true;
}

// Types with several numbers per voxel, such as complex or RGB, are refused. The list must match
// the cases of voxelAt: a type accepted here but absent there would read as 0 throughout.
bool isNumberType(int datatype) {
  switch (datatype) {
    case DT_UINT8:
    case DT_INT8:
    case DT_INT16:
    case DT_UINT16:
    case DT_INT32:
    case DT_UINT32:
    case DT_INT64:
    case DT_UINT64:
    case DT_FLOAT32:
    case DT_FLOAT64: return true;
    default: return false;
  }
}

template <typename T>
double rawAt(const void *data, std::size_t i) {
  // memcpy lets the value be taken from a plain byte buffer whatever its alignment or type. 64-bit
  // integers beyond 2^53 are rounded by the conversion to double.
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

double unitsToMm(int xyzUnits) {
  switch (xyzUnits) {
    case NIFTI_UNITS_METER: return kMetreInMm;
    case NIFTI_UNITS_MICRON: return kMicronInMm;
    default: return 1.0;  // mm, or not given: the field's usual unit
  }
}

// Opens a file for reading only when it is a regular file: a FIFO, device or socket would block
// or never end. O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer.
int openRegularFile(const std::string &path, std::string &error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = quoted(path) +
            (errno == ENOENT ? ": no such file" : ": cannot be read (" + std::string(std::strerror(errno)) + ")");
    return -1;
  }
  struct stat info;
  // The open descriptor is examined, not the path, so the file judged is the very one that will be
  // read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = quoted(path) + ": " + (S_ISDIR(info.st_mode) ? "a folder, not a map file" : notRegularText(info.st_mode));
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was needed for the open only; the descriptor goes back to ordinary blocking reads.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// A gzip stream over a regular file; gzread passes an uncompressed file through unchanged.
class GzipReader {
 public:
  bool open(const std::string &path, std::string &error) {
    int fd = openRegularFile(path, error);
    if (fd < 0) return false;
    struct stat info;
    length_ = ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    unsigned char magic[2] = {0, 0};
    // pread leaves the file position at 0, so the gzip stream opened next still starts at the
    // first byte. Compression is told by the two magic bytes, not by the file's name.
    compressed_ = ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    // Once gzdopen succeeds the stream owns the descriptor and gzclose closes it; when it fails
    // the descriptor is still ours to close.
    file_ = gzdopen(fd, "rb");
    if (file_ == nullptr) {
      ::close(fd);
      error = quoted(path) + ": cannot be read";
      return false;
    }
    // zlib accepts a new buffer size only before the first read.
    gzbuffer(file_, 1 << 16);
    return true;
  }
  ~GzipReader() {
    if (file_ != nullptr) gzclose(file_);
  }
  // Reads up to `bytes` bytes in pieces, appending; the buffer grows only as data arrives.
  int64_t read(std::vector<unsigned char> &into, int64_t bytes) {
    // With pieces of 1 MiB, a header that claims far more than the file holds costs at most one
    // piece of unused memory. A request for 2.5 MiB is read as 1, 1 and 0.5.
    constexpr int64_t kPiece = 1 << 20;
    int64_t got = 0;
    while (got < bytes) {
      const int64_t want = std::min(kPiece, bytes - got);
      const std::size_t at = into.size();
      into.resize(at + static_cast<std::size_t>(want));
      int n = gzread(file_, into.data() + at, static_cast<unsigned>(want));
      // Both the end of the data (0) and a read error (-1) stop the loop. The caller learns of
      // either by comparing the returned count with the one it asked for.
      if (n <= 0) {
        into.resize(at);
        break;
      }
      into.resize(at + static_cast<std::size_t>(n));
      got += n;
    }
    return got;
  }
  // Moves forward to `offset`; a compressed stream is decompressed up to there and no further.
  bool skipTo(int64_t offset) { return gzseek(file_, static_cast<z_off_t>(offset), SEEK_SET) == offset; }
  bool compressed() const { return compressed_; }
  int64_t length() const { return length_; }

 private:
  gzFile file_ = nullptr;
  bool compressed_ = false;
  int64_t length_ = 0;
};

bool endsWith(const std::string &text, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The partner of one file of a .hdr/.img pair ("" when the name is not one of a pair).
std::string pairedName(const std::string &path, const char *from, const char *to) {
  // The plain suffix is tried first; "a.img.gz" does not end in ".img" and so matches on the
  // second round.
  for (const char *gz : {"", ".gz"}) {
    const std::string suffix = std::string(from) + gz;
    if (!endsWith(path, suffix.c_str())) continue;
    const std::string stem = path.substr(0, path.size() - suffix.size());
    // A partner with the same compression is preferred, then the other kind: for "a.img.gz" the
    // names tried are "a.hdr.gz" and "a.hdr".
    for (const char *partnerGz : {gz, *gz ? "" : ".gz"}) {
      std::string candidate = stem + to + partnerGz;
      if (::access(candidate.c_str(), F_OK) == 0) return candidate;
    }
    // Neither partner exists. The likelier name is still returned, so that the caller's file check
    // can name what is missing.
    return stem + to + gz;
  }
  return "";
}

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Single-byte voxels have no byte order, and any size other than 2, 4 or 8 leaves the buffer as it
// is.
void swapVoxels(std::vector<unsigned char> &bytes, int size) {
  if (size == 2)
    nifti_swap_2bytes(bytes.size() / 2, bytes.data());
  else if (size == 4)
    nifti_swap_4bytes(bytes.size() / 4, bytes.data());
  else if (size == 8)
    nifti_swap_8bytes(bytes.size() / 8, bytes.data());
}

bool allFinite(const mat44 &m) {
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      if (!std::isfinite(m.m[r][c])) return false;
  return true;
}

}  // namespace

bool judgeHeader(const std::string &path, const char *what, ImageLayout &layout, RunFailure &failure) {
  // Every fault found below is the input's, so the kind is set once and each return only fills in
  // the text through `error`. On success the message stays empty.
  failure = RunFailure::input("");
  std::string &error = failure.message;
  layout = ImageLayout{};
  layout.path = path;
  if (!checkReadableFile(path, error)) return false;
  std::string headerPath = path, imagePath = path;
  // Given the voxel file of a pair, the header is looked for in its partner. Messages about the
  // header's contents still name the file the user gave.
  if (endsWith(path, ".img") || endsWith(path, ".img.gz")) {
    headerPath = pairedName(path, ".img", ".hdr");
    if (!checkReadableFile(headerPath, error)) return false;
  }

  nifti_1_header raw;
  {
    GzipReader reader;
    if (!reader.open(headerPath, error)) return false;
    std::vector<unsigned char> bytes;
    if (reader.read(bytes, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
      // A file shorter than a header may hold fewer than four bytes, even none. Padding with zeros
      // lets the size field be read all the same; an empty file gives 0 and is called not a NIfTI
      // file.
      bytes.resize(4, 0);
      int32_t size;
      std::memcpy(&size, bytes.data(), sizeof size);
      error = quoted(path) + (size == kNifti2HeaderBytes || byteSwapped(size) == kNifti2HeaderBytes
                                  ? ": a NIfTI-2 file; convert it to NIfTI-1 (e.g. with nifti_tool or nibabel)"
                                  : ": not a NIfTI file");
      return false;
    }
    std::memcpy(&raw, bytes.data(), sizeof raw);
  }
  if (raw.sizeof_hdr != kNifti1HeaderBytes && byteSwapped(raw.sizeof_hdr) != kNifti1HeaderBytes) {
    error = quoted(path) + (raw.sizeof_hdr == kNifti2HeaderBytes || byteSwapped(raw.sizeof_hdr) == kNifti2HeaderBytes
                                ? ": a NIfTI-2 file; convert it to NIfTI-1 (e.g. with nifti_tool or nibabel)"
                                : ": not a NIfTI file");
    return false;
  }
  const bool swapped = raw.sizeof_hdr != kNifti1HeaderBytes;
  // Four bytes are compared, so the zero that ends the magic string must be there as well.
  const bool singleFile = std::memcmp(raw.magic, "n+1", 4) == 0;
  const bool pairMagic = std::memcmp(raw.magic, "ni1", 4) == 0;
  nifti_1_header h = raw;  // in this machine's byte order
  // The second argument chooses the field layout to swap: NIfTI when either magic is present,
  // otherwise the older ANALYZE one. Only the copy is swapped; `raw` keeps the file's order.
  if (swapped) swap_nifti_header(&h, singleFile || pairMagic ? 1 : 0);
  if (!singleFile) {
    // When the header was found through an .img name, that name is already the voxel file.
    // Otherwise the path must end in .hdr or .hdr.gz; any other name gives an empty partner and is
    // refused.
    imagePath = headerPath == path ? pairedName(path, ".hdr", ".img") : path;
    if (imagePath.empty()) {
      error = quoted(path) + ": not a NIfTI file";
      return false;
    }
    if (!checkReadableFile(imagePath, error)) return false;
  }

  const int ndim = h.dim[0];
  if (ndim < 1 || ndim > kMaxDims) {
    error = quoted(path) + ": the header's dim[0] (" + std::to_string(ndim) + ") is not a dimension count of 1 to 7";
    return false;
  }
  // Only the dimensions that dim[0] counts are judged. Entries beyond it may hold anything, and
  // below they are taken as 1 instead of being read.
  for (int d = 1; d <= ndim; d++) {
    if (h.dim[d] < 1) {
      error = quoted(path) + ": the header's dim[" + std::to_string(d) + "] (" + std::to_string(h.dim[d]) +
              ") is not a voxel count";
      return false;
    }
  }
  const int nx = h.dim[1], ny = ndim >= 2 ? h.dim[2] : 1, nz = ndim >= 3 ? h.dim[3] : 1;
  if (ndim < 3 || nx < 2 || ny < 2 || nz < 2) {
    char shape[96];
    std::snprintf(shape, sizeof shape, "%d x %d x %d", nx, ny, nz);
    error = quoted(path) + ": a " + (ndim < 3 ? std::to_string(ndim) + "-dimensional" : "flat") + " image (" + shape +
            " voxels); " + what + " needs a 3D volume with at least 2 voxels on each axis";
    return false;
  }
  // Higher dimensions are accepted as long as they have length 1: 64 x 64 x 30 x 1 x 1 passes as a
  // 3D image.
  for (int d = 5; d <= ndim; d++) {
    if (h.dim[d] > 1) {
      error = quoted(path) + ": an image of " + std::to_string(ndim) +
              " dimensions; only 3D files and 4D files of volumes are read";
      return false;
    }
  }
  const int extent[3] = {nx, ny, nz};
  for (int a = 0; a < 3; a++) {
    if (extent[a] > kVmrEdge) {
      char text[200];
      std::snprintf(text, sizeof text, ": %d voxels on the %c axis do not fit in the host's frame of %d voxels",
                    extent[a], "xyz"[a], kVmrEdge);
      error = quoted(path) + text;
      return false;
    }
  }
  // The layout is filled only after every check has passed; on failure it holds nothing but the
  // path.
  layout.headerPath = headerPath;
  layout.imagePath = imagePath;
  // Both forms are kept: `raw` in the file's byte order for nifticlib, which does its own
  // swapping, and `header` in this machine's order for the code here.
  layout.raw = raw;
  layout.header = h;
  layout.swapped = swapped;
  for (int a = 0; a < 3; a++) layout.dims[a] = extent[a];
  layout.volumes = ndim >= 4 && h.dim[4] > 1 ? h.dim[4] : 1;
  return true;
}

// Needs a layout that judgeHeader has accepted, and must succeed before a VolumeStream is opened
// on it, because the stream relies on the offset and byte counts set here.
bool judgeVoxelData(ImageLayout &layout, RunFailure &failure) {
  failure = RunFailure::input("");
  std::string &error = failure.message;
  const std::string &path = layout.path;
  const nifti_1_header &h = layout.header;
  if (!isNumberType(h.datatype)) {
    error = quoted(path) + ": voxel type " + nifti_datatype_string(h.datatype) + " is not a single number per voxel";
    return false;
  }
  // The swap size is the width of the unit to reverse: 2 for a 16-bit integer, 0 for single-byte
  // types.
  nifti_datatype_sizes(h.datatype, &layout.bytesPerVoxel, &layout.swapSize);

  // Where the voxels start: a whole byte count, past the header and its extension flag in a
  // single file, and (in 64 bits) inside the file with all the volumes the header claims.
  const bool singleFile = layout.headerPath == layout.imagePath;
  const double offsetField = h.vox_offset;
  // In a single file the voxels come after the 348 header bytes and 4 extension bytes, hence 352.
  // A separate voxel file may start at 0.
  const double lowest = singleFile ? kNifti1HeaderBytes + 4 : 0;
  // The field is a float, so NaN, fractions and huge values are possible. The upper bound also
  // keeps the cast to a 64-bit integer below within range.
  if (!std::isfinite(offsetField) || offsetField != std::floor(offsetField) || offsetField < lowest ||
      offsetField > kLargestOffset) {
    error = quoted(path) + ": the header's vox_offset (" + number(offsetField) + ") is not a byte offset " +
            (singleFile ? "of 352 or more" : "of 0 or more") + " within the file";
    return false;
  }
  layout.offset = static_cast<int64_t>(offsetField);
  // The first factor is widened so that the whole product is 64-bit. A 64 x 64 x 30 volume of
  // 16-bit integers takes 122880 * 2 = 245760 bytes.
  layout.volumeBytes = static_cast<int64_t>(layout.dims[0]) * layout.dims[1] * layout.dims[2] * layout.bytesPerVoxel;
  const int64_t allBytes = layout.volumeBytes * layout.volumes;
  {
    GzipReader data;
    if (!data.open(layout.imagePath, error)) return false;
    layout.compressed = data.compressed();
    layout.fileLength = data.length();
  }
  // All the volumes claimed must be present, even if only one will be read. One such volume at
  // offset 352 needs a file of at least 246112 bytes.
  if (!layout.compressed && layout.offset + allBytes > layout.fileLength) {
    error = quoted(path) +
            ": the voxel data cannot be read (the file is shorter than its header says: " + std::to_string(allBytes) +
            " bytes of voxels from byte " + std::to_string(layout.offset) + ", the file has " +
            std::to_string(layout.fileLength) + ")";
    return false;
  }
  // Deflate makes at most about 1032 bytes of 1: a compressed file claiming more than that can
  // never hold its voxels, and is refused before any is decompressed.
  if (layout.compressed && static_cast<double>(layout.offset) + static_cast<double>(allBytes) >
                               kLargestDeflateRatio * static_cast<double>(layout.fileLength) + kNifti1HeaderBytes) {
    error = quoted(path) +
            ": the voxel data cannot be read (the file is shorter than its header says: " + std::to_string(allBytes) +
            " bytes of voxels, more than gzip data of " + std::to_string(layout.fileLength) + " bytes can hold)";
    return false;
  }
  return true;
}

// Starts the map's facts afresh: the volume index returns to 0 and earlier warnings are dropped,
// so a caller sets its chosen volume afterwards. Voxel values are not touched.
bool takeHeaderFacts(const ImageLayout &layout, MapImage &map, RunFailure &failure) {
  failure = RunFailure::input("");
  const std::string &path = layout.path;
  const nifti_1_header &h = layout.header;
  nifti_image *image = nifti_convert_nhdr2nim(layout.raw, layout.headerPath.c_str());
  if (image == nullptr) {
    failure.message = quoted(path) + ": the NIfTI header cannot be read";
    return false;
  }
  // From here the shared holder frees the image, whichever way the method ends. `image` stays
  // usable as a plain pointer into it.
  auto header = std::make_shared<NiftiHeader>(image);
  map.path = path;
  map.dims[0] = layout.dims[0];
  map.dims[1] = layout.dims[1];
  map.dims[2] = layout.dims[2];
  map.volume = 0;
  map.volumeCount = layout.volumes;
  map.intentCode = h.intent_code;
  map.intentP1 = h.intent_p1;
  map.intentP2 = h.intent_p2;
  // This flag goes by the file names, whereas the layout's own flag goes by the first bytes of the
  // voxel file.
  map.compressed = hasGzipSuffix(path) || hasGzipSuffix(layout.imagePath);
  map.warnings.clear();
  // The low three bits hold the unit of length and the higher ones the unit of time: 10 is 2 + 8,
  // millimetres and seconds, and the mask leaves 2.
  const double toMm = unitsToMm(h.xyzt_units & 0x07);
  bool edgesSet = true, edgesPlausible = true;
  for (int a = 0; a < 3; a++) {
    double edge = std::fabs(static_cast<double>(h.pixdim[a + 1])) * toMm;
    // Written as a negation so that NaN is caught together with 0. A negative edge has already
    // lost its sign through fabs and is accepted.
    if (!(edge > 0.0) || !std::isfinite(edge)) {
      edge = 1.0;
      edgesSet = false;
    } else if (edge > kLargestEdgeMm) {
      // The limit applies after conversion to millimetres: an edge of 11 in metres is 11000 mm and
      // is replaced, while 11 in millimetres stands.
      edge = 1.0;
      edgesPlausible = false;
    }
    map.voxelMm[a] = edge;
  }
  const std::string edgesText = number(h.pixdim[1]) + " x " + number(h.pixdim[2]) + " x " + number(h.pixdim[3]);
  if (!edgesSet)
    map.warnings.push_back(quoted(path) + ": voxel edges (pixdim " + edgesText +
                           ") not set or not positive finite numbers; taken as 1 mm");
  else if (!edgesPlausible)
    map.warnings.push_back(quoted(path) + ": voxel edges (pixdim " + edgesText + ") beyond " + number(kLargestEdgeMm) +
                           " mm; taken as 1 mm");

  // The geometry used must be finite: a transform that is not falls back to the next one.
  // nifticlib quietly turns a non-finite quaternion or offset into 0: judged from the file's fields.
  const float qform[6] = {h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x, h.qoffset_y, h.qoffset_z};
  bool qformFinite = allFinite(image->qto_xyz);
  for (float v : qform) qformFinite = qformFinite && std::isfinite(v);
  bool sformFinite = allFinite(image->sto_xyz);
  for (int c = 0; c < 4; c++)
    sformFinite = sformFinite && std::isfinite(h.srow_x[c]) && std::isfinite(h.srow_y[c]) && std::isfinite(h.srow_z[c]);
  if (image->sform_code > 0 && !sformFinite) {
    map.warnings.push_back(quoted(path) + ": the sform (srow_x, srow_y, srow_z) holds values that are not finite; " +
                           (image->qform_code > 0 && qformFinite ? "the qform is used" : "the voxel edges are used"));
    // The code is cleared in the image that the map goes on to hold, so later users of that header
    // do not pick up the rejected transform.
    image->sform_code = 0;
  }
  if (image->qform_code > 0 && !qformFinite) {
    // A bad qform is worth a warning only if it would have been used. The sform must therefore be
    // judged first, since a rejected one has its code at 0 by now.
    if (image->sform_code <= 0)
      map.warnings.push_back(
          quoted(path) + ": the qform (quatern, qoffset) holds values that are not finite; the voxel edges are used");
    image->qform_code = 0;
  }
  // The sform wins over the qform. With neither, the affine becomes a diagonal of the voxel edges,
  // with voxel (0, 0, 0) at the origin.
  const mat44 *affine = image->sform_code > 0 ? &image->sto_xyz : image->qform_code > 0 ? &image->qto_xyz : nullptr;
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) {
      // Only the first three rows carry lengths and are converted to millimetres; the last row of
      // the matrix stays as it is.
      if (affine != nullptr)
        map.voxelToMm[r][c] = static_cast<double>(affine->m[r][c]) * (r < 3 ? toMm : 1.0);
      else
        map.voxelToMm[r][c] = (r == c) ? (r < 3 ? map.voxelMm[r] : 1.0) : 0.0;
    }
  map.header = header;
  return true;
}

struct VolumeStream::Reader {
  GzipReader file;
};

// Constructor and destructor are defined after Reader because destroying the owned reader needs
// its complete type.
VolumeStream::VolumeStream() = default;
VolumeStream::~VolumeStream() = default;

// The stream keeps a pointer to `layout`, which must outlive it and must have passed
// judgeVoxelData. `first` counts from 0: with offset 352 and volumes of 245760 bytes, volume 3
// starts at byte 737632.
bool VolumeStream::open(const ImageLayout &layout, int first, std::string &error) {
  reader_ = std::make_unique<Reader>();
  layout_ = &layout;
  if (!reader_->file.open(layout.imagePath, error)) return false;
  if (!reader_->file.skipTo(layout.offset + layout.volumeBytes * first)) {
    error = quoted(layout.path) + ": the voxel data cannot be read (the file is shorter than its header says)";
    return false;
  }
  return true;
}

// Each call takes the volume that follows the previous one, since the file stays where the last
// read ended. The byte buffer is a member so that its memory is reused between volumes.
bool VolumeStream::next(std::vector<float> &values, std::string &error, bool keepNonFinite) {
  const ImageLayout &layout = *layout_;
  bytes_.clear();
  // This also catches a compressed file that ends early, which the ratio test in judgeVoxelData
  // cannot detect.
  if (reader_->file.read(bytes_, layout.volumeBytes) != layout.volumeBytes) {
    error = quoted(layout.path) + ": the voxel data cannot be read (the file is shorter than its header says)";
    return false;
  }
  if (layout.swapped) swapVoxels(bytes_, layout.swapSize);
  const nifti_1_header &h = layout.header;
  double slope = h.scl_slope, inter = h.scl_inter;
  // A slope of 0 means in NIfTI that the values are not scaled, so the intercept is dropped too.
  // With slope 0.01 and intercept -5, a stored 1200 becomes 7.
  if (slope == 0.0 || !std::isfinite(slope)) {
    slope = 1.0;
    inter = 0.0;
  }
  if (!std::isfinite(inter)) inter = 0.0;
  const std::size_t count = static_cast<std::size_t>(layout.dims[0]) * layout.dims[1] * layout.dims[2];
  const bool real = h.datatype == DT_FLOAT32 || h.datatype == DT_FLOAT64;
  values.resize(count);
  // A stored NaN or infinity reads as 0; what the scaling makes is kept for the caller to judge.
  for (std::size_t i = 0; i < count; i++) {
    const double value = voxelAt(bytes_.data(), h.datatype, i);
    // A replaced NaN becomes 0 itself, not 0 put through the scaling, which would give the
    // intercept. Integer types cannot hold NaN and skip the test.
    values[i] = real && !keepNonFinite && !std::isfinite(value) ? 0.0f : static_cast<float>(value * slope + inter);
  }
  return true;
}

namespace {

// Reads one volume of a NIfTI-1 (or ANALYZE) image. The header is judged on its own first:
// dimensions, voxel type, offset and byte counts (in 64 bits, against the file's length) are
// checked before any voxel is read, and nifticlib is handed only a header that passed.
// A fault of the file is the input's; a volume the file does not have is the option's.
bool readImage(const std::string &path, std::optional<int> volume, bool isMask, MapImage &map, RunFailure &failure) {
  ImageLayout layout;
  if (!judgeHeader(path, isMask ? "the mask" : "the analysis", layout, failure)) return false;
  std::string &error = failure.message;
  const int volumes = layout.volumes;
  int chosen = 0;
  if (isMask) {
    if (volumes > 1) {
      error = quoted(path) + ": a 4D mask of " + std::to_string(volumes) + " volumes; a mask has a single volume";
      return false;
    }
  } else if (volume) {
    // The one fault here that lies with the command line, so the status changes from input to
    // usage. It is settled before any voxel data is opened.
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
  if (!judgeVoxelData(layout, failure)) return false;
  // A compressed file is decompressed only up to the end of the chosen volume.
  std::vector<float> values;
  VolumeStream stream;
  if (!stream.open(layout, chosen, error) || !stream.next(values, error)) return false;
  // Must come before the volume is set at the end, because it resets that field to 0.
  if (!takeHeaderFacts(layout, map, failure)) return false;
  map.values.assign(values.size(), 0.0f);
  map.nonFiniteCount = 0;
  for (std::size_t i = 0; i < values.size(); i++) {
    if (std::isfinite(values[i])) {
      map.values[i] = values[i];
    } else {
      // A value that is still not finite, for instance one whose scaling overflowed a float, is
      // counted and left at 0 in the map, so map.values holds finite numbers only.
      map.nonFiniteCount++;
    }
  }
  map.volume = chosen;
  return true;
}

// The format is 4 magic bytes, three 32-bit dimensions in this machine's byte order, then one byte
// per voxel. A mask of 24 x 24 x 24 is thus 16 + 13824 = 13840 bytes long.
bool readMskFile(const std::string &path, const int dims[3], std::vector<unsigned char> &mask, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  char magic[4];
  int32_t fileDims[3];
  if (!in.read(magic, 4) || std::memcmp(magic, kMaskMagic, 4) != 0 ||
      !in.read(reinterpret_cast<char *>(fileDims), sizeof fileDims)) {
    error = quoted(path) + ": not a mask file";
    return false;
  }
  // Comparing first means the buffer below is sized by the map's dimensions, never by numbers
  // taken from the file.
  if (fileDims[0] != dims[0] || fileDims[1] != dims[1] || fileDims[2] != dims[2]) {
    char text[160];
    std::snprintf(text, sizeof text, ": a mask of %d x %d x %d voxels for a map of %d x %d x %d", fileDims[0],
                  fileDims[1], fileDims[2], dims[0], dims[1], dims[2]);
    error = quoted(path) + text;
    return false;
  }
  const std::size_t count = static_cast<std::size_t>(dims[0]) * dims[1] * dims[2];
  std::vector<unsigned char> bytes(count);
  // The peek requires the file to end right after the last voxel; one byte too many is refused
  // just as one too few is.
  if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(count)) ||
      in.peek() != std::char_traits<char>::eof()) {
    error = quoted(path) + ": the mask file's length does not match its dimensions";
    return false;
  }
  mask.assign(count, 0);
  for (std::size_t i = 0; i < count; i++) mask[i] = bytes[i] != 0 ? 1 : 0;
  return true;
}

// Goes by content, not by suffix. A file of fewer than four bytes gives false and is then judged
// as a NIfTI file.
bool startsWithMaskMagic(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4];
  return in.read(magic, 4) && std::memcmp(magic, kMaskMagic, 4) == 0;
}

}  // namespace

bool hasGzipSuffix(const std::string &path) { return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0; }

bool readMap(const std::string &path, std::optional<int> volume, MapImage &map, RunFailure &failure) {
  nifti_set_debug_level(0);  // the runner words its own messages
  return readImage(path, volume, false, map, failure);
}

// For callers that need only the text: the failure's status is dropped, and `error` is left alone
// on success.
bool readMap(const std::string &path, std::optional<int> volume, MapImage &map, std::string &error) {
  RunFailure failure;
  if (readMap(path, volume, map, failure)) return true;
  error = failure.message;
  return false;
}

bool readMask(const std::string &path, const int dims[3], std::vector<unsigned char> &mask, std::string &error) {
  return readMask(path, dims, mask, error, nullptr);
}

bool readMask(const std::string &path, const int dims[3], std::vector<unsigned char> &mask, std::string &error,
              std::optional<Affine> *affine) {
  nifti_set_debug_level(0);
  // Emptied at the start, so a .msk mask, which has no affine, or a failed read cannot leave an
  // earlier value behind.
  if (affine != nullptr) affine->reset();
  if (!checkReadableFile(path, error)) return false;
  if (startsWithMaskMagic(path)) {
    if (!readMskFile(path, dims, mask, error)) return false;
  } else {
    MapImage image;
    RunFailure failure;
    if (!readImage(path, std::nullopt, true, image, failure)) {
      error = failure.message;
      // Recognises judgeHeader's message by its exact text; if that wording changes, this one must
      // change with it.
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
    // Any non-zero value counts as inside, negative ones and fractions included. Values that were
    // not finite arrive as 0 and fall outside.
    for (std::size_t i = 0; i < image.values.size(); i++) mask[i] = image.values[i] != 0.0f ? 1 : 0;
    if (affine != nullptr) *affine = image.voxelToMm;
  }
  // The mask holds only 0 and 1 by now, so the sum is the number of voxels inside.
  std::size_t inside = 0;
  for (unsigned char b : mask) inside += b;
  if (inside == 0) {
    error = quoted(path) + ": the mask holds no voxel";
    return false;
  }
  return true;
}

}  // namespace runner
