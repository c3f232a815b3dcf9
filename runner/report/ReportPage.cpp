/*
 * Builds the results page as one self-contained HTML text and writes it to disk. reportPage first
 * checks which volumes match the grid, then settles the underlay, the colour scale, whether the
 * viewer can be included and which clusters get figures; the section builders above it only turn
 * those decisions into markup. A Drawing carries the shared volumes, axes and scales to the
 * figure, mosaic and viewer code. Pictures, volumes and scripts are all embedded, and the content
 * security policy admits the style and scripts by their digests. Text from the facts is escaped
 * where it enters the markup.
 */
#include "ReportPage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "HtmlEscaping.h"
#include "MapClusters.h"
#include "PngEncoding.h"
#include "ReportFigures.h"
#include "Sha256.h"
#include "ViewerAssets.h"
#include "ViewerVolumes.h"

namespace runner {
namespace {

constexpr int kSliceSide = 320;   // pixels along the longer edge of a cluster's slice
constexpr int kMosaicSide = 160;  // pixels along the longer edge of a mosaic tile
// Goes into the header of the survivors volume alone, to mark its values as labels and not
// measurements.
constexpr int kNiftiLabelIntent = 1002;
// Without an anatomical underlay the analysis region is drawn in one mid grey (116 of 255).
constexpr double kRegionGreyWindowHigh = 2.2;

// The same constant is hashed for the policy and written into the page, so an edit here keeps the
// two in step. A style attribute in the markup would not be covered by that hash and the browser
// would ignore it. In the narrow layout the table header is hidden and each cell's data-label
// takes its place.
const char kStyle[] =
    "body{font-family:system-ui,-apple-system,'Segoe UI',sans-serif;color:#1d1d1d;max-width:1200px;margin:0 auto;"
    "padding:0 16px 32px;line-height:1.4}"
    "header{margin-top:18px}.kicker{margin:0;color:#555;font-size:.9em}"
    "h1{font-size:1.45em;margin:.1em 0 .3em;overflow-wrap:anywhere}"
    "h2{font-size:1.15em;border-bottom:1px solid #bbb;margin-top:1.6em;padding-bottom:2px}"
    ".verdict{border-left:6px solid #2b7a2b;background:#eff7ef;padding:10px 16px;margin:12px 0}"
    ".verdict.none{border-left-color:#6b6b6b;background:#f3f3f3}"
    ".answer{font-size:1.7em;font-weight:bold;margin:0 0 .2em}.verdict p{margin:.25em 0}"
    ".warnings{border:2px solid #c26a00;background:#fff5e3;padding:4px 16px 8px;margin:12px 0}"
    ".warnings h2{border:0;margin:.4em 0 .2em;color:#8a4b00}.warnings li{margin:.2em 0;overflow-wrap:anywhere}"
    ".note{color:#555;font-size:.92em}"
    ".table-scroll{overflow-x:auto;max-width:100%}"
    "table{border-collapse:collapse}th,td{padding:3px 10px;border-bottom:1px solid #e2e2e2;vertical-align:top}"
    "table.clusters th,table.clusters td{text-align:right;white-space:nowrap}"
    "table.clusters tr.not-surviving td{color:#777}"
    "table.facts th{text-align:left;font-weight:normal;color:#555;white-space:nowrap}"
    "table.facts td{overflow-wrap:anywhere;min-width:12em}"
    "button.show-peak{font-size:.85em;padding:1px 8px}"
    ".colour-bar{display:block;max-width:100%;height:auto;margin:6px 0}"
    ".views{display:flex;flex-wrap:wrap;gap:12px 18px}"
    ".view{display:grid;grid-template-columns:1.1em minmax(0,max-content) 1.1em;align-items:center;"
    "justify-items:center;gap:2px 3px;font-size:.85em;max-width:100%}"
    ".view .caption{grid-column:1/4;color:#555}.label{font-weight:bold;color:#333}"
    "img.slice{image-rendering:pixelated;border:1px solid #999;max-width:100%;height:auto}"
    "figure.cluster{margin:1.2em 0;break-inside:avoid}figure.cluster figcaption{font-weight:bold;margin-bottom:.3em}"
    "figure.cluster.not-surviving figcaption{color:#666}"
    ".mosaic{display:grid;grid-template-columns:repeat(auto-fill,minmax(118px,1fr));gap:6px}"
    ".mosaic figure{margin:0;text-align:center;font-size:.8em;color:#555}"
    ".tile{position:relative;line-height:0}.tile img{width:100%;height:auto;image-rendering:pixelated}"
    ".tile span{position:absolute;color:#fff;font-size:11px;line-height:1;font-weight:bold;text-shadow:0 0 2px #000}"
    ".tile .l{left:3px;top:calc(50% - 6px)}.tile .r{right:3px;top:calc(50% - 6px)}"
    ".tile .t{top:3px;left:calc(50% - 4px)}.tile .b{bottom:3px;left:calc(50% - 4px)}"
    "img.plot{max-width:100%;height:auto}"
    ".viewer-frame{height:min(62vh,440px);background:#000}.viewer-frame canvas{touch-action:none}"
    ".viewer-controls{display:flex;flex-wrap:wrap;gap:8px 16px;align-items:center;margin:8px 0}"
    ".viewer-controls input{width:min(260px,60vw)}"
    ".readout{font-family:ui-monospace,monospace;font-size:.9em;min-height:1.4em;overflow-wrap:anywhere}"
    "details#run{margin-top:1.6em}details#run summary{font-size:1.15em;font-weight:bold;cursor:pointer}"
    "footer{margin-top:2em}"
    "@media (max-width:640px){.viewer-frame{height:96vw}.answer{font-size:1.4em}"
    "table.clusters thead{display:none}"
    "table.clusters,table.clusters tbody,table.clusters tr{display:block}"
    "table.clusters tr{border:1px solid #d6d6d6;margin:0 0 8px;padding:4px 10px}"
    "table.clusters td{display:flex;justify-content:space-between;gap:12px;border:0;padding:1px 0;"
    "white-space:normal}"
    "table.clusters td::before{content:attr(data-label);color:#555;text-align:left}}"
    "@media print{body{max-width:none;margin:0}#viewer,button.show-peak{display:none}a{color:inherit;"
    "text-decoration:none}.table-scroll{overflow:visible}h2{break-after:avoid}}";

// The pattern must take exactly one double; text beyond 63 characters is cut.
std::string format(const char *pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string triple(const char *pattern, const double v[3]) {
  return "(" + format(pattern, v[0]) + ", " + format(pattern, v[1]) + ", " + format(pattern, v[2]) + ")";
}

// Only the alternative text is escaped here. The address and the class go in as they are, so
// callers must pass data URLs they built themselves and fixed class names.
std::string image(const std::string &url, const std::string &cssClass, const std::string &alt, int width, int height) {
  return "<img class=\"" + cssClass + "\" src=\"" + url + "\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" alt=\"" + htmlEscaped(alt) + "\">";
}

// Only 1 takes the singular, so zero reads as "0 voxels".
std::string plural(std::size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One slice with its orientation letters at the four edges and a caption below.
std::string viewBlock(const RgbImage &picture, const Slice &slice, const std::string &caption, const std::string &alt) {
  // The style lays the block out as a grid of three columns filled in source order: corner, top,
  // corner, left, picture, right, corner, bottom, corner, then the caption across the whole width.
  // The empty spans hold the corners; without one, every later cell would move along by a place.
  std::string html = "<div class=\"view\"><span></span><span class=\"label\">" + std::string(1, slice.top) +
                     "</span><span></span><span class=\"label\">" + std::string(1, slice.left) + "</span>";
  html += image(pngDataUrl(picture), "slice", alt, picture.width, picture.height);
  html += "<span class=\"label\">" + std::string(1, slice.right) + "</span><span></span><span class=\"label\">" +
          std::string(1, slice.bottom) + "</span><span></span><span class=\"caption\">" + htmlEscaped(caption) +
          "</span></div>";
  return html;
}

// Holds references to the volumes and the underlay, so both must outlive it. reportPage keeps them
// in locals declared before the Drawing.
struct Drawing {
  const ReportVolumes &volumes;
  const std::vector<float> &underlay;  // the anatomy, or the analysis region in grey
  VoxelAxes axes;
  GreyWindow window;
  OverlayScale scale;
};

// The caller chooses the overlay: the corrected map for a surviving cluster, the statistic itself
// for one below the minimum size, whose caption then says that all voxels beyond the threshold are
// in colour. The figure's id is the target of the link in the cluster table.
std::string clusterFigure(const Drawing &d, const ReportCluster &c, const std::vector<float> &overlay,
                          int minClusterSize) {
  static const SliceView kViews[] = {SliceView::Axial, SliceView::Coronal, SliceView::Sagittal};
  static const char kWorldName[3] = {'x', 'y', 'z'};
  std::string html = "<figure class=\"cluster" + std::string(c.survives ? "" : " not-surviving") + "\" id=\"cluster-" +
                     std::to_string(c.number) + "\"><figcaption>Cluster " + std::to_string(c.number) +
                     (c.sign.empty() ? "" : " (" + htmlEscaped(c.sign) + ")") + ": " + std::to_string(c.size) +
                     " voxels, peak " + format("%.2f", c.peak) + " at " + triple("%.1f", c.peakMm) + " mm" +
                     (c.survives ? ""
                                 : "; below the minimum size of " + std::to_string(minClusterSize) +
                                       " voxels, so not a result (all voxels beyond the threshold in colour)") +
                     "</figcaption><div class=\"views\">";
  for (SliceView view : kViews) {
    // The voxel axis that stays constant in this view. Cutting at the peak's index along it makes
    // all three views pass through the same voxel.
    const int fixed = fixedAxisOf(d.axes, view);
    const int index = c.peakVoxel[fixed];
    Slice over = extractSlice(overlay.data(), d.volumes.dims, d.volumes.voxelMm, d.axes, view, index);
    Slice under = extractSlice(d.underlay.data(), d.volumes.dims, d.volumes.voxelMm, d.axes, view, index);
    int marked[2];
    // Overlay and underlay are cut with the same view and index, so one marked position serves
    // both.
    pixelOfVoxel(over, d.volumes.dims, d.axes, c.peakVoxel, marked[0], marked[1]);
    RgbImage picture = renderSlice(over, under, d.window, d.scale, kSliceSide, marked);
    // The caption needs the axis in mm, which can differ from the voxel axis: if voxel axis 0 runs
    // along y, worldAxis[0] is 1 and the caption reads "y = " with the peak's y.
    const int world = d.axes.worldAxis[fixed];
    const std::string caption =
        std::string(viewName(view)) + ", " + kWorldName[world] + " = " + format("%.1f", c.peakMm[world]) + " mm";
    html += viewBlock(picture, over, caption, "cluster " + std::to_string(c.number) + ", " + caption);
  }
  return html + "</div></figure>\n";
}

// Shows the corrected map only, so clusters below the minimum size are not meant to appear here,
// and no crosshair is drawn. The slices are chosen from the underlay, not from the results.
std::string mosaic(const Drawing &d) {
  std::vector<int> slices = mosaicSlices(d.underlay, d.volumes.dims, d.axes, kReportMosaicSlices);
  const int fixed = fixedAxisOf(d.axes, SliceView::Axial);
  std::string html = "<div class=\"mosaic\">";
  for (int z : slices) {
    Slice over =
        extractSlice(d.volumes.corrected->data(), d.volumes.dims, d.volumes.voxelMm, d.axes, SliceView::Axial, z);
    Slice grey = extractSlice(d.underlay.data(), d.volumes.dims, d.volumes.voxelMm, d.axes, SliceView::Axial, z);
    RgbImage picture = renderSlice(over, grey, d.window, d.scale, kMosaicSide);
    double voxel[3];
    // The caption's z is taken at the middle of the slice, because on a tilted grid z changes
    // across it. An axis of 91 voxels has its middle at 45, one of 64 at 31.5; the fixed axis is
    // then set to the slice's own index.
    for (int a = 0; a < 3; a++) voxel[a] = 0.5 * (d.volumes.dims[a] - 1);
    voxel[fixed] = z;
    double mm[3];
    voxelToScanner(d.volumes.voxelToMm, voxel, mm);
    const std::string caption = "z = " + format("%.1f", mm[2]) + " mm";
    html += "<figure><div class=\"tile\">" +
            image(pngDataUrl(picture), "slice", "axial slice, " + caption, picture.width, picture.height) +
            "<span class=\"l\">" + std::string(1, over.left) + "</span><span class=\"r\">" +
            std::string(1, over.right) + "</span><span class=\"t\">" + std::string(1, over.top) +
            "</span><span class=\"b\">" + std::string(1, over.bottom) + "</span></div><figcaption>" + caption +
            "</figcaption></figure>";
  }
  return html + "</div>\n";
}

// The vector drawn must have one entry for each cluster, in the same order. Sign, corrected p and
// viewer columns appear only when there is something to put in them; header and rows test the same
// flags in the same order, which keeps the cells under their headings.
std::string clusterTable(const ReportFacts &facts, const std::vector<bool> &drawn, bool viewer) {
  bool signs = false, ps = false, all = true;
  for (const ReportCluster &c : facts.clusters) {
    signs = signs || !c.sign.empty();
    ps = ps || !c.correctedP.empty();
    all = all && c.survives;
  }
  std::string html =
      "<div class=\"table-scroll\"><table class=\"clusters\" id=\"cluster-table\"><thead><tr><th>cluster</th>"
      "<th>survives</th>";
  if (signs) html += "<th>sign</th>";
  html += "<th>voxels</th><th>volume (mm&sup3;)</th><th>peak " + htmlEscaped(facts.statistic) +
          "</th><th>peak voxel (i, j, k)</th><th>peak (x, y, z) mm</th>";
  if (ps) html += "<th>corrected p</th>";
  if (viewer) html += "<th>viewer</th>";
  html += "</tr></thead><tbody>\n";
  // Each cell names its column, for the narrow layout in which every row stands as a card.
  auto cell = [](const char *column, const std::string &content) {
    // The content goes in as markup, since some cells hold links or buttons. Any text from the
    // facts must therefore be escaped before it is passed, and so must the column name.
    return std::string("<td data-label=\"") + column + "\">" + content + "</td>";
  };
  const std::string peakName = "peak " + htmlEscaped(facts.statistic);
  for (std::size_t k = 0; k < facts.clusters.size(); k++) {
    const ReportCluster &c = facts.clusters[k];
    const std::string number = std::to_string(c.number);
    // Only a cluster with a figure becomes a link; for the others the target id would not exist on
    // the page.
    html += std::string("<tr class=\"cluster") + (c.survives ? "" : " not-surviving") + "\">" +
            cell("cluster", drawn[k] ? "<a href=\"#cluster-" + number + "\">" + number + "</a>" : number) +
            cell("survives", c.survives ? "yes" : "no");
    if (signs) html += cell("sign", htmlEscaped(c.sign));
    const double voxel[3] = {static_cast<double>(c.peakVoxel[0]), static_cast<double>(c.peakVoxel[1]),
                             static_cast<double>(c.peakVoxel[2])};
    // The two bytes in the label are the superscript three in UTF-8, the character set the page
    // declares; the header writes the same sign as an entity.
    html += cell("voxels", std::to_string(c.size)) + cell("volume (mm\xC2\xB3)", format("%.1f", c.volumeMm3)) +
            cell(peakName.c_str(), format("%.2f", c.peak)) + cell("peak voxel (i, j, k)", triple("%.0f", voxel)) +
            cell("peak (x, y, z) mm", triple("%.1f", c.peakMm));
    // Once one cluster has a p, the column stands for all of them, and a cluster without one shows
    // a dash.
    if (ps) html += cell("corrected p", c.correctedP.empty() ? std::string("&ndash;") : htmlEscaped(c.correctedP));
    // The button carries the peak both as voxel indices and in mm, in data attributes for a script
    // to read. It is written as hidden, so a browser that runs no scripts shows no button that
    // does nothing.
    if (viewer)
      html += cell("viewer", "<button type=\"button\" class=\"show-peak\" hidden data-voxel=\"" +
                                 std::to_string(c.peakVoxel[0]) + "," + std::to_string(c.peakVoxel[1]) + "," +
                                 std::to_string(c.peakVoxel[2]) + "\" data-mm=\"" + format("%.6g", c.peakMm[0]) + "," +
                                 format("%.6g", c.peakMm[1]) + "," + format("%.6g", c.peakMm[2]) + "\">show</button>");
    html += "</tr>\n";
  }
  html += "</tbody></table></div>\n";
  if (!all)
    html +=
        "<p class=\"note\">Clusters marked &ldquo;no&rdquo; lie beyond the threshold but are smaller than the "
        "minimum size: they are listed for completeness, not as results.</p>\n";
  return html;
}

// The verdict: how many clusters survive, at which minimum size and threshold.
std::string verdict(const ReportFacts &facts, const std::string &rule) {
  // Only surviving clusters count towards the answer; the list may also hold clusters that miss
  // the minimum size.
  std::size_t surviving = 0;
  for (const ReportCluster &c : facts.clusters) surviving += c.survives ? 1 : 0;
  std::string html = std::string("<section id=\"verdict\" class=\"verdict") + (surviving == 0 ? " none" : "") +
                     "\"><p class=\"answer\">" +
                     (surviving == 0 ? std::string("No cluster survives")
                                     : plural(surviving, "cluster survives", "clusters survive")) +
                     "</p><p>The minimum cluster size";
  // Here and below, a value of zero means not given, and its phrase is left out of the sentence.
  if (facts.maxAlpha > 0) html += " for a familywise alpha of " + format("%g", facts.maxAlpha);
  html += " is <strong>" + plural(static_cast<std::size_t>(facts.minClusterSize), "voxel", "voxels") + "</strong>";
  if (facts.minClusterVolumeMm3 > 0) html += " (" + format("%g", facts.minClusterVolumeMm3) + " mm&sup3;)";
  html += " at " + htmlEscaped(rule);
  if (facts.voxelP > 0)
    html += " (voxel p " + format("%.3g", facts.voxelP) +
            (facts.pSided.empty() ? "" : ", " + htmlEscaped(facts.pSided)) + ")";
  html += ".";
  // Said only when some clusters fell short. With five clusters of which two survive, it reads "2
  // of the 5 clusters beyond the threshold reach it."
  if (facts.clusters.size() > surviving)
    html += " " + std::to_string(surviving) + " of the " + std::to_string(facts.clusters.size()) +
            " clusters beyond the threshold reach it.";
  html += "</p>";
  if (facts.warnings.empty()) html += "<p class=\"note\">The run printed no warning.</p>";
  return html + "</section>\n";
}

std::string warningsSection(const ReportFacts &facts) {
  // With no warnings the section is left out altogether, and the verdict says so in its place.
  if (facts.warnings.empty()) return std::string();
  std::string html = "<section id=\"warnings\" class=\"warnings\" role=\"note\"><h2>" +
                     plural(facts.warnings.size(), "warning", "warnings") + " of the run</h2><ul>";
  for (const std::string &w : facts.warnings) html += "<li>" + htmlEscaped(w) + "</li>";
  return html + "</ul></section>\n";
}

// Tells whether a script can stand verbatim inside a script element. A closing tag in any letter
// case would end the element early, and a comment opening can change how the browser finds its
// end. The search runs on a lower-case copy; the script itself is not altered.
bool inlinable(std::string_view script) {
  std::string lower(script);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which
  // plain chars beyond ASCII may have.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("</script") == std::string::npos && lower.find("<!--") == std::string::npos;
}

// The volumes the viewer shows: the underlay as grey levels, the statistic, the surviving clusters
// as labels (drawn as outlines); their base64 in data blocks the page's script reads.
// Scanner mm to voxel indices: the inverse of the affine's 3 x 4 part, row by row; zeros when the
// affine is singular.
std::vector<std::vector<double>> mmToVoxel(const Affine &a) {
  // The determinant of the 3 x 3 part, expanded along the first row; the translation plays no part
  // in it.
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  std::vector<std::vector<double>> inverse(3, std::vector<double>(4, 0.0));
  // Written as a negated comparison so that a determinant that is not a number also ends here:
  // every comparison with NaN is false.
  if (!(std::fabs(det) > 0) || !std::isfinite(det)) return inverse;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) {
      // The cofactor of (c, r), over the determinant.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      // Taking the indices cyclically builds the alternating sign into the cofactor, so no
      // separate factor is needed. For r = 0, c = 1 the rows are 2 and 0 and the columns 1 and 2,
      // which gives a[2][1] * a[0][2] - a[2][2] * a[0][1], already negated.
      inverse[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
    }
  // The last column undoes the translation and needs the finished 3 x 3 inverse. With 2 mm voxels
  // along x and an offset of -90, the factor is 0.5 and this entry 45, so x = 0 mm falls on voxel
  // 45.
  for (int r = 0; r < 3; r++)
    inverse[r][3] = -(inverse[r][0] * a[0][3] + inverse[r][1] * a[1][3] + inverse[r][2] * a[2][3]);
  return inverse;
}

// Returns the configuration and the three volumes as data blocks, or an empty string if one volume
// cannot be packed. The statistic must be present, which viewerSection ensures by returning early
// when a reason against the viewer is given.
std::string viewerData(const ReportFacts &facts, const Drawing &d, double vmax, bool negative, int survivors,
                       const double start[3]) {
  ViewerVolume base;
  for (int a = 0; a < 3; a++) {
    base.dims[a] = d.volumes.dims[a];
    base.voxelMm[a] = d.volumes.voxelMm[a];
  }
  base.voxelToMm = d.volumes.voxelToMm;
  // The three volumes share one geometry and differ only in the array that is filled, which keeps
  // them aligned voxel for voxel.
  ViewerVolume grey = base, statistic = base, labels = base;
  grey.bytes.resize(d.underlay.size());
  // The grey window is applied here, so the viewer gets finished levels; that is why the
  // configuration gives the underlay the plain window 0 to 255.
  for (std::size_t i = 0; i < d.underlay.size(); i++) grey.bytes[i] = greyLevel(d.underlay[i], d.window).r;
  statistic.floats = *d.volumes.statistic;
  labels.intentCode = kNiftiLabelIntent;
  labels.shorts.resize(d.underlay.size());
  for (std::size_t i = 0; i < labels.shorts.size(); i++) {
    // Without labels, every non-zero voxel of the corrected map gets label 1, in keeping with the
    // survivors count of 1 set by the caller.
    const int label = d.volumes.labels != nullptr ? (*d.volumes.labels)[i] : (*d.volumes.corrected)[i] != 0.0f;
    // Held to the range of 16 unsigned bits, so that a label of 70000 becomes 65535 and does not
    // wrap round to a small one.
    labels.shorts[i] = static_cast<std::uint16_t>(std::clamp(label, 0, 65535));
  }
  std::string blocks;
  const std::pair<const char *, const ViewerVolume *> volumes[] = {
      {"viewer-underlay", &grey}, {"viewer-statistic", &statistic}, {"viewer-survivors", &labels}};
  for (const auto &v : volumes) {
    // One failed volume gives up all of them, and the caller then prints a note in place of the
    // viewer.
    const std::string file = niftiGzip(*v.second);
    if (file.empty()) return std::string();
    blocks += "<script type=\"application/octet-stream\" id=\"" + std::string(v.first) + "\">" +
              base64(reinterpret_cast<const std::uint8_t *>(file.data()), file.size()) + "</script>\n";
  }
  // The element ids above and the keys here are what a script has to go by, so renaming one means
  // changing its reader too. The crosshair gap follows the longest voxel edge: voxels of 3 x 3 x 4
  // mm give 10 mm.
  nlohmann::json config = {
      {"statistic", facts.statistic},
      {"threshold", facts.threshold},
      {"vmax", vmax},
      {"negative", negative},
      {"underlayWindow", {0, 255}},
      {"survivors", survivors},
      {"crosshairGapMm", 2.5 * std::max({d.volumes.voxelMm[0], d.volumes.voxelMm[1], d.volumes.voxelMm[2]})},
      {"mmToVoxel", mmToVoxel(d.volumes.voxelToMm)},
      {"start", {start[0], start[1], start[2]}}};
  std::string json = config.dump();
  // No "</script>" or "<!--" can end or bend the data block: "<" is written as its escape.
  std::string safe;
  // In JSON a "<" can only stand inside a string, where the escape reads back as the same
  // character, so the parsed configuration is unchanged.
  for (char c : json) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return "<script type=\"application/json\" id=\"viewer-config\">" + safe + "</script>\n" + blocks;
}

// The section appears in either case: with a reason in unavailable it shrinks to a note, otherwise
// it holds the canvas, the controls and the data. The state is also written as an attribute on the
// section.
std::string viewerSection(const ReportFacts &facts, const Drawing &d, double vmax, bool negative,
                          const std::string &unavailable) {
  std::string html = "<section id=\"viewer\" data-state=\"" +
                     std::string(unavailable.empty() ? "loading" : "unavailable") + "\"><h2>Interactive viewer</h2>";
  if (!unavailable.empty())
    return html + "<p class=\"note\" id=\"viewer-status\">The interactive viewer is not part of this page (" +
           htmlEscaped(unavailable) + "); the figures below show the clusters.</p></section>\n";
  // The highest label in use, not a count of clusters.
  int survivors = 0;
  if (d.volumes.labels != nullptr)
    for (int label : *d.volumes.labels) survivors = std::max(survivors, label);
  else
    survivors = 1;
  // The viewer opens at the first surviving cluster's peak (or the first cluster's, or the grid's
  // centre), in mm: the viewer holds the volumes in its own orientation.
  double centre[3], start[3];
  // The division is between integers, so the centre is a whole voxel index: 45 for 91 voxels, 32
  // for 64.
  for (int a = 0; a < 3; a++) centre[a] = d.volumes.dims[a] / 2;
  voxelToScanner(d.volumes.voxelToMm, centre, start);
  const ReportCluster *first = nullptr;
  // The first cluster is taken at once and gives way only to a surviving one; after that nothing
  // replaces it. With survival no, yes, yes, the second cluster is chosen.
  for (const ReportCluster &c : facts.clusters)
    if (first == nullptr || (c.survives && !first->survives)) first = &c;
  if (first != nullptr)
    for (int a = 0; a < 3; a++) start[a] = first->peakMm[a];
  // Built before the canvas and controls are added, so that a failure can still return a section
  // without them.
  const std::string data = viewerData(facts, d, vmax, negative, survivors, start);
  if (data.empty())
    return html +
           "<p class=\"note\" id=\"viewer-status\">The interactive viewer is not part of this page (its "
           "volumes could not be written); the figures below show the clusters.</p></section>\n";
  // The slider reaches down to a quarter of the run's threshold and up to the top of the colour
  // scale in steps of a 400th of that top: a threshold of 3 and a vmax of 8 give 0.75 to 8 by
  // 0.02.
  const double low = facts.threshold / 4, step = std::max(vmax, facts.threshold) / 400;
  const std::string name = htmlEscaped(facts.statistic);
  html +=
      "<p class=\"note\" id=\"viewer-status\">Starting the viewer&hellip;</p>"
      "<div class=\"viewer-frame\"><canvas id=\"viewer-canvas\" aria-label=\"the map over its underlay in three "
      "views\"></canvas></div>"
      "<div class=\"viewer-controls\"><label for=\"viewer-threshold\">display threshold |" +
      name + "| &ge; <output id=\"viewer-threshold-value\">" + format("%.2f", facts.threshold) +
      "</output></label><input type=\"range\" id=\"viewer-threshold\" min=\"" + format("%.4g", low) + "\" max=\"" +
      format("%.4g", std::max(vmax, facts.threshold)) + "\" step=\"" + format("%.3g", step) + "\" value=\"" +
      format("%.6g", facts.threshold) +
      "\"><span><button type=\"button\" id=\"viewer-zoom-in\">zoom in</button> <button type=\"button\" "
      "id=\"viewer-zoom-out\">zoom out</button> <button type=\"button\" id=\"viewer-zoom-reset\">reset</button>"
      "</span></div><p class=\"readout\" id=\"viewer-readout\">Click or tap a view to move the crosshair.</p>"
      "<p class=\"note\">The map beyond the display threshold in colour (" +
      format("%g", facts.threshold) + " red to " + format("%g", vmax) + " yellow" +
      (negative ? "; below minus it, blue to cyan" : "") +
      ") over the underlay; the surviving clusters outlined in white. The display threshold changes only "
      "what is coloured: the clusters and their sizes are those of the run's threshold.</p>\n" +
      data + "</section>\n";
  return html;
}

}  // namespace

// A fixed top for each statistic lets pages of the same statistic be compared by colour. It gives
// way only when it does not exceed the threshold: for t, 3.1 gives 8, while a threshold of 8 gives
// 16.
double defaultVmax(const std::string &statistic, double threshold) {
  const double fixed = statistic == "r" ? 1.0 : statistic == "F" ? 40.0 : 8.0;
  return fixed > threshold ? fixed : 2 * threshold;
}

// The decisions come before the markup that depends on them: the policy in the head needs to know
// whether the viewer is included, and the cluster table needs to know which figures will follow.
std::string reportPage(const ReportFacts &facts, const ReportVolumes &volumes, bool withViewer) {
  // Converting the first factor makes the whole product a size_t, so a large grid does not
  // overflow int.
  const std::size_t count = static_cast<std::size_t>(volumes.dims[0]) * volumes.dims[1] * volumes.dims[2];
  auto fits = [count](const auto *v) { return v != nullptr && v->size() == count; };
  // The corrected map must be there, while underlay and region may be missing; one that is given
  // must match the grid. Slices are read through bare pointers using the dimensions, so a shorter
  // vector would be read past its end. If this fails, the page still has its verdict, table and
  // facts.
  const bool drawable = count > 0 && fits(volumes.corrected) &&
                        (volumes.underlay == nullptr || fits(volumes.underlay)) &&
                        (volumes.region == nullptr || fits(volumes.region));
  const bool withStatistic = drawable && fits(volumes.statistic);
  // Labels of the wrong size do not stop the drawing. They are taken out of the local copy, and
  // the viewer falls back to outlining the corrected map.
  const bool withLabels = volumes.labels != nullptr && volumes.labels->size() == count;
  ReportVolumes checked = volumes;
  if (!withLabels) checked.labels = nullptr;

  // The underlay, or the analysis region in one grey.
  std::vector<float> region;
  // Ones inside the analysis region and zeros outside, or ones throughout when no region is given.
  // It has to be filled before the reference below is used for drawing.
  if (drawable && volumes.underlay == nullptr) {
    region.assign(count, 1.0f);
    if (volumes.region != nullptr)
      for (std::size_t i = 0; i < count; i++) region[i] = (*volumes.region)[i] != 0 ? 1.0f : 0.0f;
  }
  const std::vector<float> &underlay = volumes.underlay != nullptr ? *volumes.underlay : region;

  // A vmax of zero or less means none was set, so the statistic's default applies.
  const double vmax = facts.vmax > 0 ? facts.vmax : defaultVmax(facts.statistic, facts.threshold);
  // Stays empty as long as nothing stands against the viewer; otherwise it holds the first reason
  // that applies, worded to fit inside the note's brackets.
  std::string unavailable;
  const std::string_view library = viewerLibrary();
  if (!withViewer)
    unavailable = "left out of this page";
  else if (library.empty())
    unavailable = viewerUnavailableReason().empty()
                      ? std::string("the runner was built without it")
                      : "the runner was built without it: " + std::string(viewerUnavailableReason());
  else if (!inlinable(library))
    unavailable = "the bundled viewer holds text that cannot be inlined";
  else if (!withStatistic)
    unavailable = "the map's values were not handed to the page";

  const std::string_view script = pageScript();
  // Decides on the library's digest, its script element and the viewer buttons together, so that a
  // page without a viewer carries none of them.
  const bool viewer = drawable && unavailable.empty();
  // The scripts' digests in the order the scripts stand: the library's, then the page's own.
  std::string csp = "default-src 'none'; img-src data:; style-src '" + cspHashSource(kStyle) + "'; script-src";
  if (viewer) csp += " '" + cspHashSource(library) + "'";
  csp += " '" + cspHashSource(script) + "'";
  csp += "; base-uri 'none'; form-action 'none'";

  const std::string name = htmlEscaped(facts.mapName);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
      csp +
      "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Orvalis: " +
      name + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  const std::string rule =
      facts.thresholdRule.empty() ? facts.statistic + " > " + format("%g", facts.threshold) : facts.thresholdRule;
  html += "<header><p class=\"kicker\">Orvalis cluster-level correction</p><h1>" + name + "</h1></header>\n";
  html += verdict(facts, rule);
  html += warningsSection(facts);

  // Which clusters get slices: the surviving ones first, then, while there is room, the few largest
  // of the others (drawn from the map itself, so their voxels show); the viewer shows every one.
  std::vector<bool> drawn(facts.clusters.size(), false);
  // The first pass takes surviving clusters, the second the others, and both share one limit on
  // figures. Each pass follows the order of facts.clusters, so the largest of the others come
  // first only if the list is sorted that way.
  int figures = 0, others = 0;
  for (int pass = 0; pass < 2 && drawable; pass++)
    for (std::size_t k = 0; k < facts.clusters.size() && figures < kReportFigureClusters; k++) {
      const bool survives = facts.clusters[k].survives;
      // A cluster that does not survive is drawn from the statistic, so without one it is passed
      // over; this is what allows the statistic to be dereferenced when the figures are made.
      if (survives != (pass == 0) || (!survives && (!withStatistic || others == kReportOtherFigureClusters))) continue;
      drawn[k] = true;
      figures++;
      others += survives ? 0 : 1;
    }

  // Refers to the local copy with the checked labels, not to the caller's volumes.
  Drawing d{checked, underlay, voxelAxes(volumes.voxelToMm),
            volumes.underlay != nullptr ? greyWindow(*volumes.underlay) : GreyWindow{0, kRegionGreyWindowHigh},
            OverlayScale{}};
  d.scale.threshold = facts.threshold;
  // Raised to the threshold if vmax lies below it, so that the scale does not run backwards.
  d.scale.maximum = std::max(vmax, facts.threshold);
  bool positive = false, negative = false;
  if (drawable) {
    // Looks for the signs that will be coloured. Values that are zero, not finite or short of the
    // threshold do not count towards the colour bar.
    for (float v : *volumes.corrected) {
      if (!std::isfinite(v) || v == 0.0f || std::fabs(v) < facts.threshold) continue;
      positive = positive || v > 0;
      negative = negative || v < 0;
    }
    // A drawn cluster may be missing from the corrected map, so the sign of its peak counts as
    // well.
    for (std::size_t k = 0; k < facts.clusters.size(); k++)
      if (drawn[k]) {
        positive = positive || facts.clusters[k].peak > 0;
        negative = negative || facts.clusters[k].peak < 0;
      }
  }
  // Kept apart from negative because the viewer shows the whole statistic: it can hold values
  // below minus the threshold even when no negative cluster is drawn, and the viewer's legend must
  // then mention blue.
  bool mapNegative = negative;
  if (withStatistic)
    for (float v : *volumes.statistic) mapNegative = mapNegative || v <= -facts.threshold;

  if (drawable) html += viewerSection(facts, d, vmax, mapNegative, unavailable);

  html += "<section id=\"clusters\"><h2>Clusters</h2>";
  if (facts.clusters.empty())
    html += "<p>No cluster reaches the minimum size.</p>\n";
  else
    html += clusterTable(facts, drawn, viewer);
  html += "</section>\n";

  if (drawable) {
    // One bar and one sentence on the colours serve both the cluster figures and the mosaic. With
    // neither sign present the bar is empty.
    const std::string bar = positive || negative ? colourBarSvg(d.scale, positive, negative, facts.statistic) : "";
    const std::string underlayWords =
        volumes.underlay != nullptr
            ? htmlEscaped(facts.underlayName.empty() ? std::string("the underlay") : facts.underlayName) + " in grey"
            : std::string("the analysis region in grey (no --underlay given)");
    const std::string range =
        "Colours from the threshold " + format("%g", facts.threshold) + " to " + format("%g", vmax) +
        (negative ? " (and from minus the threshold to minus it)" : "") +
        (facts.vmax > 0 ? ", as --vmax sets"
                        : ", the same on every page of a " + htmlEscaped(facts.statistic) + " map (--vmax sets it)") +
        (vmax <= facts.threshold ? "; --vmax is at or below the threshold, so every coloured "
                                   "voxel takes the top colour"
                                 : "") +
        ".";
    if (figures > 0) {
      html +=
          "<section id=\"figures\"><h2>Clusters on slices</h2><p class=\"note\">Slices through each cluster's "
          "peak (at the green crosshair), surviving voxels in colour over " +
          underlayWords + "; neurological convention (the subject's left on the left); voxel axes " +
          axisCodes(d.axes) + ". " + range + "</p>\n" + bar + "\n";
      // Goes in table order, not in the order of choice, so the figures follow the same sequence
      // as the rows that link to them.
      for (std::size_t k = 0; k < facts.clusters.size(); k++)
        if (drawn[k])
          html +=
              clusterFigure(d, facts.clusters[k], facts.clusters[k].survives ? *volumes.corrected : *volumes.statistic,
                            facts.minClusterSize);
      // Each figure stands for one cluster, so a smaller count means that some were left out and
      // the reader is sent to the table.
      if (static_cast<std::size_t>(figures) < facts.clusters.size())
        html += "<p class=\"note\">" + std::to_string(figures) + " of the " + std::to_string(facts.clusters.size()) +
                " clusters are drawn here; the table lists them all" +
                (viewer ? ", and its buttons show each in the viewer" : "") + ".</p>\n";
      html += "</section>\n";
    }
    html +=
        "<section id=\"mosaic\"><h2>Axial slices of the corrected map</h2><p class=\"note\">Inferior to "
        "superior, evenly spaced; the surviving clusters in colour over " +
        underlayWords + ". " + range + "</p>\n" + bar + "\n" + mosaic(d) + "</section>\n";
  }

  html += "<section id=\"plot\"><h2>Correction table</h2>";
  if (facts.plotSvg.empty()) {
    html += "<p>No plot.</p>";
  } else {
    // Embedded as an image and not as inline markup: the policy allows images from data URLs, and
    // a browser runs no scripts inside an SVG shown this way.
    const std::string url = "data:image/svg+xml;base64," +
                            base64(reinterpret_cast<const std::uint8_t *>(facts.plotSvg.data()), facts.plotSvg.size());
    html += image(url, "plot", "alpha against cluster size", 720, 440);
  }
  html += "</section>\n";

  html +=
      "<details id=\"run\"><summary>Run facts: inputs, parameters and provenance</summary>"
      "<div class=\"table-scroll\"><table class=\"facts\"><tbody>\n";
  // Label and value are plain text in the facts and are escaped here, so they must not be escaped
  // beforehand.
  for (const ReportFact &f : facts.run)
    html += "<tr><th>" + htmlEscaped(f.label) + "</th><td>" + htmlEscaped(f.value) + "</td></tr>\n";
  html += "</tbody></table></div></details>\n";

  html += "<footer class=\"note\"><p>Written by " + htmlEscaped(facts.generator) + ".</p></footer>\n";
  // The library stands before the page's own script, and both come after the canvas and data
  // blocks. Inline scripts run as soon as they are parsed, so what they look for must already be
  // in the page.
  if (viewer) html += "<script>" + std::string(library) + "</script>\n";
  html += "<script>" + std::string(script) + "</script>\n</body>\n</html>\n";
  return html;
}

// Returns false and fills error when the file cannot be opened, written or closed; on success
// error is left as it was.
bool writeReportPage(const std::string &path, const ReportFacts &facts, const ReportVolumes &volumes,
                     std::string &error) {
  // The page is complete in memory before the file is opened, as opening it empties a file already
  // there.
  const std::string page = reportPage(facts, volumes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(page.data(), static_cast<std::streamsize>(page.size()));
  if (out.is_open()) out.close();  // a failed close loses the page's end
  // The stream remembers a failure from any of the steps above, so this one test covers opening,
  // writing and closing.
  if (!out) {
    error = "'" + path + "': cannot be written";
    return false;
  }
  return true;
}

}  // namespace runner
