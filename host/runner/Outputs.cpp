/*
 * Writes the result files of a run and reads the correction table back in. The corrected map takes
 * a copy of the input's header, reshaped to one float32 volume; the report prints cluster rows in
 * the order given; the plot places its data through two lambdas that turn cluster size and alpha
 * into SVG coordinates. The text writers hold their file in a closing pointer and flush before
 * they report success, while the map writer looks at the finished file on disk.
 */
#include "Outputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "NiftiHeader.h"

namespace runner {
namespace {

constexpr int kFloatBytes = 4;
constexpr std::size_t kDescriptionBytes = 80;  // the NIfTI-1 descrip field

// Plot frame, in SVG user units.
constexpr double kPlotWidth = 720, kPlotHeight = 440;
// These margins leave 620 by 328 units for the plot area.
constexpr double kLeft = 72, kRight = 28, kTop = 48, kBottom = 64;
constexpr int kMaxTicks = 10;

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// The result of fclose is lost here, which is why the writers flush and test the stream themselves
// before returning.
struct FileCloser {
  void operator()(std::FILE *file) const {
    if (file != nullptr) std::fclose(file);
  }
};

// A tick step of 1, 2 or 5 times a power of ten giving at most kMaxTicks steps over `range`.
double tickStep(double range) {
  if (!(range > 0)) return 1;
  // For a range of 41, 41 / 10 gives a base step of 1. Factors 1 and 2 would need 41 and 20.5
  // steps, so 5 is taken, with 8.2.
  double step = std::pow(10.0, std::floor(std::log10(range / kMaxTicks)));
  for (double factor : {1.0, 2.0, 5.0, 10.0})
    if (range / (step * factor) <= kMaxTicks) return step * factor;
  return step * 10;
}

}  // namespace

bool readCorrectionTable(const std::string &path, std::vector<TableEntry> &entries) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;  // the header
  // Cleared only after the header line is read; a bad line later returns false and leaves the
  // entries read so far in place.
  entries.clear();
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    TableEntry entry;
    // Text after the second number is ignored, but a line of spaces alone is not empty and fails
    // here.
    if (!(fields >> entry.size >> entry.alpha)) return false;
    entries.push_back(entry);
  }
  return true;
}

bool writeCorrectedMap(const std::string &path, const MapImage &map, const std::vector<float> &values,
                       const StatisticChoice &choice, int minClusterSize, std::string &error) {
  const std::size_t count = static_cast<std::size_t>(map.dims[0]) * map.dims[1] * map.dims[2];
  if (!map.header || values.size() != count) {
    error = quoted(path) + ": no map to write";
    return false;
  }
  nifti_image *image = nifti_copy_nim_info(map.header->image);
  if (image == nullptr) {
    error = quoted(path) + ": out of memory for the NIfTI header";
    return false;
  }
  NiftiHeader owner(image);
  nifti_free_extensions(image);
  image->nifti_type = NIFTI_FTYPE_NIFTI1_1;
  // The library keeps each extent twice, in dim and in a field of its own, and both must agree. A
  // 4D input becomes a 3D file this way.
  image->ndim = image->dim[0] = 3;
  image->nx = image->dim[1] = map.dims[0];
  image->ny = image->dim[2] = map.dims[1];
  image->nz = image->dim[3] = map.dims[2];
  image->nt = image->nu = image->nv = image->nw = 1;
  for (int d = 4; d < 8; d++) image->dim[d] = 1;
  image->nvox = count;
  image->datatype = DT_FLOAT32;
  image->nbyper = kFloatBytes;
  image->swapsize = kFloatBytes;
  // The voxels come from memory, so the byte order must be this machine's, whatever the input file
  // used.
  image->byteorder = nifti_short_order();
  // The map's values were already scaled on reading. Keeping an input slope of 0.01 would make a
  // reader turn 3.5 into 0.035.
  image->scl_slope = 1.0f;
  image->scl_inter = 0.0f;
  image->cal_min = image->cal_max = 0.0f;
  image->intent_p1 = static_cast<float>(choice.df1);
  // Only F has a second degree of freedom to store; the other statistics put 0 here.
  image->intent_p2 = choice.type == Statistic::F ? static_cast<float>(choice.df2) : 0.0f;
  image->intent_p3 = 0.0f;
  image->intent_code = choice.type == Statistic::T   ? kIntentTTest
                       : choice.type == Statistic::R ? kIntentCorrelation
                                                     : kIntentFTest;
  std::snprintf(image->descrip, kDescriptionBytes, "Orvalis cluster-corrected, minimum cluster size %d voxels",
                minClusterSize);
  // The 0 lets an existing file be overwritten instead of counting as an error.
  if (nifti_set_filenames(image, path.c_str(), 0, image->byteorder) != 0) {
    error = quoted(path) + ": not a NIfTI file name";
    return false;
  }
  std::vector<float> data(values);
  image->data = data.data();
  nifti_image_write(image);
  image->data = nullptr;  // the vector owns the voxels

  nifti_set_debug_level(0);
  // nifti_image_write returns no status, so the outcome is judged from the file on disk.
  if (is_nifti_file(path.c_str()) != NIFTI_FTYPE_NIFTI1_1 ||
      nifti_get_filesize(path.c_str()) <= 0) {
    error = quoted(path) + ": could not be written";
    return false;
  }
  return true;
}

