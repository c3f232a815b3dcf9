#include "ReportPage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "MapClusters.h"
#include "HtmlEscaping.h"
#include "PngEncoding.h"
#include "ReportFigures.h"

namespace runner {
namespace {

constexpr int kSliceSide = 200;   // pixels along the longer edge of a cluster's slice
constexpr int kMosaicSide = 120;  // pixels along the longer edge of a mosaic tile

const char kStyle[] =
    "body{font-family:sans-serif;color:#222;max-width:1100px;margin:1.5em auto;padding:0 1em;line-height:1.35}"
    "h1{font-size:1.5em;margin-bottom:.2em}h2{font-size:1.2em;border-bottom:1px solid #bbb;margin-top:1.6em}"
    "table{border-collapse:collapse}th,td{padding:2px 10px;border-bottom:1px solid #e2e2e2;vertical-align:top}"
    "table.facts th{text-align:left;font-weight:normal;color:#555}"
    "table.clusters td{text-align:right}table.clusters th{text-align:right}"
    ".note{color:#555;font-size:.92em}.warnings li{color:#8a4b00}"
    ".views{display:flex;flex-wrap:wrap;gap:14px}"
    ".view{display:grid;grid-template-columns:auto auto auto;align-items:center;justify-items:center;"
    "gap:2px 4px;font-size:.85em}"
    ".view .caption{grid-column:1/4;color:#555}.label{font-weight:bold;color:#333}"
    "img.slice{image-rendering:pixelated;border:1px solid #999}"
    ".mosaic{display:flex;flex-wrap:wrap;gap:6px}.mosaic figure{margin:0;text-align:center;font-size:.8em;color:#555}"
    "figure.cluster{margin:1em 0;break-inside:avoid}figure.cluster figcaption{font-weight:bold;margin-bottom:.3em}"
    "img.plot{max-width:100%;height:auto}"
    "@media print{body{max-width:none;margin:0}a{color:inherit;text-decoration:none}"
    "section{break-inside:auto}h2{break-after:avoid}}";

std::string format(const char *pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string triple(const char *pattern, const double v[3]) {
  return "(" + format(pattern, v[0]) + ", " + format(pattern, v[1]) + ", " + format(pattern, v[2]) + ")";
}

std::string image(const std::string &url, const std::string &cssClass, const std::string &alt, int width, int height) {
  return "<img class=\"" + cssClass + "\" src=\"" + url + "\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" alt=\"" + htmlEscaped(alt) + "\">";
}

// One slice with its orientation letters at the four edges and a caption below.
std::string viewBlock(const RgbImage &picture, const Slice &slice, const std::string &caption, const std::string &alt) {
  std::string html = "<div class=\"view\"><span></span><span class=\"label\">" + std::string(1, slice.top) +
                     "</span><span></span><span class=\"label\">" + std::string(1, slice.left) + "</span>";
  html += image(pngDataUrl(picture), "slice", alt, picture.width, picture.height);
  html += "<span class=\"label\">" + std::string(1, slice.right) + "</span><span></span><span class=\"label\">" +
          std::string(1, slice.bottom) + "</span><span></span><span class=\"caption\">" + htmlEscaped(caption) +
          "</span></div>";
  return html;
}

struct Drawing {
  const ReportVolumes &volumes;
  VoxelAxes axes;
  GreyWindow window;
  OverlayScale scale;
};

std::string clusterFigure(const Drawing &d, const ReportCluster &c) {
  static const SliceView kViews[] = {SliceView::Axial, SliceView::Coronal, SliceView::Sagittal};
  static const char kWorldName[3] = {'x', 'y', 'z'};
  std::string html = "<figure class=\"cluster\" id=\"cluster-" + std::to_string(c.number) + "\"><figcaption>Cluster " +
                     std::to_string(c.number) + (c.sign.empty() ? "" : " (" + htmlEscaped(c.sign) + ")") + ": " +
                     std::to_string(c.size) + " voxels, peak " + format("%.2f", c.peak) + " at " +
                     triple("%.1f", c.peakMm) + " mm</figcaption><div class=\"views\">";
  for (SliceView view : kViews) {
    const int fixed = fixedAxisOf(d.axes, view);
    const int index = c.peakVoxel[fixed];
    Slice over = extractSlice(d.volumes.corrected->data(), d.volumes.dims, d.volumes.voxelMm, d.axes, view, index);
    Slice under = extractSlice(d.volumes.underlay->data(), d.volumes.dims, d.volumes.voxelMm, d.axes, view, index);
    int marked[2];
    pixelOfVoxel(over, d.volumes.dims, d.axes, c.peakVoxel, marked[0], marked[1]);
    RgbImage picture = renderSlice(over, under, d.window, d.scale, kSliceSide, marked);
    const int world = d.axes.worldAxis[fixed];
    const std::string caption =
        std::string(viewName(view)) + ", " + kWorldName[world] + " = " + format("%.1f", c.peakMm[world]) + " mm";
    html += viewBlock(picture, over, caption, "cluster " + std::to_string(c.number) + ", " + caption);
  }
  return html + "</div></figure>\n";
}

std::string mosaic(const Drawing &d) {
  const std::vector<float> &under = *d.volumes.underlay;
  std::vector<int> slices = mosaicSlices(under, d.volumes.dims, d.axes, kReportMosaicSlices);
  const int fixed = fixedAxisOf(d.axes, SliceView::Axial);
  std::string html = "<div class=\"mosaic\">";
  for (int z : slices) {
    Slice over =
        extractSlice(d.volumes.corrected->data(), d.volumes.dims, d.volumes.voxelMm, d.axes, SliceView::Axial, z);
    Slice grey = extractSlice(under.data(), d.volumes.dims, d.volumes.voxelMm, d.axes, SliceView::Axial, z);
    RgbImage picture = renderSlice(over, grey, d.window, d.scale, kMosaicSide);
    double voxel[3];
    for (int a = 0; a < 3; a++) voxel[a] = 0.5 * (d.volumes.dims[a] - 1);
    voxel[fixed] = z;
    double mm[3];
    voxelToScanner(d.volumes.voxelToMm, voxel, mm);
    const std::string caption = "z = " + format("%.1f", mm[2]) + " mm";
    html += "<figure>" + image(pngDataUrl(picture), "slice", "axial slice, " + caption, picture.width, picture.height) +
            "<figcaption>" + caption + "</figcaption></figure>";
  }
  return html + "</div>\n";
}

std::string clusterTable(const ReportFacts &facts) {
  bool signs = false, ps = false;
  for (const ReportCluster &c : facts.clusters) {
    signs = signs || !c.sign.empty();
    ps = ps || !c.correctedP.empty();
  }
  std::string html = "<table class=\"clusters\" id=\"cluster-table\"><thead><tr><th>cluster</th>";
  if (signs) html += "<th>sign</th>";
  html += "<th>voxels</th><th>volume (mm&sup3;)</th><th>peak " + htmlEscaped(facts.statistic) +
          "</th><th>peak voxel (i, j, k)</th><th>peak (x, y, z) mm</th>";
  if (ps) html += "<th>corrected p</th>";
  html += "</tr></thead><tbody>\n";
  for (std::size_t k = 0; k < facts.clusters.size(); k++) {
    const ReportCluster &c = facts.clusters[k];
    const std::string number = std::to_string(c.number);
    const bool drawn = k < static_cast<std::size_t>(kReportFigureClusters);
    html += "<tr class=\"cluster\"><td>" + (drawn ? "<a href=\"#cluster-" + number + "\">" + number + "</a>" : number) +
            "</td>";
    if (signs) html += "<td>" + htmlEscaped(c.sign) + "</td>";
    const double voxel[3] = {static_cast<double>(c.peakVoxel[0]), static_cast<double>(c.peakVoxel[1]),
                             static_cast<double>(c.peakVoxel[2])};
    html += "<td>" + std::to_string(c.size) + "</td><td>" + format("%.1f", c.volumeMm3) + "</td><td>" +
            format("%.2f", c.peak) + "</td><td>" + triple("%.0f", voxel) + "</td><td>" + triple("%.1f", c.peakMm) +
            "</td>";
    if (ps) html += "<td>" + (c.correctedP.empty() ? std::string("&ndash;") : htmlEscaped(c.correctedP)) + "</td>";
    html += "</tr>\n";
  }
  return html + "</tbody></table>\n";
}

}  // namespace

std::string reportPage(const ReportFacts &facts, const ReportVolumes &volumes) {
  const std::string name = htmlEscaped(facts.mapName);
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Orvalis: " + name +
                     "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  const std::string rule =
      facts.thresholdRule.empty() ? facts.statistic + " > " + format("%g", facts.threshold) : facts.thresholdRule;
  html += "<h1>Cluster-level correction of " + name + "</h1>\n<p class=\"note\">Minimum cluster size " +
          std::to_string(facts.minClusterSize) + " voxels at " + htmlEscaped(rule) + "; " +
          std::to_string(facts.clusters.size()) +
          (facts.clusters.size() == 1 ? " cluster survives." : " clusters survive.") + "</p>\n";

  html += "<section id=\"run\"><h2>Run</h2><table class=\"facts\"><tbody>\n";
  for (const ReportFact &f : facts.run)
    html += "<tr><th>" + htmlEscaped(f.label) + "</th><td>" + htmlEscaped(f.value) + "</td></tr>\n";
  html += "</tbody></table></section>\n";

  html += "<section id=\"warnings\"><h2>Warnings</h2>";
  if (facts.warnings.empty()) {
    html += "<p>The run printed no warning.</p>";
  } else {
    html += "<ul class=\"warnings\">";
    for (const std::string &w : facts.warnings) html += "<li>" + htmlEscaped(w) + "</li>";
    html += "</ul>";
  }
  html += "</section>\n";

  html += "<section id=\"clusters\"><h2>Clusters</h2>";
  if (facts.clusters.empty())
    html += "<p>No cluster reaches the minimum size.</p>\n";
  else
    html += clusterTable(facts);
  if (facts.clusters.size() > static_cast<std::size_t>(kReportFigureClusters))
    html += "<p class=\"note\">The " + std::to_string(kReportFigureClusters) +
            " largest clusters are drawn below; the cluster report lists them all.</p>\n";
  html += "</section>\n";

  html += "<section id=\"plot\"><h2>Correction table</h2>";
  if (facts.plotSvg.empty()) {
    html += "<p>No plot.</p>";
  } else {
    const std::string url = "data:image/svg+xml;base64," +
                            base64(reinterpret_cast<const std::uint8_t *>(facts.plotSvg.data()), facts.plotSvg.size());
    html += image(url, "plot", "alpha against cluster size", 720, 440);
  }
  html += "</section>\n";

  const std::size_t count = static_cast<std::size_t>(volumes.dims[0]) * volumes.dims[1] * volumes.dims[2];
  const bool drawable = volumes.corrected != nullptr && volumes.underlay != nullptr && count > 0 &&
                        volumes.corrected->size() == count && volumes.underlay->size() == count;
  if (drawable) {
    Drawing d{volumes, voxelAxes(volumes.voxelToMm), greyWindow(*volumes.underlay), OverlayScale{}};
    bool positive = false, negative = false;
    double largest = 0;
    for (float v : *volumes.corrected) {
      if (!std::isfinite(v) || v == 0.0f || std::fabs(v) < facts.threshold) continue;
      positive = positive || v > 0;
      negative = negative || v < 0;
      largest = std::max(largest, static_cast<double>(std::fabs(v)));
    }
    d.scale.threshold = facts.threshold;
    d.scale.maximum = std::max(largest, facts.threshold);
    const std::string underlay =
        facts.underlayName.empty() ? std::string("the map itself") : htmlEscaped(facts.underlayName);
    html +=
        "<section id=\"figures\"><h2>Clusters on slices</h2><p class=\"note\">Slices through each cluster's "
        "peak (green ticks at the edges), surviving voxels in colour over " +
        underlay + " in grey; neurological convention (the subject's left on the left); voxel axes " +
        axisCodes(d.axes) + ".</p>\n";
    if (positive || negative) html += colourBarSvg(d.scale, positive, negative, facts.statistic) + "\n";
    for (std::size_t k = 0; k < facts.clusters.size() && k < static_cast<std::size_t>(kReportFigureClusters); k++)
      html += clusterFigure(d, facts.clusters[k]);
    html +=
        "</section>\n<section id=\"mosaic\"><h2>Axial slices of the corrected map</h2>\n" + mosaic(d) + "</section>\n";
  }
  html += "<footer class=\"note\"><p>Written by " + htmlEscaped(facts.generator) + ".</p></footer>\n</body>\n</html>\n";
  return html;
}

bool writeReportPage(const std::string &path, const ReportFacts &facts, const ReportVolumes &volumes,
                     std::string &error) {
  const std::string page = reportPage(facts, volumes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(page.data(), static_cast<std::streamsize>(page.size()));
  if (out.is_open()) out.close();  // a failed close loses the page's end
  if (!out) {
    error = "'" + path + "': cannot be written";
    return false;
  }
  return true;
}

}  // namespace runner
