// Tests of the results page's pieces: slices and orientation labels from the affine, colours,
// PNG and base64, escaping of file and header texts, the page's structure; and the runner
// writing it (--underlay, --no-report).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ColourMapping.h"
#include "HtmlEscaping.h"
#include "PngEncoding.h"
#include "ReportFigures.h"
#include "ReportFromRecord.h"
#include "ReportPage.h"
#include "RunRecord.h"
#include "SliceExtraction.h"
#include "runner_test_support.h"

using namespace runner;

using namespace runnertest;

namespace {

Affine affineOf(const double columns[3][3]) {
  Affine a{};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) a[r][c] = columns[c][r];
  a[3][3] = 1;
  return a;
}

std::size_t countOf(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// ---------------------------------------------------------------------------------------------
// A map with one bright voxel: where it lands on each view, and the letters at the edges.

struct ViewExpectation {
  int column, row, width, height;
};

struct OrientationCase {
  const char *name;
  double columns[3][3];  // the affine's columns: scanner direction of voxel axes i, j, k
  const char *codes;
  ViewExpectation axial, coronal, sagittal;
};

// dims 5 x 6 x 7, the bright voxel at (1, 2, 3).
const OrientationCase kOrientationCases[] = {
    {"RAS", {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, "RAS", {1, 3, 5, 6}, {1, 3, 5, 7}, {2, 3, 6, 7}},
    // Stored with i running to the subject's left: voxel 1 of 5 lies right of the middle.
    {"LAS", {{-2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, "LAS", {3, 3, 5, 6}, {3, 3, 5, 7}, {2, 3, 6, 7}},
    {"LPI", {{-2, 0, 0}, {0, -2, 0}, {0, 0, -2}}, "LPI", {3, 2, 5, 6}, {3, 3, 5, 7}, {3, 3, 6, 7}},
    // i along z, j along x, k along y.
    {"SRA", {{0, 0, 2}, {2, 0, 0}, {0, 2, 0}}, "SRA", {2, 3, 6, 7}, {2, 3, 6, 5}, {3, 3, 7, 5}},
    // 20 degrees about z: still closest to RAS.
    {"oblique", {{1.879, 0.684, 0}, {-0.684, 1.879, 0}, {0, 0, 2}}, "RAS", {1, 3, 5, 6}, {1, 3, 5, 7}, {2, 3, 6, 7}},
};

void PrintTo(const OrientationCase &c, std::ostream *out) { *out << c.name; }

class SliceOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(SliceOrientation, BrightVoxelLandsAtItsPixelWithTheSideLabels) {
  const OrientationCase &c = GetParam();
  const int dims[3] = {5, 6, 7};
  const double voxelMm[3] = {2, 2, 2};
  const int bright[3] = {1, 2, 3};
  std::vector<float> values(5 * 6 * 7, 0.0f);
  values[bright[0] + 5 * (bright[1] + 6 * bright[2])] = 9.0f;
  const VoxelAxes axes = voxelAxes(affineOf(c.columns));
  EXPECT_EQ(axisCodes(axes), c.codes);

  struct Row {
    SliceView view;
    ViewExpectation expected;
    char left, right, top, bottom;
  };
  const Row rows[] = {{SliceView::Axial, c.axial, 'L', 'R', 'A', 'P'},
                      {SliceView::Coronal, c.coronal, 'L', 'R', 'S', 'I'},
                      {SliceView::Sagittal, c.sagittal, 'P', 'A', 'S', 'I'}};
  for (const Row &r : rows) {
    SCOPED_TRACE(viewName(r.view));
    const int fixed = fixedAxisOf(axes, r.view);
    Slice slice = extractSlice(values.data(), dims, voxelMm, axes, r.view, bright[fixed]);
    ASSERT_EQ(slice.width, r.expected.width);
    ASSERT_EQ(slice.height, r.expected.height);
    EXPECT_EQ(slice.left, r.left);
    EXPECT_EQ(slice.right, r.right);
    EXPECT_EQ(slice.top, r.top);
    EXPECT_EQ(slice.bottom, r.bottom);
    int brightCount = 0;
    for (int y = 0; y < slice.height; y++)
      for (int x = 0; x < slice.width; x++)
        if (slice.values[static_cast<std::size_t>(y) * slice.width + x] != 0.0f) {
          brightCount++;
          EXPECT_EQ(x, r.expected.column);
          EXPECT_EQ(y, r.expected.row);
        }
    EXPECT_EQ(brightCount, 1);
    int column = -1, row = -1;
    pixelOfVoxel(slice, dims, axes, bright, column, row);
    EXPECT_EQ(column, r.expected.column);
    EXPECT_EQ(row, r.expected.row);
    // A neighbouring slice does not hold it.
    Slice other = extractSlice(values.data(), dims, voxelMm, axes, r.view, bright[fixed] + 1);
    for (float v : other.values) EXPECT_EQ(v, 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Affines, SliceOrientation, ::testing::ValuesIn(kOrientationCases),
                         [](const ::testing::TestParamInfo<OrientationCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(SliceRendering, KeepsTheVoxelsProportionsAndMarksThePeak) {
  // 4 columns of 1 mm by 2 rows of 2 mm: a square of 4 x 4 mm.
  Slice over;
  over.width = 4, over.height = 2, over.columnMm = 1, over.rowMm = 2;
  over.values = {0, 0, 0, 5, 0, 0, 0, 0};
  Slice under = over;
  under.values = {1, 1, 1, 1, 2, 2, 2, 2};
  const int marked[2] = {3, 0};
  RgbImage image = renderSlice(over, under, GreyWindow{1, 2}, OverlayScale{3, 5}, 80, marked);
  ASSERT_EQ(image.width, 80);
  ASSERT_EQ(image.height, 80);
  EXPECT_EQ(image.at(70, 20), (Rgb{255, 255, 0}));    // the bright voxel, top right
  EXPECT_EQ(image.at(10, 20), (Rgb{0, 0, 0}));        // grey window's low end
  EXPECT_EQ(image.at(10, 60), (Rgb{255, 255, 255}));  // its high end
  EXPECT_EQ(image.at(70, 0), (Rgb{0, 200, 0}));       // ticks at the marked column and row
  EXPECT_EQ(image.at(70, 79), (Rgb{0, 200, 0}));
  EXPECT_EQ(image.at(0, 20), (Rgb{0, 200, 0}));
  EXPECT_EQ(image.at(10, 79), (Rgb{255, 255, 255}));
}

TEST(MosaicSlices, SpanTheFilledExtentInferiorFirst) {
  const int dims[3] = {3, 3, 10};
  std::vector<float> under(90, 0.0f);
  for (int k = 2; k <= 7; k++) under[static_cast<std::size_t>(4 + 9 * k)] = 1.0f;
  VoxelAxes up;
  EXPECT_EQ(mosaicSlices(under, dims, up, 24), (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(mosaicSlices(under, dims, up, 2), (std::vector<int>{2, 7}));
  EXPECT_EQ(mosaicSlices(under, dims, up, 3), (std::vector<int>{2, 5, 7}));
  VoxelAxes down;
  down.increasing[2] = false;
  EXPECT_EQ(mosaicSlices(under, dims, down, 24), (std::vector<int>{7, 6, 5, 4, 3, 2}));
  EXPECT_EQ(mosaicSlices(std::vector<float>(90, 0.0f), dims, up, 24).size(), 10u);
}

// ---------------------------------------------------------------------------------------------
// Colours.

struct OverlayCase {
  double value;
  bool coloured;
  Rgb colour;
};

TEST(ColourMapping, OverlayRunsFromThresholdToMaximumForEachSign) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const OverlayCase cases[] = {
      {3.0, true, {255, 0, 0}},   {4.0, true, {255, 128, 0}}, {5.0, true, {255, 255, 0}},
      {9.0, true, {255, 255, 0}}, {-3.0, true, {0, 0, 255}},  {-5.0, true, {0, 255, 255}},
      {2.999, false, {}},         {-2.999, false, {}},        {0.0, false, {}},
      {nan, false, {}},           {inf, false, {}},
  };
  for (const OverlayCase &c : cases) {
    SCOPED_TRACE(c.value);
    Rgb colour{1, 2, 3};
    EXPECT_EQ(overlayColour(c.value, OverlayScale{3, 5}, colour), c.coloured);
    if (c.coloured) {
      EXPECT_EQ(colour, c.colour);
    }
  }
  Rgb colour;
  EXPECT_FALSE(overlayColour(0.0, OverlayScale{0, 0}, colour));
  ASSERT_TRUE(overlayColour(2.0, OverlayScale{2, 2}, colour));  // a scale of one level
  EXPECT_EQ(colour, (Rgb{255, 255, 0}));
}

TEST(ColourMapping, GreyWindowSpansTheNonZeroPercentiles) {
  std::vector<float> values(50, 0.0f);
  for (int v = 1; v <= 100; v++) values.push_back(static_cast<float>(v));
  values.push_back(std::numeric_limits<float>::quiet_NaN());
  GreyWindow w = greyWindow(values);
  EXPECT_EQ(w.low, 2.0);
  EXPECT_EQ(w.high, 98.0);
  EXPECT_EQ(greyLevel(1, w), (Rgb{0, 0, 0}));
  EXPECT_EQ(greyLevel(50, w), (Rgb{128, 128, 128}));
  EXPECT_EQ(greyLevel(500, w), (Rgb{255, 255, 255}));
  GreyWindow flat = greyWindow(std::vector<float>(10, 7.0f));
  EXPECT_LT(flat.low, 7.0);
  EXPECT_GT(flat.high, 7.0);
  GreyWindow empty = greyWindow(std::vector<float>(10, 0.0f));
  EXPECT_EQ(empty.low, 0.0);
  EXPECT_EQ(empty.high, 1.0);
}

// ---------------------------------------------------------------------------------------------
// PNG and base64.

TEST(PngEncoding, RoundTripsThroughLibpng) {
  RgbImage image(7, 3);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 7; x++)
      image.set(x, y, Rgb{static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 80), 17});
  std::vector<std::uint8_t> png;
  std::string error;
  ASSERT_TRUE(encodePng(image, png, error)) << error;
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  RgbImage back;
  ASSERT_TRUE(decodePng(png, back, error)) << error;
  EXPECT_EQ(back.width, 7);
  EXPECT_EQ(back.height, 3);
  EXPECT_EQ(back.pixels, image.pixels);
  EXPECT_FALSE(encodePng(RgbImage(), png, error));
  std::vector<std::uint8_t> damaged(png.begin(), png.begin() + 20);
  EXPECT_FALSE(decodePng(damaged, back, error));
  EXPECT_EQ(pngDataUrl(image).rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
}

TEST(PngEncoding, Base64MatchesTheStandardVectors) {
  const std::pair<const char *, const char *> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xff\xfe\x00", "//4A"}};
  for (const auto &c : cases) {
    std::string in = c.first;
    if (std::string(c.second) == "//4A") in = std::string("\xff\xfe\x00", 3);
    EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t *>(in.data()), in.size()), c.second);
  }
}

// ---------------------------------------------------------------------------------------------
// Escaping, and the page built from facts whose texts come from files.

TEST(HtmlEscaping, MarkupAndBadBytesCannotReachThePage) {
  const std::pair<std::string, std::string> cases[] = {
      {"<script>.nii", "&lt;script&gt;.nii"},
      {"a&b \"q\" 'r'", "a&amp;b &quot;q&quot; &#39;r&#39;"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 kept
      {"x\xffy", "x\xef\xbf\xbdy"},                              // not UTF-8
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
      {std::string("a\x01\x1b[0m\tb\n", 9), "a\xef\xbf\xbd\xef\xbf\xbd[0m\tb\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(htmlEscaped(c.first), c.second) << c.first;
}

class ReportPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dims_[0] = dims_[1] = dims_[2] = 8;
    volumes_.dims[0] = volumes_.dims[1] = volumes_.dims[2] = 8;
    for (int r = 0; r < 4; r++) volumes_.voxelToMm[r][r] = r < 3 ? 2.0 : 1.0;
    map_.assign(512, 0.5f);
    corrected_.assign(512, 0.0f);
    corrected_[2 + 8 * (2 + 8 * 2)] = 6.0f;
    corrected_[5 + 8 * (5 + 8 * 5)] = -4.0f;
    volumes_.corrected = &corrected_;
    volumes_.underlay = &map_;
    for (int n = 1; n <= 2; n++) {
      ReportCluster c;
      c.number = n;
      c.size = 1;
      c.peak = n == 1 ? 6.0f : -4.0f;
      c.peakVoxel[0] = c.peakVoxel[1] = c.peakVoxel[2] = n == 1 ? 2 : 5;
      c.sign = n == 1 ? "+" : "-";
      facts_.clusters.push_back(c);
    }
    facts_.threshold = 3;
    facts_.minClusterSize = 1;
    facts_.generator = "orvalis-run 1.0";
  }
  int dims_[3];
  std::vector<float> map_, corrected_;
  ReportVolumes volumes_;
  ReportFacts facts_;
};

TEST_F(ReportPageTest, TextsFromFilesAreEscapedEverywhere) {
  const std::string hostile = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>.nii";
  facts_.mapName = hostile;
  facts_.underlayName = hostile;
  facts_.run = {{"map", hostile}, {hostile, "value"}};
  facts_.warnings = {"'" + hostile + "': a warning"};
  facts_.clusters[0].correctedP = "<0.001";
  facts_.plotSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>" + std::string("&lt;script&gt;") + "</text></svg>";
  const std::string page = reportPage(facts_, volumes_);
  EXPECT_EQ(countOf(page, "<script"), 0u);
  EXPECT_EQ(countOf(page, "<img src=x"), 0u);
  EXPECT_EQ(countOf(page, "onerror"), countOf(page, "onerror=alert(2)&gt;"));
  EXPECT_GE(countOf(page, "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&gt;&lt;img src=x"), 5u);
  EXPECT_NE(page.find("<td>&lt;0.001</td>"), std::string::npos);
  // Images: the plot, three views per cluster and the mosaic's 8 slices, all inline.
  EXPECT_EQ(countOf(page, "<img "), 1u + 3u * 2u + 8u);
  EXPECT_EQ(countOf(page, "src=\"data:image/"), countOf(page, "<img "));
  EXPECT_EQ(countOf(page, "href=\""), countOf(page, "href=\"#cluster-"));
}

TEST_F(ReportPageTest, OneRowAndOneLinkedFigurePerClusterAndBothSignsOnTheBar) {
  const std::string page = reportPage(facts_, volumes_);
  EXPECT_EQ(countOf(page, "<tr class=\"cluster\">"), 2u);
  for (const char *id : {"cluster-1", "cluster-2"}) {
    EXPECT_NE(page.find(std::string("href=\"#") + id + "\""), std::string::npos) << id;
    EXPECT_NE(page.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
  }
  EXPECT_NE(page.find("<th>sign</th>"), std::string::npos);
  EXPECT_EQ(page.find("corrected p"), std::string::npos);  // no p known: no column
  EXPECT_NE(page.find("&#8722;3"), std::string::npos);     // the negative threshold on the bar
  EXPECT_NE(page.find(">3</text>"), std::string::npos);    // and the positive one
  EXPECT_EQ(countOf(page, "<script"), 0u);

  facts_.clusters.clear();
  corrected_.assign(512, 0.0f);
  const std::string none = reportPage(facts_, volumes_);
  EXPECT_EQ(countOf(none, "<tr class=\"cluster\">"), 0u);
  EXPECT_NE(none.find("No cluster reaches the minimum size."), std::string::npos);
  EXPECT_EQ(none.find("colour-bar"), std::string::npos);
}

TEST(ReportFromRecord, ShowsWhatTheRecordHoldsAndLeavesOutWhatItDoesNot) {
  RunRecord record;
  record.version = "1.0";
  record.inputPath = "/data/zstat1.nii.gz";
  record.inputCrc32 = "0a1b2c3d";
  record.dims[0] = 91, record.dims[1] = 109, record.dims[2] = 91;
  record.voxelMm[0] = record.voxelMm[1] = record.voxelMm[2] = 2;
  record.statistic = "z";
  record.pluginStatistic = "t";
  record.pluginDf1 = 1000;
  record.threshold = 3.29;
  record.voxelP = 0.001;
  record.pSided = "two-sided";
  record.tail = "both";
  record.fwhmVoxels = 2.5;
  record.fwhmMm[0] = record.fwhmMm[1] = record.fwhmMm[2] = 5;
  record.fwhmSource = "plugin estimate";
  record.pluginEstimateVoxels = 2.5;
  record.region = "mask";
  record.maskPath = "/data/mask.nii.gz";
  record.regionVoxels = 228483;
  record.iterations = 1000;
  record.seed = 7;
  record.maxAlphaRequested = 0.05;
  record.maxAlphaReached = 0.043;
  record.minClusterSize = 31;
  record.minClusterVolumeMm3 = 248;
  ClusterRow up, down;
  up.number = 1, up.sign = 1, up.size = 120, up.peak = 6.5f;
  down.number = 2, down.sign = -1, down.size = 40, down.peak = -4.2f;
  record.clusters = {up, down};
  record.clusterP = {"<0.001", "0.012"};

  ReportFacts facts = reportFactsOf(record);
  auto valueOf = [&facts](const std::string &label) {
    for (const ReportFact &f : facts.run)
      if (f.label == label) return f.value;
    return std::string("(absent)");
  };
  const std::pair<const char *, const char *> rows[] = {
      {"map", "/data/zstat1.nii.gz"},
      {"input CRC-32", "0a1b2c3d"},
      {"grid", "91 x 109 x 91 voxels of 2 x 2 x 2 mm"},
      {"statistic", "z (handed to the plugin as t, df 1000)"},
      {"voxel threshold", "|z| > 3.29"},
      {"voxel p", "0.001 (two-sided)"},
      {"tail", "both signs: above the threshold and below minus the threshold"},
      {"FWHM", "2.5 voxels (5 x 5 x 5 mm), plugin estimate"},
      {"plugin's FWHM estimate", "2.5 voxels"},
      {"runner's FWHM estimate", "(absent)"},
      {"analysis region", "mask /data/mask.nii.gz, 228483 voxels"},
      {"iterations", "1000"},
      {"seed", "7"},
      {"threads", "(absent)"},
      {"maximum alpha", "0.05 requested, 0.043 reached"},
      {"minimum cluster size", "31 voxels (248 mm3)"},
      {"version", "orvalis-run 1.0"},
  };
  for (const auto &r : rows) EXPECT_EQ(valueOf(r.first), r.second) << r.first;
  EXPECT_EQ(facts.statistic, "z");
  EXPECT_EQ(facts.minClusterSize, 31);
  ASSERT_EQ(facts.clusters.size(), 2u);
  EXPECT_EQ(facts.clusters[0].sign, "+");
  EXPECT_EQ(facts.clusters[1].sign, "-");
  EXPECT_EQ(facts.clusters[0].correctedP, "<0.001");
  EXPECT_EQ(facts.clusters[1].correctedP, "0.012");

  record.tail = "positive";
  facts = reportFactsOf(record);
  EXPECT_EQ(facts.clusters[0].sign, "");  // one sign: no sign column
  EXPECT_EQ(valueOf("voxel threshold"), "z > 3.29");
  record.tail = "negative";
  EXPECT_EQ(reportFactsOf(record).thresholdRule, "z < -3.29");
}

// ---------------------------------------------------------------------------------------------
// The runner writing the page.

// The page's runs: quiet, with the plugin built beside the tests.
RunResult runRunner(const std::string &folder, std::vector<std::string> args) {
  args.insert(args.end(), {"--quiet", "--plugin", ORVALIS_PLUGIN_PATH});
  return runRunnerIn(folder, args);
}

class ReportRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-report-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
    folder_ = buffer.data();
    RunResult demo = runRunner(folder_, {"--demo", "--iterations", "30", "--out", "demo"});
    ASSERT_EQ(demo.status, 0) << demo.err;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  static std::string folder_;
};
std::string ReportRun::folder_;

TEST_F(ReportRun, PageBesideTheOtherResultsAndNamedInTheSummary) {
  const std::string page = folder_ + "/demo/demo_tmap_report.html";
  ASSERT_TRUE(std::filesystem::exists(page));
  const std::string text = readFile(page);
  EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(text.find("<th>underlay</th><td>the map itself</td>"), std::string::npos);
  EXPECT_NE(text.find("plugin: Too few iterations. Alpha extrapolation may not be reliable!"), std::string::npos);
  RunResult again =
      runRunner(folder_, {"--method", "desktop-fast", "demo/demo_tmap.nii.gz", "--p", "0.001", "--fwhm", "2",
                          "--iterations", "30", "--underlay", "demo/demo_tmap.nii.gz", "--out", "underlay"});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string underlaid = folder_ + "/underlay/demo_tmap_report.html";
  EXPECT_NE(again.out.find("  results page          " + underlaid + "\n"), std::string::npos) << again.out;
  EXPECT_NE(readFile(underlaid).find("<th>underlay</th><td>demo/demo_tmap.nii.gz</td>"), std::string::npos);
}

TEST_F(ReportRun, NoReportLeavesThePageOut) {
  RunResult run = runRunner(folder_, {"demo/demo_tmap.nii.gz", "--p", "0.001", "--fwhm", "2", "--iterations", "30",
                                      "--no-report", "--out", "bare"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/bare/demo_tmap_report.html"));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/bare/demo_tmap_clusters.tsv"));
  EXPECT_EQ(run.out.find("results page"), std::string::npos);
}

}  // namespace