bool writeClusterReport(const std::string &path, const std::vector<ClusterRow> &rows) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  if (!file) return false;
  std::FILE *out = file.get();
  std::fprintf(out,
               "cluster\tvoxels\tvolume_mm3\tpeak\tpeak_i\tpeak_j\tpeak_k\tpeak_x_mm\tpeak_y_mm\tpeak_z_mm\t"
               "com_i\tcom_j\tcom_k\tcom_x_mm\tcom_y_mm\tcom_z_mm\n");
  // The 16 fields follow the column order of the header line, so a new column has to go into both.
  // Voxel indices count from 0.
  for (const ClusterRow &r : rows) {
    std::fprintf(out, "%d\t%d\t%.2f\t%.4f\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\n", r.number,
                 r.size, r.volumeMm3, static_cast<double>(r.peak), r.peakVoxel[0], r.peakVoxel[1], r.peakVoxel[2],
                 r.peakMm[0], r.peakMm[1], r.peakMm[2], r.centreVoxel[0], r.centreVoxel[1], r.centreVoxel[2],
                 r.centreMm[0], r.centreMm[1], r.centreMm[2]);
  }
  // Buffered text may fail only when it is written out, so the flush brings such an error to light
  // in time to return false.
  return std::fflush(out) == 0 && !std::ferror(out);
}

