/*
 * Writes a run's results to disk: NIfTI maps, tab-separated tables and an SVG plot of the
 * correction table, which it can also read back or draw into memory. Both kinds of map build a 3D
 * header from the input's, fill in type and intent, and pass through writeImage, which judges
 * success by reading the file again. Text files are opened under a closing guard and count as
 * written only when closedWhole has flushed and closed them. An existing file is truncated on
 * opening, so a failed write can leave a partial one behind, and callers must heed the returned
 * bool.
 */
#include "Outputs.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>

#include "HtmlEscaping.h"
#include "NiftiHeader.h"
#include "TailClusters.h"

namespace runner {
namespace {

constexpr int kFloatBytes = 4;
constexpr int kInt32Bytes = 4;
constexpr short kIntentLabel = 1002;           // NIFTI_INTENT_LABEL
// Text goes in through snprintf with this size, so at most 79 bytes and a terminating zero are
// stored.
constexpr std::size_t kDescriptionBytes = 80;  // the NIfTI-1 descrip field

// Plot frame, in SVG user units.
constexpr double kPlotWidth = 720, kPlotHeight = 440;
// These margins leave a plot area of 720 - 72 - 28 = 620 by 440 - 58 - 56 = 326 units.
constexpr double kLeft = 72, kRight = 28, kTop = 58, kBottom = 56;
constexpr std::size_t kTitleNameChars = 70;  // a longer map name is shortened in its middle
constexpr double kSizeLabelWidth = 170;      // "minimum cluster size 10000" at 12 px
constexpr int kMaxTicks = 10;

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// The bytes of the UTF-8 sequence starting at `at` when its lead and continuation bytes are well
// formed, else 1 (a stray byte, shown later as U+FFFD): shortening cuts only between these.
std::size_t letterBytes(const std::string &text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  // Leads 0x80 to 0xC1 start no valid sequence and fall through to 1.
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
  // Leads above 0xF4 were given length 3 by the line above and are turned down here, as is a
  // sequence cut off by the end of the text.
  if (length == 1 || lead > 0xF4 || at + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; k++)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
  return length;
}

// A name of more than `most` letters shortened in its middle, whole letters kept on each side.
std::string shortenedInTheMiddle(const std::string &name, std::size_t most) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < name.size(); at += letterBytes(name, at)) starts.push_back(at);
  if (starts.size() <= most) return name;
  // For 70 letters this keeps 34 in front and 33 behind, which with the three dots makes 70 again.
  // `most` must be at least 6, so that both sides keep a letter and the index below stays inside
  // `starts`.
  const std::size_t head = most / 2 - 1, tail = most / 2 - 2;
  return name.substr(0, starts[head]) + "..." + name.substr(starts[starts.size() - tail]);
}

// Closes the file on early returns, where the outcome no longer matters; closedWhole takes the
// handle away first, so a file is not closed twice.
struct FileCloser {
  void operator()(std::FILE *file) const {
    if (file != nullptr) std::fclose(file);
  }
};

// Flushes and closes the file; false when any write or the close failed (a full disk, a file
// size limit, a lost network share): the file is then not a result.
bool closedWhole(std::unique_ptr<std::FILE, FileCloser> &file) {
  std::FILE *out = file.release();
  // The flush comes first because small writes may still sit in the buffer; only then does the
  // error flag cover everything printed.
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  // fclose stands on the left of && so that the file is closed even when an earlier write failed.
  return std::fclose(out) == 0 && written;
}

