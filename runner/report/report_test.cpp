// Tests of the results page's pieces: slices and orientation labels from the affine, colours,
// PNG and base64, escaping of file and header texts, the page's structure; and the runner
// writing it (--underlay, --no-report).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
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
#include "Sha256.h"
#include "SliceExtraction.h"
#include "ViewerAssets.h"
#include "ViewerVolumes.h"
#include "runner_test_support.h"

using namespace runner;

using namespace runnertest;

namespace {

// Checks the results page from its smallest parts up to a complete run of the program. The first
// tests feed hand-made volumes, colours and byte strings to single functions and compare the
// results with values worked out beforehand. The page tests share a fixture with one 8 x 8 x 8
// volume and two clusters: they alter its facts or volumes, build the page as a string, then
// search it or count its markup. The last tests start the runner itself on a demo map that is made
// once, in a temporary folder removed at the end.
Affine affineOf(const double columns[3][3]) {
  Affine a{};
  // The tables list one voxel axis per row, while the affine wants those directions as columns, so
  // the indices are swapped here. The translation stays zero; a test that needs one sets column 3
  // afterwards.
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) a[r][c] = columns[c][r];
  a[3][3] = 1;
  return a;
}

// Moves on by one character after a match, not by the length of the part, so overlapping
// occurrences count separately: "aa" is found twice in "aaa".
std::size_t countOf(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// ---------------------------------------------------------------------------------------------
// A map with one bright voxel: where it lands on each view, and the letters at the edges.

struct ViewExpectation {
  // Pixel coordinates count from the image's top left corner, so a voxel axis that runs towards
  // the top edge is flipped. In the RAS case j = 2 of 6 gives axial row 5 - 2 = 3.
  int column, row, width, height;
};

// One affine with the axis codes it should give and the bright voxel's place in the three views.
// The image size is part of the expectation because an affine that permutes the axes also permutes
// the sides: the SRA case's axial view is 6 x 7, from j and k, and not 5 x 6.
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

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of OrientationCase. Without it a failing case would be printed as raw bytes and not by its name.
void PrintTo(const OrientationCase &c, std::ostream *out) { *out << c.name; }

class SliceOrientation : public ::testing::TestWithParam<OrientationCase> {};

// Places a voxel by three routes that must agree: the expected table, a search through the
// extracted slice, and pixelOfVoxel. The asymmetric dimensions and the three different coordinates
// make a swapped or unflipped axis show up as a wrong size or position.
TEST_P(SliceOrientation, BrightVoxelLandsAtItsPixelWithTheSideLabels) {
  const OrientationCase &c = GetParam();
  const int dims[3] = {5, 6, 7};
  const double voxelMm[3] = {2, 2, 2};
  const int bright[3] = {1, 2, 3};
  std::vector<float> values(5 * 6 * 7, 0.0f);
  // Voxels are stored with i running fastest, then j, then k: (1, 2, 3) lands at 1 + 5 * (2 + 6 *
  // 3) = 101.
  values[bright[0] + 5 * (bright[1] + 6 * bright[2])] = 9.0f;
  const VoxelAxes axes = voxelAxes(affineOf(c.columns));
  EXPECT_EQ(axisCodes(axes), c.codes);

  struct Row {
    SliceView view;
    ViewExpectation expected;
    char left, right, top, bottom;
  };
  // The edge letters are the same for all the affines. The views are laid out in the subject's
  // directions, so a different storage order may change which voxel axis is read and which way,
  // but not what stands at an edge.
  const Row rows[] = {{SliceView::Axial, c.axial, 'L', 'R', 'A', 'P'},
                      {SliceView::Coronal, c.coronal, 'L', 'R', 'S', 'I'},
                      {SliceView::Sagittal, c.sagittal, 'P', 'A', 'S', 'I'}};
  for (const Row &r : rows) {
    SCOPED_TRACE(viewName(r.view));
    // The view is named in the subject's directions but a slice is picked by voxel index, so the
    // axis to hold fixed depends on the affine. For SRA the axial view fixes i, and the slice
    // taken is bright[0] = 1.
    const int fixed = fixedAxisOf(axes, r.view);
    // Passes the fixed axis's own coordinate of the bright voxel, so the slice must contain it.
    // Adding one below still stays inside the volume on each axis, as the coordinates 1, 2 and 3
    // are well under 5, 6 and 7.
    Slice slice = extractSlice(values.data(), dims, voxelMm, axes, r.view, bright[fixed]);
    // Sizes are asserted fatally because the pixel loop below indexes the values by width and
    // height.
    ASSERT_EQ(slice.width, r.expected.width);
    ASSERT_EQ(slice.height, r.expected.height);
    EXPECT_EQ(slice.left, r.left);
    EXPECT_EQ(slice.right, r.right);
    EXPECT_EQ(slice.top, r.top);
    EXPECT_EQ(slice.bottom, r.bottom);
    // Counting the non-zero pixels matters as much as placing them: with none found, the position
    // checks inside the loop would not run at all and the test would pass on an empty slice.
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
    // The column and row start at -1, which no expected position has, so a call that leaves them
    // untouched fails.
    pixelOfVoxel(slice, dims, axes, bright, column, row);
    EXPECT_EQ(column, r.expected.column);
    EXPECT_EQ(row, r.expected.row);
    // A neighbouring slice does not hold it.
    Slice other = extractSlice(values.data(), dims, voxelMm, axes, r.view, bright[fixed] + 1);
    for (float v : other.values) EXPECT_EQ(v, 0.0f);
  }
}

// The last argument names each instance after its case, such as Affines/SliceOrientation with the
// suffix RAS. GoogleTest requires these names to be unique and made of letters, digits or
// underscores, which a new entry in the table has to respect.
INSTANTIATE_TEST_SUITE_P(Affines, SliceOrientation, ::testing::ValuesIn(kOrientationCases),
                         [](const ::testing::TestParamInfo<OrientationCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(SliceRendering, KeepsTheVoxelsProportionsAndMarksThePeak) {
  // 4 columns of 1 mm by 2 rows of 2 mm: a square of 4 x 4 mm.
  Slice over;
  // The requested 80 pixels cover 4 mm, so 1 mm takes 20 pixels: each voxel is 20 pixels wide and
  // 40 high. Drawing a voxel as a square would give a 2:1 image in place of 80 x 80.
  over.width = 4, over.height = 2, over.columnMm = 1, over.rowMm = 2;
  // The single 5 sits at column 3, row 0, and equals the overlay's maximum, hence pure yellow. The
  // zeros lie under the threshold of 3 and let the underlay through.
  over.values = {0, 0, 0, 5, 0, 0, 0, 0};
  Slice under = over;
  // The two underlay rows sit exactly on the ends of the grey window 1 to 2, so the upper half is
  // black and the lower half white wherever neither overlay nor crosshair covers it.
  under.values = {1, 1, 1, 1, 2, 2, 2, 2};
  const int marked[2] = {3, 0};
  RgbImage image = renderSlice(over, under, GreyWindow{1, 2}, OverlayScale{3, 5}, 80, marked);
  ASSERT_EQ(image.width, 80);
  ASSERT_EQ(image.height, 80);
  const Rgb green{0, 200, 0}, yellow{255, 255, 0}, black{0, 0, 0}, white{255, 255, 255};
  // The bright voxel, top right (x 60..79, y 0..39), keeps its colour: the crosshair opens over it
  // and kCrosshairGap pixels around it.
  for (int y = 0; y < 40; y++)
    for (int x = 60; x < 80; x++) ASSERT_EQ(image.at(x, y), yellow) << x << ", " << y;
  EXPECT_EQ(image.at(10, 60), white);  // the grey window's high end
  EXPECT_EQ(image.at(30, 10), black);  // its low end
  // The crosshair's lines through the voxel's centre (column 69, row 19) reach the far edges.
  EXPECT_EQ(image.at(69, 79), green);
  // The voxel ends at row 39, so the opening covers rows 40 to 40 + kCrosshairGap - 1 and the line
  // starts again on the next row. This check and the next pin both sides of that edge.
  EXPECT_EQ(image.at(69, 40 + kCrosshairGap), green);
  EXPECT_EQ(image.at(69, 40 + kCrosshairGap - 1), white);  // the opening below the voxel
  EXPECT_EQ(image.at(0, 19), green);
  // The same edge on the left: the voxel begins at column 60, so the columns from 60 -
  // kCrosshairGap to 59 stay open and the line ends one column before them.
  EXPECT_EQ(image.at(60 - kCrosshairGap - 1, 19), green);
  EXPECT_EQ(image.at(60 - kCrosshairGap, 19), black);  // the opening left of it
  EXPECT_EQ(image.at(10, 79), white);
  EXPECT_EQ(image.at(68, 79), white);  // one pixel wide
}

TEST(MosaicSlices, EvenlySpacedAndCentredInTheFilledExtentInferiorFirst) {
  const int dims[3] = {3, 3, 10};
  std::vector<float> under(90, 0.0f);
  // Fills one voxel, the middle of the 3 x 3 plane, in slices 2 to 7. These six slices are the
  // extent from which the mosaic may choose.
  for (int k = 2; k <= 7; k++) under[static_cast<std::size_t>(4 + 9 * k)] = 1.0f;
  VoxelAxes up;
  EXPECT_EQ(mosaicSlices(under, dims, up, 24), (std::vector<int>{2, 3, 4, 5, 6, 7}));
  // Six filled slices for two places make a step of 3, and the middle of each group is taken: 3
  // from 2 to 4, and 6 from 5 to 7. With an even step the lower of the two middle slices is taken,
  // which gives 2, 4, 6 for three places and 4 for a single one.
  EXPECT_EQ(mosaicSlices(under, dims, up, 2), (std::vector<int>{3, 6}));     // every third, centred
  EXPECT_EQ(mosaicSlices(under, dims, up, 3), (std::vector<int>{2, 4, 6}));  // every second
  EXPECT_EQ(mosaicSlices(under, dims, up, 1), (std::vector<int>{4}));
  VoxelAxes down;
  // When the voxel index falls towards the subject's top, the same slices come in reverse, so the
  // mosaic still begins at the inferior end.
  down.increasing[2] = false;
  EXPECT_EQ(mosaicSlices(under, dims, down, 24), (std::vector<int>{7, 6, 5, 4, 3, 2}));
  // An underlay without a filled voxel has no extent to choose from, so the whole axis of 10
  // slices is used and the mosaic is not left empty.
  EXPECT_EQ(mosaicSlices(std::vector<float>(90, 0.0f), dims, up, 24).size(), 10u);
  // Caps with under a tenth of the fullest slice's voxels are left out: a head's top is not shown.
  const int headDims[3] = {4, 4, 10};
  std::vector<float> head(160, 0.0f);
  for (int k = 1; k <= 8; k++)
    for (int v = 0; v < (k == 1 || k == 8 ? 1 : 16); v++) head[static_cast<std::size_t>(v + 16 * k)] = 1.0f;
  EXPECT_EQ(mosaicSlices(head, headDims, up, 24), (std::vector<int>{2, 3, 4, 5, 6, 7}));
  for (int k : {1, 8}) head[static_cast<std::size_t>(1 + 16 * k)] = 1.0f;  // 2 of 16: shown
  EXPECT_EQ(mosaicSlices(head, headDims, up, 24), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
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
  // Zero stays uncoloured even when the threshold is zero and would admit it; otherwise an empty
  // background would be painted over the underlay.
  EXPECT_FALSE(overlayColour(0.0, OverlayScale{0, 0}, colour));
  // With threshold and maximum equal there is no range to interpolate over, and the value takes
  // the colour of the maximum.
  ASSERT_TRUE(overlayColour(2.0, OverlayScale{2, 2}, colour));  // a scale of one level
  EXPECT_EQ(colour, (Rgb{255, 255, 0}));
}

TEST(ColourMapping, GreyWindowSpansTheNonZeroPercentiles) {
  // The 50 zeros and the NaN have to be ignored. Over the hundred values 1 to 100 the window is 2
  // to 98; counting the zeros as well would pull the low end down to 0.
  std::vector<float> values(50, 0.0f);
  for (int v = 1; v <= 100; v++) values.push_back(static_cast<float>(v));
  values.push_back(std::numeric_limits<float>::quiet_NaN());
  GreyWindow w = greyWindow(values);
  EXPECT_EQ(w.low, 2.0);
  EXPECT_EQ(w.high, 98.0);
  EXPECT_EQ(greyLevel(1, w), (Rgb{0, 0, 0}));
  // The middle of the window: (50 - 2) / (98 - 2) = 0.5, and half of 255 rounds to 128. The values
  // on either side of this check lie outside the window and are clamped to black and white.
  EXPECT_EQ(greyLevel(50, w), (Rgb{128, 128, 128}));
  EXPECT_EQ(greyLevel(500, w), (Rgb{255, 255, 255}));
  // A map with one repeated value would give a window of no width, so the window is widened around
  // that value. A map without non-zero values falls back to 0 to 1.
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
  // An image without pixels is reported as a failure by the return value. The bytes cut off below
  // go through the decoder, which must also return false and not a partly filled image as success.
  EXPECT_FALSE(encodePng(RgbImage(), png, error));
  // Twenty bytes hold the 8-byte signature but end inside the header chunk, so the data look like
  // a PNG at first and then run out.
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
    // Building a string from the literal alone stops at its zero byte and would leave two bytes.
    // The explicit length of 3 restores the zero, so the encoder is tested on data that contain
    // one.
    if (std::string(c.second) == "//4A") in = std::string("\xff\xfe\x00", 3);
    EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t *>(in.data()), in.size()), c.second);
  }
}

// ---------------------------------------------------------------------------------------------
// The policy's digests and the viewer's volumes.

TEST(Sha256, MatchesTheStandardVectors) {
  auto hex = [](const std::array<std::uint8_t, 32> &digest) {
    std::string text;
    // Two hexadecimal digits and the terminating zero that snprintf writes.
    char byte[3];
    for (std::uint8_t b : digest) {
      std::snprintf(byte, sizeof byte, "%02x", b);
      text += byte;
    }
    return text;
  };
  // FIPS 180-4's examples, and the lengths about the padding's edge (55, 56 and 64 bytes).
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Padding adds at least one marker byte and an 8-byte length. 55 bytes fill one 64-byte block
  // exactly (55 + 1 + 8), 56 spill into a second block, and 64 leave a block that holds padding
  // alone.
  EXPECT_EQ(hex(sha256(std::string(55, 'a'))), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(hex(sha256(std::string(56, 'a'))), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(hex(sha256(std::string(64, 'a'))), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
  // The policy source is the same digest as for "abc" above, in base64 and not in hexadecimal. It
  // comes without the single quotes that a policy needs around it, so whoever builds the policy
  // adds them.
  EXPECT_EQ(cspHashSource("abc"), "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

// Writes a volume with niftiGzip and reads it back with readMap, so both must agree on the grid,
// the affine and the voxel order. The three sizes and spacings differ, which exposes swapped axes.
TEST(ViewerVolumes, ReadBackAsTheMapsGridAndValues) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  ViewerVolume v;
  v.dims[0] = 3, v.dims[1] = 4, v.dims[2] = 5;
  v.voxelMm[0] = 2, v.voxelMm[1] = 2.5, v.voxelMm[2] = 3;
  const double columns[3][3] = {{-2, 0, 0}, {0, 2.5, 0}, {0, 0, 3}};
  v.voxelToMm = affineOf(columns);
  v.voxelToMm[0][3] = 10, v.voxelToMm[1][3] = -20, v.voxelToMm[2][3] = 30;
  // Steps of a quarter from -4 to 10.75 are exact in a float, as are the spacings and offsets
  // above, so the values can be compared for equality without a tolerance.
  for (int i = 0; i < 60; i++) v.floats.push_back(0.25f * static_cast<float>(i) - 4.0f);
  const std::string file = niftiGzip(v);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(static_cast<unsigned char>(file[0]), 0x1f);  // gzip
  const std::string path = folder / "statistic.nii.gz";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before readMap opens it. A named stream would need closing first.
  std::ofstream(path, std::ios::binary) << file;
  MapImage back;
  std::string error;
  ASSERT_TRUE(readMap(path, std::nullopt, back, error)) << error;
  EXPECT_EQ(back.values, v.floats);
  for (int a = 0; a < 3; a++) {
    EXPECT_EQ(back.dims[a], v.dims[a]);
    EXPECT_EQ(back.voxelMm[a], v.voxelMm[a]);
    for (int c = 0; c < 4; c++) EXPECT_EQ(back.voxelToMm[a][c], v.voxelToMm[a][c]) << a << ", " << c;
  }
  ViewerVolume labels = v;
  // The volume carries its voxels either as floats or as shorts. The copy still holds the floats,
  // so they are cleared before the shorts are filled.
  labels.floats.clear();
  labels.intentCode = 1002;
  labels.shorts.assign(60, 0);
  // 300 does not fit in one byte, so labels cut down to 8 bits would come back as 44.
  labels.shorts[7] = 300;
  std::ofstream(folder / "labels.nii.gz", std::ios::binary) << niftiGzip(labels);
  ASSERT_TRUE(readMap(folder / "labels.nii.gz", std::nullopt, back, error)) << error;
  EXPECT_EQ(back.intentCode, 1002);
  EXPECT_EQ(back.values[7], 300.0f);
  // 59 values for 3 * 4 * 5 = 60 voxels. The mismatch is reported by an empty result, which
  // callers have to check before writing it to a file.
  labels.shorts.pop_back();  // the voxels do not fill the grid
  EXPECT_TRUE(niftiGzip(labels).empty());
}

// ---------------------------------------------------------------------------------------------
// Escaping, and the page built from facts whose texts come from files.

TEST(HtmlEscaping, MarkupAndBadBytesCannotReachThePage) {
  // Each byte that is not part of a valid UTF-8 sequence becomes one replacement character, so the
  // two bytes of the overlong slash give two and the three of the surrogate give three. Control
  // characters are replaced the same way, except tab and newline, which stay.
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

// Holds what a page is built from. volumes_ points at the fixture's own vectors, so a test that
// changes corrected_ changes the next page without setting the pointer again.
class ReportPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dims_[0] = dims_[1] = dims_[2] = 8;
    volumes_.dims[0] = volumes_.dims[1] = volumes_.dims[2] = 8;
    for (int r = 0; r < 4; r++) volumes_.voxelToMm[r][r] = r < 3 ? 2.0 : 1.0;
    map_.assign(512, 0.5f);
    corrected_.assign(512, 0.0f);
    // Voxel (2, 2, 2), at index 2 + 8 * (2 + 8 * 2) = 146. The next line sets (5, 5, 5). Both
    // peaks must match the values and coordinates given to the clusters below.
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

// The script elements of a page, in order: their opening tags, the contents of those that run (no
// type), and the page without the scripts' contents (where texts from inputs can be looked for).
struct PageScripts {
  std::vector<std::string> openings;
  std::vector<std::string> running;
  std::string outside;
};
// Ends each script at the first closing tag after its opening, as a browser does. A text that
// closes a block early therefore leaves its remainder in the outside part, or shows up as an extra
// opening, where the tests can see it.
PageScripts scriptsOf(const std::string &page) {
  PageScripts found;
  std::size_t from = 0;
  for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", from)) {
    const std::size_t close = page.find('>', at), end = page.find("</script>", at);
    // An opening without its end stops the walk. The rest of the page then goes to the outside
    // part with that tag in it, so the number of openings no longer equals the number of tags
    // found there.
    if (close == std::string::npos || end == std::string::npos) break;
    found.openings.push_back(page.substr(at, close + 1 - at));
    if (found.openings.back() == "<script>") found.running.push_back(page.substr(close + 1, end - close - 1));
    found.outside += page.substr(from, close + 1 - from) + "</script>";
    // 9 is the length of the closing script tag, so the next search starts right behind it.
    from = end + 9;
  }
  found.outside += page.substr(from);
  return found;
}

// Returns exactly the characters between the tags (7 is the length of the opening one), because
// the policy's hash covers every one of them, white space included. A page without a style element
// gives an empty string.
std::string styleOf(const std::string &page) {
  const std::size_t open = page.find("<style>"), close = page.find("</style>");
  return open == std::string::npos || close == std::string::npos ? std::string()
                                                                 : page.substr(open + 7, close - open - 7);
}

// Reads up to the next double quote. This works because the policy's own sources are written in
// single quotes.
std::string policyOf(const std::string &page) {
  const std::string key = "http-equiv=\"Content-Security-Policy\" content=\"";
  const std::size_t at = page.find(key);
  if (at == std::string::npos) return std::string();
  return page.substr(at + key.size(), page.find('"', at + key.size()) - at - key.size());
}

TEST_F(ReportPageTest, TextsFromFilesAreEscapedEverywhere) {
  // Tries several ways out at once: a script element, both kinds of quote to leave an attribute,
  // and an image whose error handler would run.
  const std::string hostile = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>.nii";
  facts_.mapName = hostile;
  facts_.underlayName = hostile;
  facts_.run = {{"map", hostile}, {hostile, "value"}};
  facts_.warnings = {"'" + hostile + "': a warning"};
  facts_.clusters[0].correctedP = "<0.001";
  // Aimed at the viewer's configuration, which sits inside a script element. HTML escapes are not
  // decoded there, so a closing tag has to be kept out by other means.
  facts_.statistic = "</script><script>alert(3)//";
  facts_.plotSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>" + std::string("&lt;script&gt;") + "</text></svg>";
  volumes_.statistic = &corrected_;  // the viewer's data blocks too, where the build has the viewer
  const std::string whole = reportPage(facts_, volumes_);
  // Only the page's own script elements: its scripts and the viewer's data blocks, each closed
  // where it should be.
  const PageScripts scripts = scriptsOf(whole);
  const std::string &page = scripts.outside;
  // Holds if every script tag left on the page is one that scriptsOf could pair with an end.
  EXPECT_EQ(scripts.openings.size(), countOf(page, "<script"));
  EXPECT_EQ(countOf(page, "</script>"), countOf(page, "<script"));
  for (const std::string &opening : scripts.openings)
    EXPECT_TRUE(opening == "<script>" || opening == "<script type=\"application/json\" id=\"viewer-config\">" ||
                opening.rfind("<script type=\"application/octet-stream\" id=\"viewer-", 0) == 0)
        << opening;
  EXPECT_EQ(whole.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(whole.find("<script>alert"), std::string::npos);
  EXPECT_EQ(whole.find("</script><script>alert(3)"), std::string::npos);
  if (whole.find("id=\"viewer-config\"") != std::string::npos) {
    // In the JSON the less-than sign is written as a unicode escape: it parses back to the same
    // text, but the page holds no characters that could end the script element.
    EXPECT_NE(whole.find("\"\\u003c/script>\\u003cscript>alert(3)//\""), std::string::npos);  // the config's JSON
  }
  EXPECT_EQ(countOf(page, "<img src=x"), 0u);
  // Both counts being equal means that each "onerror" on the page stands in the escaped form of
  // the text.
  EXPECT_EQ(countOf(page, "onerror"), countOf(page, "onerror=alert(2)&gt;"));
  // The text was put in five places: map name, underlay name, a fact's value, a fact's label and a
  // warning. Each should appear at least once, in escaped form.
  EXPECT_GE(countOf(page, "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&gt;&lt;img src=x"), 5u);
  EXPECT_NE(page.find("<td data-label=\"corrected p\">&lt;0.001</td>"), std::string::npos);
  // Images: the plot, three views per cluster and the mosaic's 8 slices, all inline.
  EXPECT_EQ(countOf(page, "<img "), 1u + 3u * 2u + 8u);
  EXPECT_EQ(countOf(page, "src=\"data:image/"), countOf(page, "<img "));
  EXPECT_EQ(countOf(page, "href=\""), countOf(page, "href=\"#cluster-"));
}

// Recomputes the hashes from the finished page and compares them with its policy. A browser
// refuses an inline script or style whose text differs from its hash by a single character, so
// text changed after hashing would disable that part of the page.
TEST_F(ReportPageTest, PolicyAdmitsExactlyThePagesOwnScriptsAndStyleAndNoRequest) {
  volumes_.statistic = &corrected_;
  for (bool withViewer : {true, false}) {
    SCOPED_TRACE(withViewer ? "with the viewer" : "without it");
    const std::string page = reportPage(facts_, volumes_, withViewer);
    const std::string policy = policyOf(page);
    ASSERT_FALSE(policy.empty());
    EXPECT_LT(page.find("Content-Security-Policy"), page.find("<style>"));  // in force before anything runs
    EXPECT_EQ(policy.rfind("default-src 'none'; img-src data:; style-src '" + cspHashSource(styleOf(page)) + "'; ", 0),
              0u)
        << policy;
    const PageScripts scripts = scriptsOf(page);
    // The viewer appears if it is asked for and its library is part of the build, so the test
    // passes with either kind of build.
    const bool viewer = withViewer && !viewerLibrary().empty();
    ASSERT_EQ(scripts.running.size(), viewer ? 2u : 1u);
    // The page's own script comes last, after the viewer's library when there is one. The policy
    // names the sources in the same order, so the string built below follows the page.
    EXPECT_EQ(scripts.running.back(), std::string(pageScript()));
    std::string sources;
    for (const std::string &script : scripts.running) sources += " '" + cspHashSource(script) + "'";
    EXPECT_NE(policy.find("; script-src" + sources + "; "), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(policy.find("connect-src"), std::string::npos);  // default-src 'none' closes it
    EXPECT_EQ(page.find("id=\"viewer-config\"") != std::string::npos, viewer);
    if (!viewer) {
      EXPECT_NE(page.find("The interactive viewer is not part of this page ("), std::string::npos);
    }
  }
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
  EXPECT_NE(page.find("<p class=\"answer\">2 clusters survive</p>"), std::string::npos);
  // Positions in the page stand for reading order: the verdict, then the table, then the figures,
  // with the run's facts at the end.
  EXPECT_LT(page.find("id=\"verdict\""), page.find("id=\"clusters\""));  // the answer first
  EXPECT_LT(page.find("id=\"clusters\""), page.find("id=\"figures\""));
  EXPECT_LT(page.find("id=\"plot\""), page.find("<details id=\"run\">"));  // the facts folded last

  // Both have to go: the clusters feed the table and the figures, the corrected map the slices.
  // Emptying one alone would describe a result that contradicts itself.
  facts_.clusters.clear();
  corrected_.assign(512, 0.0f);
  const std::string none = reportPage(facts_, volumes_);
  EXPECT_EQ(countOf(none, "<tr class=\"cluster\">"), 0u);
  EXPECT_NE(none.find("No cluster reaches the minimum size."), std::string::npos);
  EXPECT_NE(none.find("<p class=\"answer\">No cluster survives</p>"), std::string::npos);
  EXPECT_EQ(none.find("class=\"colour-bar\""), std::string::npos);
}

TEST_F(ReportPageTest, ColourRangeIsFixedBySetting) {
  // The bar ends at the statistic's fixed default, whatever the map's strongest peak.
  EXPECT_EQ(defaultVmax("t", 3), 8.0);
  EXPECT_EQ(defaultVmax("z", 3.29), 8.0);
  EXPECT_EQ(defaultVmax("r", 0.4), 1.0);
  EXPECT_EQ(defaultVmax("F", 12), 40.0);
  // Twice the threshold would be 10, yet the bar ends at 8: doubling starts when the threshold
  // itself passes the default, as 9 does in the next line.
  EXPECT_EQ(defaultVmax("t", 5), 8.0);
  EXPECT_EQ(defaultVmax("t", 9), 18.0);  // beyond the default: twice the threshold
  const std::string page = reportPage(facts_, volumes_);
  EXPECT_EQ(countOf(page, ">8</text>"), 2u);  // the cluster figures' bar and the mosaic's
  EXPECT_EQ(countOf(page, ">&#8722;8</text>"), 2u);
  // 12 lies beyond the bar's end of 8. Were the bar scaled to the map, its label would change and
  // two pages could not be compared by colour.
  corrected_[2 + 8 * (2 + 8 * 2)] = 12.0f;  // a stronger peak changes nothing
  EXPECT_EQ(countOf(reportPage(facts_, volumes_), ">8</text>"), 2u);
  // A maximum given in the facts replaces the default, on both bars, and the page says where it
  // came from.
  facts_.vmax = 5;
  const std::string set = reportPage(facts_, volumes_);
  EXPECT_EQ(countOf(set, ">5</text>"), 2u);
  EXPECT_NE(set.find("as --vmax sets"), std::string::npos);
}

// Separates two sources: surviving clusters are found in the corrected map, while the others need
// the uncorrected statistic to be drawn. The second cluster is marked as not surviving as well, so
// one of three remains.
TEST_F(ReportPageTest, ClustersThatDoNotSurviveAreListedMarkedAndDrawnFromTheMap) {
  std::vector<float> map = corrected_;
  map[6 + 8 * (1 + 8 * 6)] = 3.5f;  // beyond the threshold, not in the corrected map
  volumes_.statistic = &map;
  ReportCluster small;
  small.number = 3;
  small.size = 1;
  small.peak = 3.5f;
  small.peakVoxel[0] = 6, small.peakVoxel[1] = 1, small.peakVoxel[2] = 6;
  small.sign = "+";
  small.survives = false;
  facts_.clusters.push_back(small);
  facts_.minClusterSize = 2;
  facts_.clusters[1].survives = false;
  const std::string page = reportPage(facts_, volumes_);
  EXPECT_NE(page.find("<p class=\"answer\">1 cluster survives</p>"), std::string::npos);
  EXPECT_NE(page.find("1 of the 3 clusters beyond the threshold reach it."), std::string::npos);
  EXPECT_EQ(countOf(page, "<tr class=\"cluster not-surviving\">"), 2u);
  EXPECT_EQ(countOf(page, "<td data-label=\"survives\">no</td>"), 2u);
  EXPECT_NE(page.find("<figure class=\"cluster not-surviving\" id=\"cluster-3\">"), std::string::npos);
  EXPECT_NE(page.find("below the minimum size of 2 voxels, so not a result"), std::string::npos);
  // The surviving cluster's figure comes first.
  EXPECT_LT(page.find("id=\"cluster-1\"><figcaption>"), page.find("id=\"cluster-2\"><figcaption>"));
  // At most kReportOtherFigureClusters of them get slices; every one keeps its row.
  for (int n = 4; n <= 6; n++) {
    small.number = n;
    facts_.clusters.push_back(small);
  }
  const std::string many = reportPage(facts_, volumes_);
  EXPECT_EQ(countOf(many, "<figure class=\"cluster not-surviving\""),
            static_cast<std::size_t>(kReportOtherFigureClusters));
  EXPECT_EQ(countOf(many, "<tr class=\"cluster not-surviving\">"), 5u);
  // Back to the first three clusters, of which two do not survive, so the row count below is 2
  // again.
  facts_.clusters.resize(3);
  // Without the map's values the others get no figure, but keep their rows.
  volumes_.statistic = nullptr;
  const std::string bare = reportPage(facts_, volumes_);
  EXPECT_EQ(bare.find("id=\"cluster-3\"><figcaption>"), std::string::npos);
  EXPECT_EQ(countOf(bare, "<tr class=\"cluster not-surviving\">"), 2u);
}

TEST_F(ReportPageTest, WarningsStandBeforeTheFiguresAndTheRegionIsTheDefaultUnderlay) {
  facts_.warnings = {"the FWHM was clamped"};
  std::vector<unsigned char> region(512, 0);
  // Marks voxel (1, 1) in each of the 8 slices, since 9 = 1 + 8 * 1 and a slice holds 64 voxels.
  // The region thus has something to show wherever the mosaic cuts.
  for (int k = 0; k < 8; k++) region[static_cast<std::size_t>(k * 64 + 9)] = 1;
  volumes_.underlay = nullptr;
  volumes_.region = &region;
  const std::string page = reportPage(facts_, volumes_);
  const std::size_t warnings = page.find("<section id=\"warnings\" class=\"warnings\"");
  ASSERT_NE(warnings, std::string::npos);
  EXPECT_NE(page.find("1 warning of the run</h2><ul><li>the FWHM was clamped</li>"), std::string::npos);
  EXPECT_LT(warnings, page.find("id=\"clusters\""));
  EXPECT_EQ(page.find("The run printed no warning."), std::string::npos);
  EXPECT_NE(page.find("over the analysis region in grey (no --underlay given)"), std::string::npos);
  facts_.warnings.clear();
  EXPECT_NE(reportPage(facts_, volumes_).find("The run printed no warning."), std::string::npos);
}

// Fills a record by hand and compares the labelled facts word by word. Fields left unset, such as
// the thread count and the runner's own FWHM estimate, must be missing from the facts and not
// shown as zero.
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
  // These numbers depend on each other through the 2 mm voxels: 2.5 voxels are 5 mm, and the
  // minimum size of 31 voxels further down is 31 * 8 = 248 mm3.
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
  // Matched to the clusters by position: the first text belongs to the first cluster.
  record.clusterP = {"<0.001", "0.012"};

  ReportFacts facts = reportFactsOf(record);
  // Holds facts by reference, so after facts is assigned again below, the same lambda reads the
  // new values. A missing label gives a marker text, which lets the table also state what must not
  // be there.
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
  // For the negative tail the rule turns round and the threshold takes a minus sign, although the
  // record keeps it as the positive 3.29.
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

// The demo run is made once for the whole suite, as its map serves as input to the later runs.
// Each test writes to an output folder of its own and leaves the demo folder unchanged, so the
// tests do not depend on their order.
class ReportRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-report-test-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer ending in
    // a zero byte and not the string's own constant text.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
    folder_ = buffer.data();
    RunResult demo = runRunner(folder_, {"--method", "desktop-fast", "--demo", "--iterations", "30", "--out", "demo"});
    ASSERT_EQ(demo.status, 0) << demo.err;
  }
  static void TearDownTestSuite() {
    // With an error code the removal reports trouble without throwing, so a leftover file does not
    // fail the suite.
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
  EXPECT_NE(text.find("<th>underlay</th><td>none: the analysis region in grey</td>"), std::string::npos);
  // 30 iterations are few enough for the plugin to warn, which shows that its warnings travel from
  // the run to the page.
  EXPECT_NE(text.find("plugin: Too few iterations. Alpha extrapolation may not be reliable!"), std::string::npos);
  RunResult again =
      runRunner(folder_, {"--method", "desktop-fast", "demo/demo_tmap.nii.gz", "--p", "0.001", "--fwhm", "2",
                          "--iterations", "30", "--underlay", "demo/demo_tmap.nii.gz", "--out", "underlay"});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string underlaid = folder_ + "/underlay/demo_tmap_report.html";
  // The summary names the page by its full path, although --out was given relative to the folder.
  // The page itself, checked next, repeats the underlay's path as it was typed.
  EXPECT_NE(again.out.find("  results page          " + underlaid + "\n"), std::string::npos) << again.out;
  EXPECT_NE(readFile(underlaid).find("<th>underlay</th><td>demo/demo_tmap.nii.gz</td>"), std::string::npos);
}

TEST_F(ReportRun, NoReportLeavesThePageOut) {
  RunResult run = runRunner(folder_, {"--method", "desktop-fast", "demo/demo_tmap.nii.gz", "--p", "0.001", "--fwhm",
                                      "2", "--iterations", "30", "--no-report", "--out", "bare"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/bare/demo_tmap_report.html"));
  // Leaving out the page must not affect the other results, so the cluster table is still expected
  // and the summary drops its line about the page.
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/bare/demo_tmap_clusters.tsv"));
  EXPECT_EQ(run.out.find("results page"), std::string::npos);
}

}  // namespace