bool writeCorrectionPlot(const std::string &path, const std::vector<TableEntry> &entries, double maxAlpha,
                         int minClusterSize, std::optional<double> alphaNotReached) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  if (!file) return false;
  std::FILE *out = file.get();

  // A sorted copy, because the step path needs rising sizes and the caller's order must stay as it
  // was.
  std::vector<TableEntry> ascending(entries);
  std::sort(ascending.begin(), ascending.end(), [](const TableEntry &a, const TableEntry &b) { return a.size < b.size; });
  int largest = ascending.empty() ? 1 : ascending.back().size;
  // One more than the largest size, because the last step runs to s + 1: sizes up to 40 give 41.
  // The 1 in the list keeps xMax at 2 or more, so px never divides by 0.
  const double xMax = std::max({largest, minClusterSize, 1}) + 1;
  const double plotW = kPlotWidth - kLeft - kRight, plotH = kPlotHeight - kTop - kBottom;
  auto px = [&](double size) { return kLeft + size / xMax * plotW; };
  // SVG y grows downward, so alpha is flipped: 1 lands on 48, 0 on 376 and 0.05 on 359.6.
  auto py = [&](double alpha) { return kTop + (1.0 - alpha) * plotH; };

  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g %g\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n"
               "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
               "<text x=\"%g\" y=\"26\" text-anchor=\"middle\" font-size=\"15\">Correction table: alpha against "
               "cluster size</text>\n",
               kPlotWidth, kPlotHeight, kPlotWidth, kPlotHeight, kPlotWidth / 2);
  // Axes, ticks and grid.
  std::fprintf(out, "<g stroke=\"#cccccc\" stroke-width=\"0.5\">\n");
  for (int i = 0; i <= 5; i++) std::fprintf(out, "<line x1=\"%g\" y1=\"%.2f\" x2=\"%g\" y2=\"%.2f\"/>\n", kLeft, py(i * 0.2), kLeft + plotW, py(i * 0.2));
  std::fprintf(out, "</g>\n<g>\n");
  for (int i = 0; i <= 5; i++)
    std::fprintf(out, "<text x=\"%g\" y=\"%.2f\" text-anchor=\"end\">%.1f</text>\n", kLeft - 6, py(i * 0.2) + 4, i * 0.2);
  const double step = tickStep(xMax);
  // The small slack keeps a last tick that repeated adding of a step such as 0.2 may push just
  // past xMax.
  for (double s = 0; s <= xMax + 1e-9; s += step)
    std::fprintf(out,
                 "<line x1=\"%.2f\" y1=\"%g\" x2=\"%.2f\" y2=\"%g\" stroke=\"black\"/>"
                 "<text x=\"%.2f\" y=\"%g\" text-anchor=\"middle\">%g</text>\n",
                 px(s), kTop + plotH, px(s), kTop + plotH + 5, px(s), kTop + plotH + 19, s);
  std::fprintf(out,
               "</g>\n<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"black\"/>\n"
               "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">cluster size (voxels)</text>\n"
               "<text x=\"18\" y=\"%g\" text-anchor=\"middle\" transform=\"rotate(-90 18 %g)\">alpha</text>\n",
               kLeft, kTop, plotW, plotH, kLeft + plotW / 2, kPlotHeight - 20, kTop + plotH / 2, kTop + plotH / 2);
  // alpha(s) as steps: it holds from s to s + 1.
  if (!ascending.empty()) {
    std::fprintf(out, "<path fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"2\" d=\"M%.2f %.2f", px(ascending[0].size),
                 py(ascending[0].alpha));
    // Each entry after the first moves vertically to its alpha, and each runs flat to size + 1.
    // Sizes 1 and 2 with alphas 0.9 and 0.4 run flat from 1 to 2, drop to 0.4 and go on to 3.
    for (std::size_t k = 0; k < ascending.size(); k++) {
      if (k > 0) std::fprintf(out, " V%.2f", py(ascending[k].alpha));
      std::fprintf(out, " H%.2f", px(ascending[k].size + 1));
    }
    std::fprintf(out, "\"/>\n");
  }
  std::fprintf(out,
               "<line x1=\"%g\" y1=\"%.2f\" x2=\"%g\" y2=\"%.2f\" stroke=\"#c0392b\" stroke-dasharray=\"6 4\"/>\n"
               "<text x=\"%g\" y=\"%.2f\" text-anchor=\"end\" fill=\"#c0392b\">maximum alpha %g</text>\n",
               kLeft, py(maxAlpha), kLeft + plotW, py(maxAlpha), kLeft + plotW - 4, py(maxAlpha) - 5, maxAlpha);
  std::fprintf(out,
               "<line x1=\"%.2f\" y1=\"%g\" x2=\"%.2f\" y2=\"%g\" stroke=\"#27ae60\" stroke-dasharray=\"6 4\"/>\n"
               "<text x=\"%.2f\" y=\"%g\" fill=\"#27ae60\">minimum cluster size %d</text>\n",
               px(minClusterSize), kTop, px(minClusterSize), kTop + plotH, px(minClusterSize) + 5, kTop + 16,
               minClusterSize);
  // Placed 16 units below the size label at the same x, so that the two lines of text do not
  // overlap.
  if (alphaNotReached)
    std::fprintf(out,
                 "<text x=\"%.2f\" y=\"%g\" fill=\"#c0392b\">alpha %g there: maximum alpha %g not reached</text>\n",
                 px(minClusterSize) + 5, kTop + 32, *alphaNotReached, maxAlpha);
  std::fprintf(out, "</svg>\n");
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace runner