// True when the file holds a NIfTI-1 header of the image's extent and type followed by exactly
// the given voxel bytes: what was meant to be written is what a reader will find.
bool readsBackAs(const std::string &path, const nifti_image *image, const void *data) {
  const std::size_t voxelBytes = static_cast<std::size_t>(image->nvox) * static_cast<std::size_t>(image->nbyper);
  // gzopen also reads uncompressed files as they are, so one path serves both compressed and plain
  // images.
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  nifti_1_header header;
  // The fields are compared without byte swapping, so only a file in this machine's byte order
  // matches; outputHeader sets that order.
  bool same = gzread(in, &header, sizeof header) == static_cast<int>(sizeof header) &&
              header.sizeof_hdr == static_cast<int>(sizeof header) && header.datatype == image->datatype &&
              header.dim[1] == image->nx && header.dim[2] == image->ny && header.dim[3] == image->nz &&
              header.vox_offset >= static_cast<float>(sizeof header) &&
              gzseek(in, static_cast<z_off_t>(header.vox_offset), SEEK_SET) >= 0;
  // One byte more than expected is asked for: trailing data then makes `got` equal voxelBytes + 1,
  // and the comparison fails.
  std::vector<unsigned char> stored(voxelBytes + 1);
  if (same) {
    std::size_t got = 0;
    while (got < stored.size()) {
      // gzread takes an unsigned length and returns an int, so large volumes are read in pieces of
      // at most 1 MiB.
      const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(stored.size() - got, 1u << 20));
      int n = gzread(in, stored.data() + got, piece);
      // Zero is the end of the file and a negative value an error; both leave `got` short unless
      // all bytes had arrived.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    same = got == voxelBytes && std::memcmp(stored.data(), data, voxelBytes) == 0;
  }
  // gzclose is evaluated first so that the handle is released on a mismatch too.
  return gzclose(in) == Z_OK && same;
}

// A tick step of 1, 2 or 5 times a power of ten giving at most kMaxTicks steps over `range`.
double tickStep(double range) {
  // Written as a negation so that NaN also takes this exit.
  if (!(range > 0)) return 1;
  // A range of 101 gives a power of 10; 101 / 10 is 10.1 steps, too many, so factor 2 is taken and
  // the ticks stand at 0, 20, up to 100.
  double step = std::pow(10.0, std::floor(std::log10(range / kMaxTicks)));
  for (double factor : {1.0, 2.0, 5.0, 10.0})
    if (range / (step * factor) <= kMaxTicks) return step * factor;
  return step * 10;
}

}  // namespace

// Reads back the layout writeTableTsv produces: one header line, whose content is not checked,
// then a size and an alpha per line. `entries` keeps its old content if the file cannot be opened
// or has no first line; a malformed later line returns false with the rows before it already
// stored.
bool readCorrectionTable(const std::string &path, std::vector<TableEntry> &entries) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;  // the header
  entries.clear();
  while (std::getline(in, line)) {
    // Only lines of length zero are skipped; a line of blanks fails to parse and rejects the
    // table.
    if (line.empty()) continue;
    std::istringstream fields(line);
    TableEntry entry;
    // Extraction stops after two fields, so further columns on a line are ignored.
    if (!(fields >> entry.size >> entry.alpha)) return false;
    entries.push_back(entry);
  }
  return true;
}

