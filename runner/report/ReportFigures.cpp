/*
 * Draws the parts of a report figure: a slice with its overlay and optional crosshair, the
 * matching colour bar as SVG, and the choice of slices for a mosaic. renderSlice and colourBarSvg
 * both take their colours from overlayColour with an OverlayScale, so bar and picture agree when
 * given the same scale. The functions share no changing state and can be called in any order.
 */
#include "ReportFigures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "HtmlEscaping.h"

namespace runner {
namespace {

const Rgb kMarkColour{0, 200, 0};
constexpr int kBarSteps = 48;

// Three significant digits are enough for the bar's layout, whose widths are 328 or 628. A
// coordinate of 1000 or more would come out in exponent form, as 1e+03.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

}  // namespace

RgbImage renderSlice(const Slice &overlay, const Slice &underlay, const GreyWindow &window, const OverlayScale &scale,
                     int longestSide, const int *marked) {
  // Sizes are taken in millimetres so that voxels with unequal sides keep their proportions. A
  // slice of 100 by 50 voxels of 2 mm with a longest side of 400 becomes 400 by 200 pixels.
  const double widthMm = overlay.width * overlay.columnMm, heightMm = overlay.height * overlay.rowMm;
  const double perMm = longestSide / std::max(widthMm, heightMm);
  const int width = std::max(1, static_cast<int>(std::lround(widthMm * perMm)));
  const int height = std::max(1, static_cast<int>(std::lround(heightMm * perMm)));
  RgbImage image(width, height);
  // Only the counts of columns and rows are compared. When they differ, underlay.values is not
  // indexed and uncoloured pixels stay black.
  const bool sameGrid = underlay.width == overlay.width && underlay.height == overlay.height;
  for (int y = 0; y < height; y++) {
    // Samples at the pixel's centre: 2 rows over 4 pixels give 0.25, 0.75, 1.25 and 1.75, so rows
    // 0, 0, 1, 1.
    const int row = std::min(overlay.height - 1, static_cast<int>((y + 0.5) * overlay.height / height));
    for (int x = 0; x < width; x++) {
      const int column = std::min(overlay.width - 1, static_cast<int>((x + 0.5) * overlay.width / width));
      const std::size_t at = static_cast<std::size_t>(row) * overlay.width + column;
      Rgb colour;
      if (!overlayColour(overlay.values[at], scale, colour))
        colour = sameGrid ? greyLevel(underlay.values[at], window) : Rgb{};
      image.set(x, y, colour);
    }
  }
  if (marked != nullptr) {
    // The pixel span of the marked column and row, their centre lines, and the opening around them.
    const int x0 = static_cast<int>(std::ceil(marked[0] * static_cast<double>(width) / overlay.width - 0.5));
    // Rounding up the edge minus 0.5 finds the first pixel whose centre falls in the column,
    // matching the sampling above. With 10 columns over 40 pixels, column 3 gives 12 and 16, so it
    // covers pixels 12 to 15.
    const int x1 = static_cast<int>(std::ceil((marked[0] + 1) * static_cast<double>(width) / overlay.width - 0.5));
    const int y0 = static_cast<int>(std::ceil(marked[1] * static_cast<double>(height) / overlay.height - 0.5));
    const int y1 = static_cast<int>(std::ceil((marked[1] + 1) * static_cast<double>(height) / overlay.height - 0.5));
    // In a shrunken picture the marked column may own no pixel (x1 equals x0); it is then treated
    // as one pixel wide, and the clamp keeps the line inside the image.
    const int cx = std::clamp((x0 + std::max(x1, x0 + 1) - 1) / 2, 0, width - 1);
    const int cy = std::clamp((y0 + std::max(y1, y0 + 1) - 1) / 2, 0, height - 1);
    // The line skips the marked row's pixels and kCrosshairGap more on either side, leaving the
    // marked voxel visible.
    for (int y = 0; y < height; y++)
      if (y < y0 - kCrosshairGap || y >= std::max(y1, y0 + 1) + kCrosshairGap) image.set(cx, y, kMarkColour);
    for (int x = 0; x < width; x++)
      if (x < x0 - kCrosshairGap || x >= std::max(x1, x0 + 1) + kCrosshairGap) image.set(x, cy, kMarkColour);
  }
  return image;
}

std::string colourBarSvg(const OverlayScale &scale, bool positive, bool negative, const std::string &statistic) {
  const double barWidth = 240, barHeight = 16, gap = 60, margin = 44;
  const int segments = (positive ? 1 : 0) + (negative ? 1 : 0);
  if (segments == 0) return std::string();
  const double width = 2 * margin + segments * barWidth + (segments - 1) * gap, height = 52;
  std::string svg = "<svg class=\"colour-bar\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) +
                    "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                    "\" font-family=\"sans-serif\" font-size=\"11\" role=\"img\">";
  char element[256];
  // Left edge of the next segment; the lambda holds it by reference and moves it on after drawing.
  double x = margin;
  auto segment = [&](int sign) {
    // Left to right: negative from the largest magnitude to the threshold, positive the other way.
    for (int k = 0; k < kBarSteps; k++) {
      const double fraction = (k + 0.5) / kBarSteps;
      const double magnitude =
          scale.threshold + (sign > 0 ? fraction : 1.0 - fraction) * (scale.maximum - scale.threshold);
      Rgb c;
      overlayColour(sign * magnitude, scale, c);
      // Steps are 5 units apart but 5.3 wide, so neighbours overlap and no background shows
      // between them.
      std::snprintf(element, sizeof element,
                    "<rect x=\"%.2f\" y=\"4\" width=\"%.2f\" height=\"%g\" fill=\"#%02x%02x%02x\"/>",
                    x + k * barWidth / kBarSteps, barWidth / kBarSteps + 0.3, barHeight, c.r, c.g, c.b);
      svg += element;
    }
    const double thresholdX = sign > 0 ? x : x + barWidth, maximumX = sign > 0 ? x + barWidth : x;
    std::snprintf(element, sizeof element,
                  "<line x1=\"%.2f\" y1=\"1\" x2=\"%.2f\" y2=\"%g\" stroke=\"black\" stroke-width=\"2\"/>", thresholdX,
                  thresholdX, barHeight + 9);
    svg += element;
    // The minus sign is written as a finished entity and must not go through htmlEscaped, which
    // would escape its ampersand.
    svg += "<text x=\"" + number(thresholdX) + "\" y=\"" + number(barHeight + 20) + "\" text-anchor=\"middle\">" +
           (sign > 0 ? "" : "&#8722;") + number(scale.threshold) + "</text>";
    svg += "<text x=\"" + number(maximumX) + "\" y=\"" + number(barHeight + 20) + "\" text-anchor=\"middle\">" +
           (sign > 0 ? "" : "&#8722;") + number(scale.maximum) + "</text>";
    x += barWidth + gap;
  };
  // Negative comes first so that the two threshold ends face each other across the gap: bars at 44
  // to 284 and 344 to 584, with the shared word centred at 314.
  if (negative) segment(-1);
  if (positive) segment(+1);
  // One word for both threshold marks: under the gap between the signs, or under the one mark.
  const double wordX = segments == 2 ? margin + barWidth + gap / 2 : positive ? margin : margin + barWidth;
  svg += "<text x=\"" + number(wordX) + "\" y=\"" + number(barHeight + 33) + "\" text-anchor=\"middle\">" +
         htmlEscaped(statistic) + " threshold</text>";
  svg += "</svg>";
  return svg;
}

std::vector<int> mosaicSlices(const std::vector<float> &underlay, const int dims[3], const VoxelAxes &axes, int limit) {
  const int fixed = fixedAxisOf(axes, SliceView::Axial);
  // Voxels are stored with the first axis running fastest. Dividing an index by the fixed axis's
  // stride, modulo its length, gives the slice: for dims 4, 5, 6 and axis 1, index 27 lies in
  // slice 1.
  const std::size_t stride[3] = {1, static_cast<std::size_t>(dims[0]),
                                 static_cast<std::size_t>(dims[0]) * static_cast<std::size_t>(dims[1])};
  std::vector<long> filled(static_cast<std::size_t>(dims[fixed]), 0);
  for (std::size_t i = 0; i < underlay.size(); i++)
    if (underlay[i] != 0.0f) filled[(i / stride[fixed]) % static_cast<std::size_t>(dims[fixed])]++;
  // Needs at least one slice along the fixed axis, as an empty vector has no largest element to
  // read.
  const long fullest = *std::max_element(filled.begin(), filled.end());
  // A slice is shown when it holds a tenth of the fullest one's voxels (10 * count >= fullest).
  auto shows = [&](int k) { return fullest == 0 || 10 * filled[static_cast<std::size_t>(k)] >= fullest; };
  // Only the ends are trimmed; a sparse slice between two full ones still counts. An all-zero
  // underlay keeps the whole range.
  int first = 0, last = dims[fixed] - 1;
  while (first < last && !shows(first)) first++;
  while (last > first && !shows(last)) last--;
  const int count = last - first + 1;
  // Rounding the step up keeps the number shown within limit, and a limit below 1 acts as 1. For
  // 50 slices and a limit of 12 the step is 5 and 10 are shown; the 4 left over are split, so they
  // run from first + 2 to first + 47.
  const int step = (count + std::max(1, limit) - 1) / std::max(1, limit);
  const int shown = (count - 1) / step + 1;
  const int start = first + (count - 1 - (shown - 1) * step) / 2;
  std::vector<int> slices;
  slices.reserve(static_cast<std::size_t>(shown));
  for (int k = 0; k < shown; k++) slices.push_back(start + k * step);
  // Along an axis whose index grows towards inferior, the last index is the most inferior.
  if (!axes.increasing[fixed]) std::reverse(slices.begin(), slices.end());
  return slices;
}

}  // namespace runner