namespace {

// A 3D NIfTI-1 header with the input's geometry (qform, sform, voxel edges, units) for voxels of
// the given type; null when memory runs out.
nifti_image *outputHeader(const MapImage &map, int datatype, int bytesPerVoxel) {
  nifti_image *image = nifti_copy_nim_info(map.header->image);
  if (image == nullptr) return nullptr;
  // The copied header brings the input's extensions along; they are dropped so that they do not
  // end up in the output.
  nifti_free_extensions(image);
  image->nifti_type = NIFTI_FTYPE_NIFTI1_1;
  // The library keeps each extent twice, as nx and as dim[1] and so on; both must agree, and a 4D
  // input's further dimensions are reset to 1.
  image->ndim = image->dim[0] = 3;
  image->nx = image->dim[1] = map.dims[0];
  image->ny = image->dim[2] = map.dims[1];
  image->nz = image->dim[3] = map.dims[2];
  image->nt = image->nu = image->nv = image->nw = 1;
  for (int d = 4; d < 8; d++) image->dim[d] = 1;
  // The cast on the first factor makes the whole product run in size_t rather than int.
  image->nvox = static_cast<std::size_t>(map.dims[0]) * map.dims[1] * map.dims[2];
  image->datatype = datatype;
  image->nbyper = bytesPerVoxel;
  image->swapsize = bytesPerVoxel;
  image->byteorder = nifti_short_order();
  // Slope 1 and intercept 0 replace the input's scaling, which would otherwise be applied by
  // readers to values that are already final.
  image->scl_slope = 1.0f;
  image->scl_inter = 0.0f;
  // The input's display range need not fit the new values; writeLabelMap sets its own maximum
  // afterwards.
  image->cal_min = image->cal_max = 0.0f;
  image->intent_code = kIntentNone;
  image->intent_p1 = image->intent_p2 = image->intent_p3 = 0.0f;
  return image;
}

// nifticlib prints some of its complaints whatever its debug level: while it writes, standard
// error goes to a scratch file, so that the run's own message (naming the file) is the one shown.
class QuietStandardError {
 public:
  QuietStandardError() {
    // Text already buffered must reach the real standard error before the descriptor is switched.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without a saved copy there would be no way back, so standard error is then left as it is.
    if (saved_ >= 0 && quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    if (quiet >= 0) ::close(quiet);
  }
  ~QuietStandardError() {
    // Flushed while the descriptor still points to /dev/null, so that buffered library text does
    // not surface after the restore.
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStandardError(const QuietStandardError &) = delete;
  QuietStandardError &operator=(const QuietStandardError &) = delete;

 private:
  int saved_ = -1;
};

// Writes the header with `data` as its voxels and checks that a NIfTI-1 file came of it.
bool writeImage(const std::string &path, nifti_image *image, void *data, std::string &error) {
  // The 0 turns off the check for existing files, so an earlier output of the same name is
  // replaced.
  if (nifti_set_filenames(image, path.c_str(), 0, image->byteorder) != 0) {
    error = quoted(path) + ": not a NIfTI file name";
    return false;
  }
  image->data = data;
  {
    // The braces limit the redirection, which affects the whole process, to the write itself.
    QuietStandardError quiet;
    // This call returns nothing, so failure shows only in the read-back below.
    nifti_image_write(image);
  }
  image->data = nullptr;  // the caller owns the voxels
  nifti_set_debug_level(0);
  if (!readsBackAs(path, image, data)) {
    error = quoted(path) + ": could not be written whole (it does not read back as written)";
    return false;
  }
  return true;
}

}  // namespace

namespace {

// A float32 map of the input's geometry with the intent and description given.
bool writeFloatImage(const std::string &path, const MapImage &map, const std::vector<float> &values, int intentCode,
                     float intentP1, float intentP2, const std::string &description, std::string &error) {
  const std::size_t count = static_cast<std::size_t>(map.dims[0]) * map.dims[1] * map.dims[2];
  // Must come before outputHeader, which dereferences map.header.
  if (!map.header || values.size() != count) {
    error = quoted(path) + ": no map to write";
    return false;
  }
  nifti_image *image = outputHeader(map, DT_FLOAT32, kFloatBytes);
  if (image == nullptr) {
    error = quoted(path) + ": out of memory for the NIfTI header";
    return false;
  }
  NiftiHeader owner(image);
  // Set after outputHeader, which clears the intent and its parameters.
  image->intent_code = static_cast<short>(intentCode);
  image->intent_p1 = intentP1;
  image->intent_p2 = intentP2;
  // The "%s" format keeps percent signs in a description literal.
  std::snprintf(image->descrip, kDescriptionBytes, "%s", description.c_str());
  // writeImage takes a non-const pointer, so it is given a copy and the caller's values stay
  // untouched.
  std::vector<float> data(values);
  return writeImage(path, image, data.data(), error);
}

}  // namespace

bool writeCorrectedMap(const std::string &path, const MapImage &map, const std::vector<float> &values,
                       const StatisticChoice &choice, int minClusterSize, std::string &error) {
  int intent = kIntentTTest;
  switch (choice.type) {
    case Statistic::T: intent = kIntentTTest; break;
    case Statistic::R: intent = kIntentCorrelation; break;
    case Statistic::F: intent = kIntentFTest; break;
    case Statistic::Z: intent = kIntentZScore; break;
  }
  // The first parameter carries df1 except for Z, which has no degrees of freedom; the second
  // carries df2 for F alone.
  return writeFloatImage(
      path, map, values, intent, choice.type == Statistic::Z ? 0.0f : static_cast<float>(choice.df1),
      choice.type == Statistic::F ? static_cast<float>(choice.df2) : 0.0f,
      "Orvalis cluster-corrected, minimum cluster size " + std::to_string(minClusterSize) + " voxels", error);
}

bool writeFloatMap(const std::string &path, const MapImage &map, const std::vector<float> &values, int intentCode,
                   float intentP1, const std::string &description, std::string &error) {
  return writeFloatImage(path, map, values, intentCode, intentP1, 0.0f, description, error);
}

bool writeLabelMap(const std::string &path, const MapImage &map, const std::vector<int> &labels, std::string &error) {
  const std::size_t count = static_cast<std::size_t>(map.dims[0]) * map.dims[1] * map.dims[2];
  if (!map.header || labels.size() != count) {
    error = quoted(path) + ": no map to write";
    return false;
  }
  nifti_image *image = outputHeader(map, DT_INT32, kInt32Bytes);
  if (image == nullptr) {
    error = quoted(path) + ": out of memory for the NIfTI header";
    return false;
  }
  NiftiHeader owner(image);
  image->intent_code = kIntentLabel;
  int largest = 0;
  for (int label : labels) largest = std::max(largest, label);
  // The display maximum is the highest label, or 0 when no voxel is labelled.
  image->cal_max = static_cast<float>(largest);
  std::snprintf(image->descrip, kDescriptionBytes, "Orvalis cluster labels, numbered as in the cluster report");
  std::vector<int32_t> data(labels.begin(), labels.end());
  return writeImage(path, image, data.data(), error);
}

bool writeTableTsv(const std::string &path, const std::vector<TableEntry> &entries) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  if (!file) return false;
  // Sorting a copy leaves the caller's order alone.
  std::vector<TableEntry> ascending(entries);
  std::sort(ascending.begin(), ascending.end(),
            [](const TableEntry &a, const TableEntry &b) { return a.size < b.size; });
  std::fprintf(file.get(), "cluster_size\talpha\n");
  for (const TableEntry &e : ascending) std::fprintf(file.get(), "%d\t%g\n", e.size, e.alpha);
  return closedWhole(file);
}

// Each row has as many columns as the header: 18 fixed ones, four per sub-peak slot, and
// `survives` on request. A column added to the header needs its counterpart at the same place in
// the row.
bool writeClusterReport(const std::string &path, const std::vector<ClusterRow> &rows, bool survivesColumn) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  if (!file) return false;
  std::FILE *out = file.get();
  std::fprintf(out,
               "cluster\tvoxels\tvolume_mm3\tpeak\tpeak_i\tpeak_j\tpeak_k\tpeak_x_mm\tpeak_y_mm\tpeak_z_mm\t"
               "com_i\tcom_j\tcom_k\tcom_x_mm\tcom_y_mm\tcom_z_mm\tsign\tcorrected_p");
  for (int k = 1; k <= kSubPeaksPerCluster; k++)
    std::fprintf(out, "\tsubpeak%d\tsubpeak%d_x_mm\tsubpeak%d_y_mm\tsubpeak%d_z_mm", k, k, k, k);
  std::fprintf(out, survivesColumn ? "\tsurvives\n" : "\n");
  for (const ClusterRow &r : rows) {
    std::fprintf(out, "%d\t%d\t%.2f\t%.4f\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f", r.number,
                 r.size, r.volumeMm3, static_cast<double>(r.peak), r.peakVoxel[0], r.peakVoxel[1], r.peakVoxel[2],
                 r.peakMm[0], r.peakMm[1], r.peakMm[2], r.centreVoxel[0], r.centreVoxel[1], r.centreVoxel[2],
                 r.centreMm[0], r.centreMm[1], r.centreMm[2]);
    std::fprintf(out, "\t%s\t%s", r.sign > 0 ? "positive" : "negative",
                 r.correctedP.empty() ? "n/a" : r.correctedP.c_str());
    for (std::size_t k = 0; k < static_cast<std::size_t>(kSubPeaksPerCluster); k++) {
      // Slots beyond the cluster's own sub-peaks are filled with n/a, so the later `survives`
      // column stays aligned.
      if (k < r.subPeaks.size()) {
        const ClusterPeak &p = r.subPeaks[k];
        std::fprintf(out, "\t%.4f\t%.2f\t%.2f\t%.2f", static_cast<double>(p.value), p.mm[0], p.mm[1], p.mm[2]);
      } else {
        std::fprintf(out, "\tn/a\tn/a\tn/a\tn/a");
      }
    }
    if (survivesColumn) std::fprintf(out, "\t%s", r.survives ? "yes" : "no");
    std::fprintf(out, "\n");
  }
  return closedWhole(file);
}

namespace {

// The plot drawn to `out`.
void drawCorrectionPlot(std::FILE *out, const std::vector<TableEntry> &entries, double maxAlpha, int minClusterSize,
                        const PlotTitle &title) {
  // Both the step curve and `largest`, taken from the last entry, rely on ascending sizes.
  std::vector<TableEntry> ascending(entries);
  std::sort(ascending.begin(), ascending.end(),
            [](const TableEntry &a, const TableEntry &b) { return a.size < b.size; });
  int largest = ascending.empty() ? 1 : ascending.back().size;
  // One more than the largest size, since the last step runs to s + 1; the 1 in the list keeps the
  // width positive for an empty table.
  const double xMax = std::max({largest, minClusterSize, 1}) + 1;
  // The alpha axis: decades from one field in the run (or the smallest alpha there is) up to 1.
  double floorAlpha = title.iterations > 0 ? 1.0 / title.iterations : 1.0;
  for (const TableEntry &e : ascending)
    if (e.alpha > 0 && e.alpha < floorAlpha) floorAlpha = e.alpha;
  if (maxAlpha > 0 && maxAlpha < floorAlpha) floorAlpha = maxAlpha;
  // For 1000 iterations the logarithm is about -3, and 1e-9 keeps rounding from pushing it down to
  // -4. The cap at -1 guarantees a decade to draw and a nonzero divisor in py.
  const int lowDecade = std::min(-1, static_cast<int>(std::floor(std::log10(floorAlpha) + 1e-9)));
  const double plotW = kPlotWidth - kLeft - kRight, plotH = kPlotHeight - kTop - kBottom;
  auto px = [&](double size) { return kLeft + size / xMax * plotW; };
  auto py = [&](double alpha) {
    // Zero has no logarithm and is drawn on the bottom edge. With lowDecade -3, alpha 1 lies at
    // 58, 0.01 at 58 + 2/3 * 326 = 275.33, and 0 at 384.
    const double decade = alpha > 0 ? std::max(std::log10(alpha), double(lowDecade)) : double(lowDecade);
    return kTop + (decade / lowDecade) * plotH;
  };

  std::string heading = "Correction table";
  if (!title.map.empty()) {
    heading += ": " + shortenedInTheMiddle(title.map, kTitleNameChars);
  }
  // Stays empty without a statistic, leaving the second heading line blank. The text is inserted
  // as it stands, which is why its greater-than sign is already an entity; F is shown without the
  // bars of an absolute value.
  char details[256] = "";
  if (!title.statistic.empty())
    std::snprintf(details, sizeof details,
                  "%s &gt; %g (p %g), FWHM %g voxels, %d iterations, minimum cluster size %d voxels",
                  (title.statistic == "F" ? title.statistic : "|" + title.statistic + "|").c_str(), title.threshold,
                  title.p, title.fwhmVoxels, title.iterations, minClusterSize);
  // A name may hold any bytes: markup, controls and bytes that are not UTF-8 are made safe, so
  // the plot stays well-formed XML.
  const std::string escaped = htmlEscaped(heading);

  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g %g\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
               "<text x=\"%g\" y=\"22\" text-anchor=\"middle\" font-size=\"15\">%s</text>\n"
               "<text x=\"%g\" y=\"42\" text-anchor=\"middle\" font-size=\"12\">%s</text>\n",
               kPlotWidth, kPlotHeight, kPlotWidth, kPlotHeight, kPlotWidth / 2, escaped.c_str(), kPlotWidth / 2,
               details);
  // Axes, decades and grid.
  std::fprintf(out, "<g stroke=\"#cccccc\" stroke-width=\"0.5\">\n");
  for (int d = 0; d >= lowDecade; d--)
    std::fprintf(out, "<line x1=\"%g\" y1=\"%.2f\" x2=\"%g\" y2=\"%.2f\"/>\n", kLeft, py(std::pow(10.0, d)),
                 kLeft + plotW, py(std::pow(10.0, d)));
  std::fprintf(out, "</g>\n<g>\n");
  for (int d = 0; d >= lowDecade; d--)
    std::fprintf(out, "<text x=\"%g\" y=\"%.2f\" text-anchor=\"end\">%g</text>\n", kLeft - 6, py(std::pow(10.0, d)) + 4,
                 std::pow(10.0, d));
  const double step = tickStep(xMax);
  // The tolerance keeps the last tick when repeated addition drifts: a range of 2 has steps of
  // 0.2, whose sum may land just above 2.
  for (double s = 0; s <= xMax + 1e-9; s += step)
    std::fprintf(out,
                 "<line x1=\"%.2f\" y1=\"%g\" x2=\"%.2f\" y2=\"%g\" stroke=\"black\"/>"
                 "<text x=\"%.2f\" y=\"%g\" text-anchor=\"middle\">%g</text>\n",
                 px(s), kTop + plotH, px(s), kTop + plotH + 5, px(s), kTop + plotH + 19, s);
  std::fprintf(
      out,
      "</g>\n<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"black\"/>\n"
      "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">cluster size (voxels)</text>\n"
      "<text x=\"16\" y=\"%g\" text-anchor=\"middle\" transform=\"rotate(-90 16 %g)\">alpha (log scale)</text>\n",
      kLeft, kTop, plotW, plotH, kLeft + plotW / 2, kPlotHeight - 18, kTop + plotH / 2, kTop + plotH / 2);
  // alpha(s) as steps: it holds from s to s + 1.
  if (!ascending.empty()) {
    // Sizes 1 and 2 with alphas 0.5 and 0.1 give: move to (1, 0.5), across to 2, down to 0.1,
    // across to 3. Over a gap in the sizes the line runs at the height of the later entry.
    std::fprintf(out, "<path fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"2\" d=\"M%.2f %.2f", px(ascending[0].size),
                 py(ascending[0].alpha));
    for (std::size_t k = 0; k < ascending.size(); k++) {
      if (k > 0) std::fprintf(out, " V%.2f", py(ascending[k].alpha));
      std::fprintf(out, " H%.2f", px(ascending[k].size + 1));
    }
    std::fprintf(out, "\"/>\n");
  }
  // Labels stay inside the frame: above the alpha line unless it runs along the top, and on the
  // side of the size line that has room.
  const double alphaY = py(maxAlpha);
  // With a maximum alpha of 1 the line lies at 58, and 53 is less than 72, so the label drops
  // below it to 73; lower lines carry it 5 units above.
  const double alphaLabelY = alphaY - 5 < kTop + 14 ? alphaY + 15 : alphaY - 5;
  std::fprintf(out,
               "<line x1=\"%g\" y1=\"%.2f\" x2=\"%g\" y2=\"%.2f\" stroke=\"#c0392b\" stroke-dasharray=\"6 4\"/>\n"
               "<text x=\"%g\" y=\"%.2f\" text-anchor=\"end\" fill=\"#c0392b\">maximum alpha %g</text>\n",
               kLeft, alphaY, kLeft + plotW, alphaY, kLeft + plotW - 4, alphaLabelY, maxAlpha);
  const double sizeX = px(minClusterSize);
  // The frame ends at 692, so the label moves to the left once sizeX exceeds 692 - 175 = 517.
  const bool labelLeft = sizeX + 5 + kSizeLabelWidth > kLeft + plotW;
  std::fprintf(out,
               "<line x1=\"%.2f\" y1=\"%g\" x2=\"%.2f\" y2=\"%g\" stroke=\"#27ae60\" stroke-dasharray=\"6 4\"/>\n"
               "<text x=\"%.2f\" y=\"%g\" text-anchor=\"%s\" fill=\"#27ae60\">minimum cluster size %d</text>\n",
               sizeX, kTop, sizeX, kTop + plotH, labelLeft ? sizeX - 5 : sizeX + 5, kTop + plotH - 8,
               labelLeft ? "end" : "start", minClusterSize);
  // Drawn 16 units above the size label and on the same side; the optional is dereferenced only
  // when it holds a value.
  if (title.alphaNotReached)
    std::fprintf(out,
                 "<text x=\"%.2f\" y=\"%g\" text-anchor=\"%s\" fill=\"#c0392b\">alpha %g there: maximum alpha %g "
                 "not reached</text>\n",
                 labelLeft ? sizeX - 5 : sizeX + 5, kTop + plotH - 24, labelLeft ? "end" : "start",
                 *title.alphaNotReached, maxAlpha);
  std::fprintf(out, "</svg>\n");
}

}  // namespace

bool writeCorrectionPlot(const std::string &path, const std::vector<TableEntry> &entries, double maxAlpha,
                         int minClusterSize, const PlotTitle &title) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  if (!file) return false;
  // Drawing does not check its prints; a failed one sets the stream's error flag, which
  // closedWhole inspects.
  drawCorrectionPlot(file.get(), entries, maxAlpha, minClusterSize, title);
  return closedWhole(file);
}

// Same drawing as writeCorrectionPlot, but into a memory stream; failure to open or complete it is
// thrown as std::bad_alloc.
std::string correctionPlotSvg(const std::vector<TableEntry> &entries, double maxAlpha, int minClusterSize,
                              const PlotTitle &title) {
  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *out = ::open_memstream(&buffer, &size);
  if (out == nullptr) throw std::bad_alloc();
  drawCorrectionPlot(out, entries, maxAlpha, minClusterSize, title);
  // Must precede the use of `buffer` and `size`, which a memory stream brings up to date only on a
  // flush or close.
  const bool whole = std::fclose(out) == 0;
  std::string text = buffer != nullptr ? std::string(buffer, size) : std::string();
  // The stream's buffer comes from malloc and belongs to the caller, so it is released before the
  // throw below.
  std::free(buffer);
  if (!whole) throw std::bad_alloc();
  return text;
}

bool writeWholeFile(const std::string &path, const std::string &text) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  if (!file) return false;
  // An empty text passes, as 0 bytes written equal 0 wanted, and yields an empty file; on a short
  // write the guard closes the file.
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) return false;
  return closedWhole(file);
}

}  // namespace runner
