// Tests of orvalis-run: its pieces in process (NIfTI intake, statistic and threshold, host
// frame, labelling, output writers, progress, dialogs, options) and the executable end to end on
// small NIfTI files written here byte by byte.
#include <gtest/gtest.h>
#include <nifti1.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MapClusters.h"
#include "Demo.h"
#include "Dialogs.h"
#include "HostLayout.h"
#include "NiftiIntake.h"
#include "Outputs.h"
#include "Progress.h"
#include "Runner.h"
#include "RunnerOptions.h"
#include "StandInHost.h"
#include "StatisticChoice.h"
#include "nrutil.h"
#include "runner_test_support.h"

namespace fs = std::filesystem;
using namespace runner;

using namespace runnertest;

namespace {

// ---------------------------------------------------------------------------------------------
// Test files: NIfTI-1 written field by field (no nifticlib writing), a temporary folder, and
// the executable run as a child process.

struct NiftiLayout {
  // ndim becomes dim[0] of the header, and writeNifti copies just the first ndim entries of dims.
  // With ndim 3 the nt entry is ignored, and with ndim 2 the header describes a single 16 x 16
  // slice whatever dims[2] says. A 4D file therefore needs ndim = 4 as well as dims[3].
  int ndim = 3;
  int dims[4] = {16, 16, 16, 1};  // nx, ny, nz, nt
  short datatype = DT_FLOAT32;
  float voxelMm[3] = {2, 2, 2};
  // With 2 mm voxels this origin puts voxel 8 at 0 mm on each axis: -16 + 2 * 8 = 0. The
  // millimetre columns in kRowA and kRowB are worked out from these defaults, so a change here
  // changes those rows too.
  float origin[3] = {-16, -16, -16};  // scanner mm of voxel (0, 0, 0), in qform and sform
  // A slope of 0 is NIfTI's way of saying that the stored numbers are not scaled, so the default
  // files read back as written.
  float slope = 0, inter = 0;
  // The defaults describe a t map with 20 degrees of freedom, so a test that runs on a plain
  // NiftiLayout{} needs no --type or --df. Masks and underlays written with the defaults carry the
  // t intent as well.
  short intent = NIFTI_INTENT_TTEST;
  float p1 = 20, p2 = 0;
};

// Gives the width of one stored number. A type outside the four yields 0, which makes encoded()
// append no bytes and writeNifti set bitpix to 0, so a new type must be added here and in
// encoded() together.
int bytesOf(short datatype) {
  switch (datatype) {
    case DT_UINT8: return 1;
    case DT_INT16: return 2;
    case DT_FLOAT32: return 4;
    case DT_FLOAT64: return 8;
  }
  return 0;
}

// Turns the values into the raw voxel bytes of the chosen type, in the byte order of the machine.
// The values are the stored numbers, before slope and intercept: for a file with slope 0.5 a
// caller passes 10 to have 5 read back. Fractions are cut off for the integer types, and a value
// must fit the type, as an out-of-range conversion from double is undefined.
std::string encoded(short datatype, const std::vector<double> &values) {
  std::string bytes;
  for (double v : values) {
    // Eight bytes hold the widest type. Each case fills only the front of the buffer, and the
    // append below takes just that many, so the rest is never read.
    char b[8];
    switch (datatype) {
      case DT_UINT8: {
        uint8_t x = static_cast<uint8_t>(v);
        std::memcpy(b, &x, 1);
        break;
      }
      case DT_INT16: {
        int16_t x = static_cast<int16_t>(v);
        std::memcpy(b, &x, 2);
        break;
      }
      case DT_FLOAT32: {
        float x = static_cast<float>(v);
        std::memcpy(b, &x, 4);
        break;
      }
      case DT_FLOAT64: std::memcpy(b, &v, 8); break;
    }
    bytes.append(b, static_cast<std::size_t>(bytesOf(datatype)));
  }
  return bytes;
}

// A single-file NIfTI-1 image; gzip-compressed when the name ends in .gz.
void writeNifti(const std::string &path, const NiftiLayout &layout, const std::vector<double> &values) {
  nifti_1_header h;
  // Zeroing first matters for the fields not set below: the quaternion stays 0, which means no
  // rotation, and the off-diagonal entries of the srow rows stay 0, so the axes run straight along
  // x, y and z.
  std::memset(&h, 0, sizeof h);
  h.sizeof_hdr = 348;
  h.dim[0] = static_cast<short>(layout.ndim);
  // Unused dimensions are set to 1 before the real ones are copied in, so a product over dim[1] to
  // dim[7] gives the voxel count. For the 2D slice of the bad-input test the result is dim = {2,
  // 16, 16, 1, 1, 1, 1, 1}.
  for (int d = 1; d <= 7; d++) h.dim[d] = 1;
  for (int d = 0; d < layout.ndim && d < 4; d++) h.dim[d + 1] = static_cast<short>(layout.dims[d]);
  h.datatype = layout.datatype;
  h.bitpix = static_cast<short>(8 * bytesOf(layout.datatype));
  // pixdim[0] is the qform's handedness factor. With 1 the third axis is not flipped, which keeps
  // the qform equal to the sform written below.
  h.pixdim[0] = 1;
  for (int a = 0; a < 3; a++) h.pixdim[a + 1] = layout.voxelMm[a];
  // The voxels start after the 348-byte header and the 4 extension bytes appended further down.
  // The offset and that append have to change together, or a reader starts in the middle of a
  // value.
  h.vox_offset = 352;
  h.scl_slope = layout.slope;
  h.scl_inter = layout.inter;
  h.xyzt_units = NIFTI_UNITS_MM;
  h.intent_code = layout.intent;
  h.intent_p1 = layout.p1;
  h.intent_p2 = layout.p2;
  // Both transforms are declared valid and both describe the same placement, so a reader gets the
  // same voxel-to-millimetre matrix whichever of the two it prefers.
  h.qform_code = h.sform_code = NIFTI_XFORM_SCANNER_ANAT;
  h.qoffset_x = layout.origin[0];
  h.qoffset_y = layout.origin[1];
  h.qoffset_z = layout.origin[2];
  float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  for (int r = 0; r < 3; r++) {
    // Row r maps voxel index to millimetres as origin[r] + voxelMm[r] * index. For x index 10 with
    // the defaults that is -16 + 2 * 10 = 4 mm, the peak_x_mm of cluster B.
    rows[r][r] = layout.voxelMm[r];
    rows[r][3] = layout.origin[r];
  }
  std::memcpy(h.magic, "n+1\0", 4);
  std::string file(reinterpret_cast<const char *>(&h), sizeof h);
  file.append(4, '\0');  // no extensions
  file += encoded(layout.datatype, values);
  // The file name alone decides on compression, through the same helper the intake test uses to
  // predict the compressed flag. The bytes going in are identical in both branches.
  if (hasGzipSuffix(path)) {
    gzFile gz = gzopen(path.c_str(), "wb");
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but goes
    // on, so its next message may be about a missing or incomplete file.
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, file.data(), static_cast<unsigned>(file.size())), static_cast<int>(file.size()));
    gzclose(gz);
  } else {
    std::ofstream out(path, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
}

// Index of a voxel with x running fastest, then y, then z, the order in which NIfTI stores them.
// Voxel (3, 3, 3) of the default grid is 3 + 16 * (3 + 16 * 3) = 819. Coordinates are not checked
// against the grid.
std::size_t flat(int x, int y, int z, int nx = 16, int ny = 16) {
  return static_cast<std::size_t>(x + nx * (y + ny * z));
}

// The hand-checkable fixture: a 16-cubed map of 0 with two clusters. A: the 3 x 3 x 3 block
// i, j, k in 2..4 at `a`, its centre (3, 3, 3) at `aPeak`; B: the 2 x 2 x 2 block i in 10..11,
// j in 9..10, k in 6..7 at `b`. With 2 mm voxels from -16 mm: A's peak and centre lie at
// (-10, -10, -10) mm; B's first voxel (10, 9, 6) at (4, 2, -4) mm and its centre at (5, 3, -3) mm.
std::vector<double> twoClusters(double a, double aPeak, double b) {
  // The array always covers 16 x 16 x 16 voxels, so it suits layouts with the default extents.
  // Block A gives 27 voxels and block B 8, which is where the 35 active voxels expected in the
  // plugin's log come from.
  std::vector<double> v(16 * 16 * 16, 0.0);
  for (int z = 2; z <= 4; z++)
    for (int y = 2; y <= 4; y++)
      for (int x = 2; x <= 4; x++) v[flat(x, y, z)] = a;
  // This must follow the loop above, which has just set the centre to the block's value. Giving
  // the centre its own height leaves cluster A with one unambiguous peak.
  v[flat(3, 3, 3)] = aPeak;
  // The eight voxels of B share one value, so its peak is a tie. kRowB expects the first of them
  // in storage order, (10, 9, 6), to be reported.
  for (int z = 6; z <= 7; z++)
    for (int y = 9; y <= 10; y++)
      for (int x = 10; x <= 11; x++) v[flat(x, y, z)] = b;
  return v;
}

// Undoes flat() for a 16 x 16 x 16 grid: index 819 gives x = 819 % 16 = 3, y = 51 % 16 = 3 and z =
// 819 / 256 = 3. The limits repeat those in twoClusters, so a moved block has to be moved in both
// places.
bool inClusterA(std::size_t i) {
  int x = static_cast<int>(i % 16), y = static_cast<int>(i / 16 % 16), z = static_cast<int>(i / 256);
  return x >= 2 && x <= 4 && y >= 2 && y <= 4 && z >= 2 && z <= 4;
}
// The same inversion as for cluster A, with B's limits. The masked cases also use it to clear
// exactly B's eight voxels.
bool inClusterB(std::size_t i) {
  int x = static_cast<int>(i % 16), y = static_cast<int>(i / 16 % 16), z = static_cast<int>(i / 256);
  return x >= 10 && x <= 11 && y >= 9 && y <= 10 && z >= 6 && z <= 7;
}

// Worked from the fixture: 27 voxels of 2 x 2 x 2 mm are 27 * 8 = 216 mm3, and index 3 lies at -16
// + 2 * 3 = -10 mm. The centre of mass equals the peak because the block is symmetric about it.
// The peak of 6.0000 holds for a map made with aPeak = 6.
const char kRowA[] = "1\t27\t216.00\t6.0000\t3\t3\t3\t-10.00\t-10.00\t-10.00\t3.00\t3.00\t3.00\t-10.00\t-10.00\t-10.00";
// This row leaves out the cluster number, which callers put in front as "2\t". The eight voxels
// fill 8 * 8 = 64 mm3. Their centre index 10.5 lies at -16 + 2 * 10.5 = 5 mm, while the peak is
// the first voxel at 4 mm.
const char kRowB[] = "8\t64.00\t4.0000\t10\t9\t6\t4.00\t2.00\t-4.00\t10.50\t9.50\t6.50\t5.00\t3.00\t-3.00";
// The columns after those: sign, corrected p and three sub-peaks, none for the fixture's blocks.
const char kRowEnd[] = "\tpositive\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a\tn/a";

// True when a report row starts with the given columns.
bool rowStartsWith(const std::string &row, const std::string &columns) { return row.rfind(columns + "\t", 0) == 0; }

// Reads back the minimum cluster size that the run stored with the first map of the set. A file
// that can't be read, or one with no maps, gives -1, which callers catch by requiring at least 1.
int savedMinimumClusterSize(const std::string &mapSetPath) {
  standin::SavedMapSet saved;
  if (!standin::readMapSetFile(mapSetPath, saved) || saved.maps.empty()) return -1;
  return saved.maps[0].params.ClusterSizeThreshold;
}

// ---------------------------------------------------------------------------------------------
// NIfTI intake

TEST(NiftiIntake, ReadsEveryNumberTypeWithItsScaling) {
  // stored holds the raw numbers put in the file and expected what readMap must return after
  // scaling. The int16 row checks slope and intercept together: -4 * 0.5 + 1 = -1 and 10 * 0.5 + 1
  // = 6. In the uint8 row 255 * 2 = 510 exceeds the stored type, so scaling has to happen after
  // widening.
  struct Case {
    const char *name;
    short datatype;
    float slope, inter;
    std::vector<double> stored, expected;
  };
  // Plain and compressed names alternate, so both ways of reading a file are covered along with
  // the four number types.
  const Case cases[] = {
      {"float32.nii", DT_FLOAT32, 0, 0, {1.5, -2.25, 3}, {1.5, -2.25, 3}},
      {"float64.nii.gz", DT_FLOAT64, 0, 0, {0.125, 7, -1}, {0.125, 7, -1}},
      {"int16.nii", DT_INT16, 0.5f, 1.0f, {-4, 0, 10}, {-1, 1, 6}},
      {"uint8.nii.gz", DT_UINT8, 2.0f, 0.0f, {0, 3, 255}, {0, 6, 510}},
  };
  TempFolder folder;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NiftiLayout layout;
    layout.dims[0] = 3;
    layout.dims[1] = 2;
    layout.dims[2] = 2;
    layout.datatype = c.datatype;
    layout.slope = c.slope;
    layout.inter = c.inter;
    std::vector<double> stored(12, 0.0);
    // The three numbers go to indices 0, 5 and 10 of the 3 x 2 x 2 grid, that is voxels (0, 0, 0),
    // (2, 1, 0) and (1, 1, 1). They span both slices, so a reader that stops early or reorders the
    // axes is noticed.
    for (std::size_t i = 0; i < c.stored.size(); i++) stored[i * 5] = c.stored[i];
    writeNifti(folder / c.name, layout, stored);
    MapImage map;
    std::string error;
    ASSERT_TRUE(readMap(folder / c.name, std::nullopt, map, error)) << error;
    EXPECT_EQ(map.dims[0], 3);
    EXPECT_EQ(map.dims[1], 2);
    EXPECT_EQ(map.dims[2], 2);
    ASSERT_EQ(map.values.size(), 12u);
    for (std::size_t i = 0; i < c.expected.size(); i++) EXPECT_FLOAT_EQ(map.values[i * 5], c.expected[i]);
    EXPECT_EQ(map.intentCode, NIFTI_INTENT_TTEST);
    EXPECT_FLOAT_EQ(map.intentP1, 20.0f);
    EXPECT_EQ(map.compressed, hasGzipSuffix(c.name));
    EXPECT_DOUBLE_EQ(map.voxelMm[0], 2.0);
    // Column 3 of the matrix holds the millimetre position of voxel (0, 0, 0), and the diagonal
    // holds the voxel edges. One of each is enough to show that the header's transform reached the
    // map.
    EXPECT_DOUBLE_EQ(map.voxelToMm[0][3], -16.0);
    EXPECT_DOUBLE_EQ(map.voxelToMm[2][2], 2.0);
  }
}

TEST(NiftiIntake, TakesOneVolumeOfA4DFile) {
  TempFolder folder;
  NiftiLayout layout;
  layout.ndim = 4;
  layout.dims[0] = layout.dims[1] = layout.dims[2] = 2;
  layout.dims[3] = 3;
  std::vector<double> values(24);
  // Each voxel holds its own index in the whole file. Volume 1 of the 2 x 2 x 2 volumes must then
  // read as 8 to 15, and a wrong offset shows up as a shifted value.
  for (std::size_t i = 0; i < values.size(); i++) values[i] = static_cast<double>(i);
  writeNifti(folder / "series.nii", layout, values);
  MapImage map;
  std::string error;
  ASSERT_TRUE(readMap(folder / "series.nii", 1, map, error)) << error;
  EXPECT_EQ(map.volume, 1);
  EXPECT_EQ(map.volumeCount, 3);
  for (std::size_t i = 0; i < 8; i++) EXPECT_FLOAT_EQ(map.values[i], 8.0f + i);

  // A series without a chosen volume has to be refused instead of falling back on the first one.
  // Volumes count from 0, so with three volumes the number 3 tried below is already one past the
  // end.
  EXPECT_FALSE(readMap(folder / "series.nii", std::nullopt, map, error));
  EXPECT_NE(error.find("a 4D file of 3 volumes; choose one with --volume N (0 to 2)"), std::string::npos) << error;
  EXPECT_FALSE(readMap(folder / "series.nii", 3, map, error));
  EXPECT_NE(error.find("--volume 3:"), std::string::npos) << error;
}

// A NaN compares false with everything and an infinity would pass any threshold, so the intake has
// to replace both before clusters are looked for. The neighbouring voxel at 1 shows that ordinary
// values are left alone.
TEST(NiftiIntake, NonFiniteVoxelsBecomeZero) {
  TempFolder folder;
  NiftiLayout layout;
  layout.dims[0] = layout.dims[1] = layout.dims[2] = 2;
  std::vector<double> values(8, 1.0);
  // The default float32 layout is what lets NaN and infinity reach the file. The integer types
  // have no way to store them.
  values[2] = std::nan("");
  values[5] = INFINITY;
  writeNifti(folder / "nan.nii", layout, values);
  MapImage map;
  std::string error;
  ASSERT_TRUE(readMap(folder / "nan.nii", std::nullopt, map, error)) << error;
  EXPECT_EQ(map.values[2], 0.0f);
  EXPECT_EQ(map.values[5], 0.0f);
  EXPECT_EQ(map.values[0], 1.0f);
}

TEST(NiftiIntake, MasksFromNiftiAndMskFiles) {
  TempFolder folder;
  // The map's extents that a mask has to match. readMask gets these three numbers instead of the
  // map itself, so the test needs no map file.
  const int dims[3] = {3, 2, 2};
  NiftiLayout layout;
  layout.dims[0] = 3;
  layout.dims[1] = layout.dims[2] = 2;
  std::vector<double> values(12, 0.0);
  values[1] = 1;
  values[7] = -3;  // any non-zero number is inside
  writeNifti(folder / "mask.nii.gz", layout, values);
  std::vector<unsigned char> mask;
  std::string error;
  ASSERT_TRUE(readMask(folder / "mask.nii.gz", dims, mask, error)) << error;
  // Both a 1 and a -3 must come back as 1: readMask reduces the file to inside or outside, and the
  // sign and size of the stored number don't matter.
  std::vector<unsigned char> expected(12, 0);
  expected[1] = expected[7] = 1;
  EXPECT_EQ(mask, expected);

  std::vector<unsigned char> bytes(12, 0);
  bytes[4] = 1;
  // The 7 does for the host's format what -3 did for NIfTI: it must be read as 1. The marked
  // voxels differ from those of the first mask, so the comparison below also fails if anything of
  // the earlier contents stays in the reused vector.
  bytes[11] = 7;
  ASSERT_TRUE(standin::writeMaskFile(folder / "mask.msk", 3, 2, 2, bytes));
  ASSERT_TRUE(readMask(folder / "mask.msk", dims, mask, error)) << error;
  expected.assign(12, 0);
  expected[4] = expected[11] = 1;
  EXPECT_EQ(mask, expected);

  // These extents have the same product, 12, as the mask's 3 x 2 x 2. A check on the number of
  // voxels alone would accept the mask, so the refusal proves that the axes are compared one by
  // one.
  const int other[3] = {2, 2, 3};
  EXPECT_FALSE(readMask(folder / "mask.msk", other, mask, error));
  EXPECT_NE(error.find("a mask of 3 x 2 x 2 voxels for a map of 2 x 2 x 3"), std::string::npos) << error;
  // A mask of zeros is a readable file of the right extents, yet it would leave nothing to
  // simulate or report. It has to be an error of its own.
  writeNifti(folder / "empty.nii", layout, std::vector<double>(12, 0.0));
  EXPECT_FALSE(readMask(folder / "empty.nii", dims, mask, error));
  EXPECT_NE(error.find("the mask holds no voxel"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------------
// Statistic, threshold and host frame

struct StatisticCase {
  const char *name;
  // intent, p1 and p2 stand for the header's fields, while the optional members stand for --type,
  // --df and --df2. An empty optional means that the option was not given.
  int intent;
  float p1, p2;
  std::optional<Statistic> type;
  std::optional<long> df, df2;
  bool ok;
  // Checked only in rows with ok = true. In the refused rows the type and the counts are fillers,
  // and errorPart is what counts.
  Statistic expectType;
  // The values handed on to the host's map record. recordDf1 differs from the statistic's own
  // degrees of freedom for a correlation, where the record wants the sample size: df 30 gives 32.
  // A z map is passed on as a t map with 100000 degrees of freedom, where t and z are practically
  // the same.
  int mapType, recordDf1, recordDf2;
  const char *errorPart;  // for the refused rows
};

TEST(StatisticChoice, FromIntentAndOptions) {
  // The accepted rows show the order of precedence: an option beats the header, and the header
  // fills in what no option gives. The refused rows cover a missing or unusable count, an intent
  // that is not supported, and an option that does not fit the statistic.
  const StatisticCase cases[] = {
      {"t intent", NIFTI_INTENT_TTEST, 20, 0, {}, {}, {}, true, Statistic::T, kMapTypeT, 20, 0, ""},
      {"r intent: n = df + 2", NIFTI_INTENT_CORREL, 30, 0, {}, {}, {}, true, Statistic::R, kMapTypeR, 32, 0, ""},
      {"F intent", NIFTI_INTENT_FTEST, 3, 40, {}, {}, {}, true, Statistic::F, kMapTypeF, 3, 40, ""},
      {"--df overrides the intent", NIFTI_INTENT_TTEST, 20, 0, {}, 12L, {}, true, Statistic::T, kMapTypeT, 12, 0, ""},
      {"--type r on no intent",
       NIFTI_INTENT_NONE,
       0,
       0,
       Statistic::R,
       10L,
       {},
       true,
       Statistic::R,
       kMapTypeR,
       12,
       0,
       ""},
      {"z map with --type t",
       NIFTI_INTENT_ZSCORE,
       0,
       0,
       Statistic::T,
       1000L,
       {},
       true,
       Statistic::T,
       kMapTypeT,
       1000,
       0,
       ""},
      {"fractional df rounded down",
       NIFTI_INTENT_TTEST,
       20.7f,
       0,
       {},
       {},
       {},
       true,
       Statistic::T,
       kMapTypeT,
       20,
       0,
       ""},
      {"z intent: t of many df", NIFTI_INTENT_ZSCORE, 0, 0, {}, {}, {}, true, Statistic::Z, kMapTypeT, 100000, 0, ""},
      {"--type z with --df",
       NIFTI_INTENT_NONE,
       0,
       0,
       Statistic::Z,
       5L,
       {},
       false,
       Statistic::Z,
       0,
       0,
       0,
       "--df: a z map has no degrees of freedom"},
      {"no intent", NIFTI_INTENT_NONE, 0, 0, {}, {}, {}, false, Statistic::T, 0, 0, 0, "pass --type t|r|F"},
      {"chi-square intent", 6, 4, 0, {}, {}, {}, false, Statistic::T, 0, 0, 0, "intent code 6, chi-square"},
      {"--type F on a t map", NIFTI_INTENT_TTEST, 20, 0, Statistic::F, 3L, {}, false, Statistic::F, 0, 0, 0, "--df2 M"},
      {"--type t without --df",
       NIFTI_INTENT_NONE,
       0,
       0,
       Statistic::T,
       {},
       {},
       false,
       Statistic::T,
       0,
       0,
       0,
       "pass --df N"},
      {"--df2 on a t map", NIFTI_INTENT_TTEST, 20, 0, {}, {}, 5L, false, Statistic::T, 0, 0, 0, "--df2: only F maps"},
      {"df 0 in the header", NIFTI_INTENT_TTEST, 0, 0, {}, {}, {}, false, Statistic::T, 0, 0, 0, "not a usable count"},
  };
  for (const StatisticCase &c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.type = c.type;
    options.df = c.df;
    options.df2 = c.df2;
    StatisticChoice choice;
    std::vector<std::string> warnings;
    std::string error;
    bool ok = chooseStatistic(options, "m.nii", c.intent, c.p1, c.p2, choice, warnings, error);
    // ASSERT is used here because the checks below read either choice or error depending on the
    // outcome. When the outcome itself is wrong the test stops at this row instead of comparing
    // fillers.
    ASSERT_EQ(ok, c.ok) << error;
    if (ok) {
      EXPECT_EQ(choice.type, c.expectType);
      EXPECT_EQ(choice.mapType(), c.mapType);
      EXPECT_EQ(choice.recordDf1(), c.recordDf1);
      EXPECT_EQ(choice.recordDf2(), c.recordDf2);
    } else {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
  }
}

TEST(StatisticChoice, WarnsWhenTheHeaderDfIsNotWhole) {
  Options options;
  StatisticChoice choice;
  std::vector<std::string> warnings;
  std::string error;
  ASSERT_TRUE(chooseStatistic(options, "m.nii", NIFTI_INTENT_TTEST, 20.7f, 0, choice, warnings, error));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("not a whole number; 20 is used"), std::string::npos) << warnings[0];
}

TEST(StatisticChoice, ThresholdFromP) {
  // References: scipy.stats 1.10.1, t.isf(0.0005, 20); r from t.isf(0.005, 30) as t / sqrt(t^2 + 30);
  // f.isf(0.01, 3, 40).
  // Tolerance: the library's conversions are single precision (betai to about 1e-6 relative) and
  // its inverse search stops on a step of about 1e-7, so 1e-4 relative holds with room.
  constexpr double kRelative = 1e-4;
  struct Case {
    Statistic type;
    long df1, df2;
    double p, expected;
  };
  // The references show how p is shared out. For t and r it is two-sided, so p = 0.001 is looked
  // up as 0.0005 in one tail, while F uses the whole p in its upper tail. The r row follows from t
  // = 2.75 at df 30: 2.75 / sqrt(2.75^2 + 30) = 0.4487.
  const Case cases[] = {
      {Statistic::T, 20, 0, 0.001, 3.8495162729841845},
      {Statistic::R, 30, 0, 0.01, 0.44869879264709395},
      {Statistic::F, 3, 40, 0.01, 4.312569212492142},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(statisticName(c.type));
    // The choice is filled in by hand, without chooseStatistic. For r, df1 is the real 30 degrees
    // of freedom and not the 32 that recordDf1() would give.
    StatisticChoice choice;
    choice.type = c.type;
    choice.df1 = c.df1;
    choice.df2 = c.df2;
    Options options;
    options.p = c.p;
    float threshold = 0;
    std::string error;
    ASSERT_TRUE(chooseThreshold(options, choice, threshold, error)) << error;
    // The tolerance scales with the expected value, about 0.0004 for the t row and 0.00004 for the
    // r row, because the precision of the conversion is relative.
    EXPECT_NEAR(threshold, c.expected, kRelative * c.expected);
  }
}

// Each row gives either a threshold or a p. The limits depend on the statistic: a threshold of 0
// is already refused for t, and 1 is refused for r because a correlation can't exceed it. A p of
// 1e-30 is a legal number for which no t threshold can be found.
TEST(StatisticChoice, RefusedThresholds) {
  struct Case {
    Statistic type;
    std::optional<double> threshold, p;
    const char *errorPart;
  };
  const Case cases[] = {
      {Statistic::T, 0.0, {}, "must be above 0"},
      {Statistic::F, -2.0, {}, "must be above 0"},
      {Statistic::R, 1.0, {}, "between 0 and 1"},
      {Statistic::T, {}, 1e-30, "--p 1e-30: no t threshold"},
  };
  for (const Case &c : cases) {
    StatisticChoice choice;
    choice.type = c.type;
    choice.df1 = 10;
    choice.df2 = 10;
    Options options;
    options.threshold = c.threshold;
    options.p = c.p;
    float threshold = 0;
    std::string error;
    EXPECT_FALSE(chooseThreshold(options, choice, threshold, error));
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
  }
}

// One resolution, in frame voxels per map voxel, serves the three axes, and voxels times
// resolution may not exceed 256. 200 voxels at 2 would need 400, so the run drops to 1 with a
// warning. 257 voxels do not fit even at 1. A resolution the user asked for is never lowered: 100
// voxels at 3 need 300 and are refused.
TEST(HostLayout, ResolutionFromTheVoxelEdges) {
  struct Case {
    const char *name;
    int dims[3];
    double mm[3];
    std::optional<int> requested;
    bool ok;
    int resolution;
    const char *messagePart;  // warning or error; empty: neither
  };
  // Rows at the limit matter most here: 256 voxels at 1 and 64 voxels at 4 both fill the frame
  // exactly and must be accepted.
  const Case cases[] = {
      {"2 mm isotropic", {64, 64, 40}, {2, 2, 2}, {}, true, 2, ""},
      {"3 x 3 x 3.5 mm", {64, 64, 30}, {3, 3, 3.5}, {}, true, 3, "not isotropic"},
      {"1.5 mm", {100, 100, 80}, {1.5, 1.5, 1.5}, {}, true, 2, "not whole millimetres"},
      {"too wide at 2, falls back", {200, 100, 100}, {2, 2, 2}, {}, true, 1, "resolution 1 is used"},
      {"exactly 256 at 1", {256, 10, 10}, {1, 1, 1}, {}, true, 1, ""},
      {"257 voxels", {257, 10, 10}, {1, 1, 1}, {}, false, 0, "257 voxels on the x axis do not fit"},
      {"--resolution too large", {100, 10, 10}, {1, 1, 1}, 3, false, 0, "--resolution 3:"},
      {"--resolution kept", {64, 64, 64}, {2, 2, 2}, 4, true, 4, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MapImage map;
    map.path = "m.nii";
    for (int a = 0; a < 3; a++) {
      map.dims[a] = c.dims[a];
      map.voxelMm[a] = c.mm[a];
    }
    int resolution = 0;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_EQ(chooseResolution(map, c.requested, resolution, warnings, error), c.ok) << error;
    // On success the text to check is the first warning, and on refusal it is the error. A row
    // with an empty messagePart therefore demands that there is no warning at all.
    std::string message = c.ok ? (warnings.empty() ? "" : warnings[0]) : error;
    if (c.ok) {
      EXPECT_EQ(resolution, c.resolution);
    }
    if (c.messagePart[0] == '\0') {
      EXPECT_TRUE(warnings.empty()) << message;
    } else {
      EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
    }
  }
}

TEST(HostLayout, LaysOutTheHostsWorkspace) {
  // Three different extents make a swapped axis visible. At resolution 3 the box must span 4 * 3 =
  // 12, 3 * 3 = 9 and 2 * 3 = 6 frame voxels.
  const int dims[3] = {4, 3, 2};
  StatisticChoice choice;
  choice.type = Statistic::R;
  choice.df1 = 30;
  std::vector<float> values(24, 0.25f);
  layOutWorkspace(dims, 3, choice, 0.5f, values);
  const standin::Workspace &w = standin::workspace();
  EXPECT_EQ(w.vmrDims[0], 256);
  EXPECT_EQ(w.header.NrOfMaps, 1);
  EXPECT_EQ(w.header.Resolution, 3);
  EXPECT_EQ(w.header.XEnd - w.header.XStart, 12);
  EXPECT_EQ(w.header.YEnd - w.header.YStart, 9);
  EXPECT_EQ(w.header.ZEnd - w.header.ZStart, 6);
  ASSERT_EQ(w.maps.size(), 1u);
  EXPECT_EQ(w.maps[0].params.MapType, kMapTypeR);
  // The map record receives the sample size 30 + 2 = 32 and not the 30 set on the choice, as the
  // host counts correlations by n.
  EXPECT_EQ(w.maps[0].params.DegreesOfFreedom1, 32);
  EXPECT_FLOAT_EQ(w.maps[0].params.Threshold, 0.5f);
  EXPECT_EQ(w.maps[0].values, values);
  // The workspace is reached through free functions and outlives this test's local variables, so
  // it is put back for whatever uses it next.
  standin::reset();
}

// ---------------------------------------------------------------------------------------------
// Clusters

TEST(Clusters, CornerContactBetweenTwoSeedsStaysTwoClusters) {
  // One slice: (0,0), (1,1), (3,1), (2,2). (0,0) seeds and takes (1,1); (3,1) seeds and takes
  // (2,2); (1,1) and (2,2) touch at a corner but no seed holds both.
  const int dims[3] = {4, 3, 1};
  std::vector<float> values(12, 0.0f);
  // The four voxels become indices 0, 5, 7 and 10 of the 4 x 3 slice, the numbers the label checks
  // below use.
  for (int xy : {0 + 4 * 0, 1 + 4 * 1, 3 + 4 * 1, 2 + 4 * 2}) values[static_cast<std::size_t>(xy)] = 1.0f;
  int count = 0;
  std::vector<int> labels = labelClusters(values.data(), dims, 0.5f, count);
  // An ordinary flood fill over edges and corners would join the four voxels into one cluster. The
  // labelling must follow the host instead, where only the neighbours of a seed join it, so two
  // labels are right here.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(labels[0], labels[5]);
  EXPECT_EQ(labels[7], labels[10]);
  EXPECT_NE(labels[0], labels[7]);
}

// Builds in memory what readMap would return for the fixture file, so the cluster tests don't
// depend on the intake. The peaks are 6 for A and 4 for B, which kRowA and kRowB expect, and both
// blocks lie above the threshold of 3 used with it.
MapImage fixtureMap() {
  MapImage map;
  map.path = "fixture.nii";
  map.dims[0] = map.dims[1] = map.dims[2] = 16;
  std::vector<double> v = twoClusters(5, 6, 4);
  map.values.assign(v.begin(), v.end());
  for (int a = 0; a < 3; a++) {
    map.voxelMm[a] = 2;
    // Only the diagonal, the offsets and the corner entry of the voxel-to-millimetre matrix are
    // set here. They have to agree with voxelMm and with NiftiLayout's origin, or the millimetre
    // columns no longer match the expected rows.
    map.voxelToMm[a][a] = 2;
    map.voxelToMm[a][3] = -16;
  }
  map.voxelToMm[3][3] = 1;
  return map;
}

std::string reportOf(const std::vector<ClusterRow> &rows) {
  TempFolder folder;
  // EXPECT instead of ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns a string. The text is read before the temporary folder goes out of
  // scope.
  EXPECT_TRUE(writeClusterReport(folder / "r.tsv", rows));
  return readFile(folder / "r.tsv");
}

TEST(Clusters, ReportAndCorrectedValuesOfTheTwoClusterFixture) {
  const MapImage map = fixtureMap();
  // minSize is inclusive: 8 keeps the eight voxels of B and 9 drops them, while 28 drops A's 27 as
  // well. keepsB says whether B's values should survive in the corrected map.
  struct Case {
    const char *name;
    int minSize;
    bool maskOutB;
    std::vector<std::string> rows;  // after the header
    bool keepsB;
  };
  const Case cases[] = {
      {"both survive", 8, false, {kRowA + std::string(kRowEnd), std::string("2\t") + kRowB + kRowEnd}, true},
      {"B below the minimum size", 9, false, {kRowA + std::string(kRowEnd)}, false},
      {"B outside the mask", 1, true, {kRowA + std::string(kRowEnd)}, false},
      {"none survives", 28, false, {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An empty mask means that the whole map takes part. Only the third row builds a real one,
    // with 1 everywhere except in cluster B.
    std::vector<unsigned char> mask;
    if (c.maskOutB) {
      mask.assign(map.values.size(), 1);
      for (std::size_t i = 0; i < mask.size(); i++)
        if (inClusterB(i)) mask[i] = 0;
    }
    CorrectedMap corrected = correctMap(map, 3.0f, c.minSize, mask);
    // clusterCount is taken before the minimum size is applied, so it stays at 2 even in the row
    // where nothing survives. Only the mask lowers it, since voxels outside the mask never form a
    // cluster.
    EXPECT_EQ(corrected.clusterCount, c.maskOutB ? 1 : 2);
    std::vector<std::string> lines = linesOf(reportOf(corrected.rows));
    ASSERT_EQ(lines.size(), c.rows.size() + 1);
    EXPECT_EQ(lines[0],
              "cluster\tvoxels\tvolume_mm3\tpeak\tpeak_i\tpeak_j\tpeak_k\tpeak_x_mm\tpeak_y_mm\tpeak_z_mm\t"
              "com_i\tcom_j\tcom_k\tcom_x_mm\tcom_y_mm\tcom_z_mm\tsign\tcorrected_p\t"
              "subpeak1\tsubpeak1_x_mm\tsubpeak1_y_mm\tsubpeak1_z_mm\tsubpeak2\tsubpeak2_x_mm\tsubpeak2_y_mm\t"
              "subpeak2_z_mm\tsubpeak3\tsubpeak3_x_mm\tsubpeak3_y_mm\tsubpeak3_z_mm");
    for (std::size_t r = 0; r < c.rows.size(); r++) EXPECT_EQ(lines[r + 1], c.rows[r]);
    const bool keepsA = c.minSize <= 27;
    for (std::size_t i = 0; i < map.values.size(); i++) {
      // Surviving voxels must keep their original value, not a label or a 1, and the others must
      // be exactly 0. This includes voxels of a cluster that was too small.
      float expected = (inClusterA(i) && keepsA) || (inClusterB(i) && c.keepsB) ? map.values[i] : 0.0f;
      ASSERT_EQ(corrected.values[i], expected) << "voxel " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Output writers

TEST(Outputs, CorrectedMapKeepsTheInputsGeometry) {
  TempFolder folder;
  NiftiLayout layout;
  layout.datatype = DT_INT16;
  layout.slope = 0.5f;
  // An unequal slice thickness and a shifted y origin give the axes different geometry, so a
  // writer that fell back on defaults or mixed up the axes would not pass the matrix comparison
  // below.
  layout.voxelMm[2] = 2.5f;
  layout.origin[1] = -40;
  std::vector<double> stored = twoClusters(10, 12, 8);
  writeNifti(folder / "in.nii.gz", layout, stored);
  MapImage map;
  std::string error;
  ASSERT_TRUE(readMap(folder / "in.nii.gz", std::nullopt, map, error)) << error;
  StatisticChoice choice;
  choice.df1 = 20;
  std::vector<float> values(map.values.size(), 0.0f);
  // The input stores int16 numbers with a slope of 0.5, in which 3.25 can't be held, as it would
  // need the stored value 6.5. The exact comparison after reading back therefore also shows that
  // the output does not reuse the input's number type and scaling.
  values[7] = 3.25f;
  ASSERT_TRUE(writeCorrectedMap(folder / "out.nii.gz", map, values, choice, 12, error)) << error;
  MapImage back;
  ASSERT_TRUE(readMap(folder / "out.nii.gz", std::nullopt, back, error)) << error;
  EXPECT_EQ(back.values, values);
  EXPECT_EQ(back.intentCode, NIFTI_INTENT_TTEST);
  EXPECT_FLOAT_EQ(back.intentP1, 20.0f);
  for (int a = 0; a < 3; a++) EXPECT_DOUBLE_EQ(back.voxelMm[a], map.voxelMm[a]);
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) EXPECT_DOUBLE_EQ(back.voxelToMm[r][c], map.voxelToMm[r][c]) << r << "," << c;
  // The folder in the path does not exist, so the writer has to report a failure through its
  // return value and a message.
  EXPECT_FALSE(writeCorrectedMap(folder.path() + "/missing/out.nii", map, values, choice, 12, error));
  EXPECT_NE(error.find("could not be written"), std::string::npos) << error;
}

TEST(Outputs, CorrectionTableAndItsPlot) {
  TempFolder folder;
  // The table the plugin writes for ten iterations with largest clusters 3, 5, 5, 2, 8, 3, 0, 5, 4, 3.
  std::ofstream(folder / "Cluster Table.txt")
      << "Cluster size  Alpha value\n8 0.1\n7 0.1\n6 0.1\n5 0.4\n4 0.5\n3 0.8\n2 0.9\n1 0.9\n";
  std::vector<TableEntry> table;
  // Sizes run from large to small, and each alpha is the share of iterations whose largest cluster
  // reached that size. For size 5 these are 5, 5, 8 and 5, four of ten, so 0.4. Size 1 gives 0.9
  // because one iteration had no cluster at all.
  ASSERT_TRUE(readCorrectionTable(folder / "Cluster Table.txt", table));
  ASSERT_EQ(table.size(), 8u);
  EXPECT_EQ(table[0].size, 8);
  EXPECT_DOUBLE_EQ(table[0].alpha, 0.1);
  EXPECT_EQ(table[7].size, 1);
  EXPECT_DOUBLE_EQ(table[7].alpha, 0.9);

  // At a maximum alpha of 0.5 the table allows size 4, whose alpha is exactly 0.5, while size 3
  // already has 0.8. The plot is given both numbers and must label them.
  ASSERT_TRUE(writeCorrectionPlot(folder / "plot.svg", table, 0.5, 4));
  const std::string svg = readFile(folder / "plot.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_NE(svg.find(">maximum alpha 0.5</text>"), std::string::npos);
  EXPECT_NE(svg.find(">minimum cluster size 4</text>"), std::string::npos);
  EXPECT_NE(svg.find("<path fill=\"none\""), std::string::npos);
  // The last seven characters are the closing tag and its newline, so a file cut short is caught.
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");

  // A row whose second column is not a number has to fail the read as a whole. Taking only the
  // good rows would shift the minimum cluster size without notice.
  std::ofstream(folder / "bad.txt") << "Cluster size  Alpha value\n8 x\n";
  EXPECT_FALSE(readCorrectionTable(folder / "bad.txt", table));
  EXPECT_FALSE(readCorrectionTable(folder / "none.txt", table));
}

TEST(Outputs, ResultNamesFromTheMapsName) {
  // The folder and the double ending .nii.gz are both removed. Taking off only the last extension
  // would leave "sub-01_tstat.nii" as the start of the result names.
  EXPECT_EQ(mapStem("/data/sub-01_tstat.nii.gz"), "sub-01_tstat");
  EXPECT_EQ(mapStem("spmT_0001.nii"), "spmT_0001");
  EXPECT_EQ(mapStem("old/analyze.hdr"), "analyze");
  EXPECT_EQ(mapStem("plain"), "plain");
}

// ---------------------------------------------------------------------------------------------
// Progress

std::string captured(std::FILE *file) {
  // The stream was last written to, so it has to be flushed and repositioned before C allows
  // reading from it. The loop then reads to the end of the file, which leaves the position after
  // the last byte and lets a caller go on writing and capture again.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[512];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

TEST(Progress, PlainLinesEveryTenthWithElapsedAndRemainingTime) {
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  double now = 100;
  // The clock is a function passed in by the test, and it refers to now by reference. Time moves
  // only when the test changes that variable, which makes the elapsed and remaining times exact.
  Progress progress(file, ProgressStyle::Lines, [&now] { return now; });
  progress.start(20);
  for (int i = 1; i <= 20; i++) {
    now += 3;  // three seconds an iteration
    progress.update(i);
  }
  progress.finish();
  std::vector<std::string> lines = linesOf(captured(file));
  std::fclose(file);
  // A line appears for each tenth of the work, here every second iteration. At iteration 2 six
  // seconds have passed, and the 18 that remain at 3 seconds each give 0:54.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "orvalis-run: simulation 2 of 20 iterations, 0:06 elapsed, about 0:54 left");
  EXPECT_EQ(lines[9], "orvalis-run: simulation 20 of 20 iterations, 1:00 elapsed, about 0:00 left");
}

TEST(Progress, BarRedrawsInPlaceAndStepsAsideForLogLines) {
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  double now = 0;
  Progress progress(file, ProgressStyle::Bar, [&now] { return now; });
  progress.start(4);
  now = 10;
  progress.update(1);
  progress.suspend();
  // Resuming redraws the bar that suspend() cleared to make room for a log line. No time passes in
  // between, so the redrawn bar shows the same numbers.
  progress.resume();
  progress.finish();
  const std::string text = captured(file);
  std::fclose(file);
  // A bar of 30 cells: none filled at 0 of 4, 7 at 1 of 4.
  EXPECT_NE(text.find("\r\033[K[" + std::string(30, '-') + "] 0/4  0:00 elapsed  ? left"), std::string::npos) << text;
  // One of four iterations fills 30 / 4 = 7.5 cells, rounded down to 7. Ten seconds for one
  // iteration leave 3 * 10 = 30 seconds. At 0 of 4 there is no pace to judge by, so the remaining
  // time is shown as a question mark.
  EXPECT_NE(text.find("\r\033[K[" + std::string(7, '#') + std::string(23, '-') + "] 1/4  0:10 elapsed  0:30 left"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(Progress, FinishedBarEndsItsLineBeforeWhatFollows) {
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  double now = 0;
  Progress progress(file, ProgressStyle::Bar, [&now] { return now; });
  progress.start(2);
  now = 4;
  // Reaching the total has to end the line at once, without waiting for finish(). A prompt printed
  // next would otherwise land on the same line as the bar.
  progress.update(2);
  // The next prompt comes before the run calls finish(); log lines around it redraw nothing.
  const std::string atLastIteration = captured(file);
  progress.suspend();
  progress.resume();
  progress.finish();
  const std::string text = captured(file);
  std::fclose(file);
  const std::string last = "\r\033[K[" + std::string(30, '#') + "] 2/2  0:04 elapsed  0:00 left\n";
  ASSERT_GE(atLastIteration.size(), last.size());
  EXPECT_EQ(atLastIteration.substr(atLastIteration.size() - last.size()), last) << atLastIteration;
  // After the last iteration suspend(), resume() and finish() must write nothing more, not even a
  // second newline, so the two captures are identical.
  EXPECT_EQ(text, atLastIteration);
}

TEST(Progress, QuietShowsNothing) {
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Progress progress(file, ProgressStyle::None);
  progress.start(10);
  progress.update(5);
  progress.finish();
  EXPECT_EQ(captured(file), "");
  std::fclose(file);
  // The quiet flag wins whatever kind of stream is given, so this check gives the same result with
  // or without a terminal on stderr.
  EXPECT_EQ(progressStyleFor(stderr, true), ProgressStyle::None);
}

TEST(Progress, IterationFromThePluginsLogLine) {
  EXPECT_EQ(iterationOfLogLine("Orvalis> Iteration: 17   Variance: 0.012345   Act. Voxels: 30   Max Cluster size: 4"),
            17);
  // 0 means that the line carries no iteration number. Iterations count from 1, so the value can't
  // be mistaken for a real one.
  EXPECT_EQ(iterationOfLogLine("Orvalis> Starting Montecarlo simulations..."), 0);
  EXPECT_EQ(Progress::clockText(3725), "1:02:05");
  // Seconds are rounded to whole ones before they are split into minutes: 59.6 becomes 60 and so
  // 1:00, never 0:60.
  EXPECT_EQ(Progress::clockText(59.6), "1:00");
}

// ---------------------------------------------------------------------------------------------
// Dialogs

standin::Dialog dialog(standin::DialogKind kind, const char *prompt, double def = 0, double min = 0, double max = 0) {
  // Fills in a dialog with an empty file filter. File name dialogs are built directly in the
  // tests, as they need the "*.msk" filter.
  return standin::Dialog{kind, prompt, def, min, max, {}};
}

TEST(Dialogs, AnswersFromTheCommandLine) {
  // fwhm is left unset on purpose: the responder must then accept the default the dialog offers,
  // while the mask, the iterations and alpha come from the plan.
  AnswerPlan plan;
  plan.maskPath = "/data/mask.nii";
  plan.iterations = 50;
  plan.alpha = 0.01;
  AnswerRecord record;
  std::string prepared;
  // Stands in for the conversion of a user's mask to the host's format. It notes the path it was
  // given and returns another one, so the test can tell that the plugin gets the converted file
  // and not the user's.
  MaskPreparer prepare = [&prepared](const std::string &user, std::string &host, std::string &) {
    prepared = user;
    host = "/work/mask.msk";
    return true;
  };
  Terminal terminal{stdin, nullptr, nullptr};
  standin::Responder respond = makeResponder(plan, record, prepare, terminal);
  using standin::DialogKind;
  auto a = respond(dialog(DialogKind::Integer, kMapChoicePrompt, 1, 1, 1));
  // The responder returns an optional, and an empty one means that it declined to answer. ASSERT
  // stops the test before the value is used.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->number, 1);
  a = respond(dialog(DialogKind::Float, kFwhmPrompt, 2.5, 1, 8));  // no --fwhm: the estimate
  ASSERT_TRUE(a);
  EXPECT_FLOAT_EQ(static_cast<float>(a->number), 2.5f);
  a = respond(dialog(DialogKind::YesNo, kMaskQuestion));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->number, 1);
  a = respond(standin::Dialog{DialogKind::FileName, kMaskCaption, 0, 0, 0, "*.msk"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->fileName, "/work/mask.msk");
  EXPECT_EQ(prepared, "/data/mask.nii");
  a = respond(dialog(DialogKind::Integer, kIterationsPrompt, 10, 10, 10000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->number, 50);
  a = respond(dialog(DialogKind::Float, kAlphaPrompt, 0.05, 0.00045, 0.05));
  ASSERT_TRUE(a);
  EXPECT_FLOAT_EQ(static_cast<float>(a->number), 0.01f);
  EXPECT_TRUE(record.problems.empty());
  // The record keeps the values actually used, including the 2.5 that came from the dialog's
  // default and not from the plan.
  EXPECT_FLOAT_EQ(*record.fwhm, 2.5f);
  EXPECT_EQ(*record.iterations, 50);
  EXPECT_TRUE(record.maskUsed);
}

TEST(Dialogs, EstimateOutsideTheLimitsIsKeptWithin) {
  AnswerPlan plan;
  AnswerRecord record;
  standin::Responder respond = makeResponder(plan, record, {}, Terminal{stdin, nullptr, nullptr});
  // An estimate of 11 voxels is the program's own figure, so it is brought down to the dialog's
  // maximum of 8. A value the user gave is treated differently: --fwhm 9 is refused in
  // RefusedAnswers.
  auto a = respond(dialog(standin::DialogKind::Float, kFwhmPrompt, 11.0, 1, 8));
  ASSERT_TRUE(a);
  EXPECT_FLOAT_EQ(static_cast<float>(a->number), 8.0f);
}

TEST(Dialogs, RefusedAnswers) {
  using standin::DialogKind;
  struct Case {
    AnswerPlan plan;
    standin::Dialog dialog;
    const char *problemPart;
  };
  AnswerPlan fwhm;
  fwhm.fwhm = 9.0;
  AnswerPlan iterations;
  iterations.iterations = 5;
  AnswerPlan alpha;
  alpha.alpha = 0.2;
  // The first three rows break a limit that comes from the dialog itself, not from the option
  // parser. The last two ask for something the plan can't supply: a mask file that was never named
  // and a prompt the responder does not know.
  const Case cases[] = {
      {fwhm, dialog(DialogKind::Float, kFwhmPrompt, 2, 1, 8), "--fwhm 9: the smoothness must lie from 1 to 8"},
      {iterations, dialog(DialogKind::Integer, kIterationsPrompt, 10, 10, 10000), "--iterations 5:"},
      {alpha, dialog(DialogKind::Float, kAlphaPrompt, 0.05, 0.00045, 0.05), "--alpha 0.2:"},
      {AnswerPlan{}, standin::Dialog{DialogKind::FileName, kMaskCaption, 0, 0, 0, "*.msk"}, "no --mask was given"},
      {AnswerPlan{}, dialog(DialogKind::Integer, "Pick a colour:", 1, 1, 3), "cannot answer: 'Pick a colour:'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.problemPart);
    AnswerRecord record;
    standin::Responder respond = makeResponder(c.plan, record, {}, Terminal{stdin, nullptr, nullptr});
    // No answer is given, and the reason goes into the record as exactly one problem naming the
    // option or the prompt.
    EXPECT_FALSE(respond(c.dialog));
    ASSERT_EQ(record.problems.size(), 1u);
    EXPECT_NE(record.problems[0].find(c.problemPart), std::string::npos) << record.problems[0];
  }
}

TEST(Dialogs, InteractiveAsksAgainUntilAnAnswerFits) {
  using standin::DialogKind;
  const char typed[] =
      "\n"             // map choice: the default
      "abc\n9\n2.5\n"  // FWHM: not a number, above the maximum, then 2.5
      "maybe\ny\n"     // mask: y after a wrong word
      "\n"             // mask file: the --mask default
      "\n"             // iterations: the command line's 40
      "0.01\n";        // alpha
  // sizeof typed - 1 leaves out the string's closing zero byte, which would otherwise be read as
  // one more typed character. The stream is opened for reading only, so the cast never leads to a
  // write into the constant text.
  std::FILE *in = fmemopen(const_cast<char *>(typed), sizeof typed - 1, "r");
  std::FILE *prompts = std::tmpfile();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(prompts, nullptr);
  AnswerPlan plan;
  plan.interactive = true;
  // In interactive mode the plan's values become the defaults shown at the prompts. The empty line
  // typed for the iterations must therefore give 40, not the 10 that the dialog itself offers.
  plan.iterations = 40;
  plan.maskPath = "/data/m.nii";
  AnswerRecord record;
  MaskPreparer prepare = [](const std::string &user, std::string &host, std::string &) {
    host = user + ".msk";
    return true;
  };
  standin::Responder respond = makeResponder(plan, record, prepare, Terminal{in, prompts, nullptr});
  EXPECT_EQ(respond(dialog(DialogKind::Integer, kMapChoicePrompt, 1, 1, 1))->number, 1);
  // This one call uses up three typed lines: "abc" and 9 are turned down with a message each, and
  // 2.5 is accepted. The order of the calls has to follow the order of the lines in typed.
  EXPECT_FLOAT_EQ(static_cast<float>(respond(dialog(DialogKind::Float, kFwhmPrompt, 1.7, 1, 8))->number), 2.5f);
  EXPECT_EQ(respond(dialog(DialogKind::YesNo, kMaskQuestion))->number, 1);
  EXPECT_EQ(respond(standin::Dialog{DialogKind::FileName, kMaskCaption, 0, 0, 0, "*.msk"})->fileName,
            "/data/m.nii.msk");
  EXPECT_EQ(respond(dialog(DialogKind::Integer, kIterationsPrompt, 10, 10, 10000))->number, 40);
  EXPECT_FLOAT_EQ(static_cast<float>(respond(dialog(DialogKind::Float, kAlphaPrompt, 0.05, 0.00045, 0.05))->number),
                  0.01f);
  // The typed text is used up by now. End of input must end the asking with an empty answer and
  // one recorded problem, because asking again would never stop.
  EXPECT_FALSE(respond(dialog(DialogKind::Integer, kMapChoicePrompt, 1, 1, 1)));  // end of input
  EXPECT_EQ(record.problems.size(), 1u);
  const std::string shown = captured(prompts);
  EXPECT_NE(shown.find("Full width at half maximum (FWHM, in unit of functional voxels): [default 1.7; 1 to 8]: "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("  please enter a number\n"), std::string::npos);
  EXPECT_NE(shown.find("  please enter a number from 1 to 8\n"), std::string::npos);
  EXPECT_NE(shown.find("  please answer y or n\n"), std::string::npos);
  EXPECT_NE(shown.find("[default 40; 10 to 10000]"), std::string::npos);
  std::fclose(in);
  std::fclose(prompts);
}

// ---------------------------------------------------------------------------------------------
// Command line

TEST(Options, ParsedAndRefused) {
  // proceed says whether the run should go on, and exitCode is what the program ends with if not.
  // --help and --version stop the program but still count as success.
  struct Case {
    std::vector<const char *> args;
    bool proceed;
    int exitCode;
  };
  // Several limits depend on other options. --fwhm 0.5 passes by default but is refused with a
  // desktop method, whose range is 1 to 8, and --host-files is accepted only together with one.
  // Rows on both sides of a limit pin it down: seeds up to 2147483646 pass, while 0 and 2147483647
  // are refused.
  const Case cases[] = {
      {{"map.nii", "--threshold", "3"}, true, kExitSuccess},
      {{"map.nii", "--p", "0.001", "--type", "F", "--df", "3", "--df2", "40"}, true, kExitSuccess},
      {{"--demo"}, true, kExitSuccess},
      {{"--help"}, false, kExitSuccess},
      {{"map.nii"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--p", "0.01"}, false, kExitUsage},
      {{"--threshold", "3"}, false, kExitUsage},
      {{"map.nii", "--p", "1.5"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--iterations", "5"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--alpha", "0.1"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--fwhm", "0.5", "--method", "desktop"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--fwhm", "9", "--method", "desktop-fast"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--fwhm", "0.5"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--fwhm", "9.9"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--fwhm", "2,3,4"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--fwhm", "2,3"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--fwhm", "2,x,4"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--fwhm", "0"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--fwhm", "nan"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--fwhm", "2,3,4", "--method", "desktop"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--method", "desktop"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--method", "desktop-fast"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--method", "plugin"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--method", "desktop", "--simulation", "fast"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--connectivity", "6"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--connectivity", "18"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--connectivity", "8"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--connectivity", "6", "--method", "desktop"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--host-files"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--resolution", "2"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--plugin", "lib.so"}, false, kExitUsage},
      {{"map.nii", "--interactive"}, true, kExitSuccess},
      {{"map.nii", "--interactive", "--method", "desktop"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--type", "z"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--type", "chi"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--df", "0"}, false, kExitUsage},
      {{"--demo", "map.nii"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--tail", "negative"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--tail", "left"}, false, kExitUsage},
      {{"map.nii", "--p", "0.01", "--type", "F", "--df", "3", "--df2", "40", "--tail", "negative"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--peak-distance", "12.5"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--peak-distance", "-1"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--seed", "2147483646"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--seed", "0"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--seed", "2147483647"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--threads", "4"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--threads", "0"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--threads", "x"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--simulation", "exact"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--simulation", "slow"}, false, kExitUsage},
      {{"a.nii", "b.nii", "--threshold", "3", "--host-files", "--whole-box", "--log", "l.txt", "--method", "desktop"},
       true,
       kExitSuccess},
      {{"a.nii", "b.nii", "--threshold", "3", "--volume", "1"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--log"}, false, kExitUsage},
      {{"--version"}, false, kExitSuccess},
      {{"map.nii", "--p", "0.001", "--residuals", "res4d.nii"}, true, kExitSuccess},
      {{"map.nii", "--p", "0.001", "--residuals", "res4d.nii", "--fwhm-from", "residuals"}, true, kExitSuccess},
      {{"map.nii", "--p", "0.001", "--fwhm-from", "plugin", "--method", "desktop"}, true, kExitSuccess},
      {{"map.nii", "--p", "0.001", "--fwhm-from", "plugin"}, false, kExitUsage},
      {{"map.nii", "--p", "0.001", "--fwhm-from", "residuals"}, false, kExitUsage},
      {{"map.nii", "--p", "0.001", "--fwhm-from", "guess"}, false, kExitUsage},
      {{"map.nii", "--p", "0.001", "--fwhm", "2", "--fwhm-from", "map"}, false, kExitUsage},
      {{"map.nii", "--p", "0.001", "--fwhm", "2", "--residuals", "res4d.nii"}, false, kExitUsage},
      {{"--demo", "--residuals", "res4d.nii"}, false, kExitUsage},
      {{"map.nii", "--threshold", "3", "--no-report"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--underlay", "anat.nii"}, true, kExitSuccess},
      {{"map.nii", "--threshold", "3", "--no-report", "--underlay", "anat.nii"}, false, kExitUsage},
  };
  for (const Case &c : cases) {
    // parseOptions expects the layout of main's argv, with the program name first. The table
    // leaves that name out.
    std::vector<const char *> argv = {"orvalis-run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options options;
    // Help and usage texts would flood the test log. stdout is thrown away, while stderr is kept
    // for the failure message. Each capture has to be fetched before the next round starts a new
    // one.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ParseOutcome outcome = parseOptions(static_cast<int>(argv.size()), argv.data(), options);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.proceed, c.proceed) << c.args[0] << " " << err;
    EXPECT_EQ(outcome.exitCode, c.exitCode) << err;
  }
  Options options;
  // The count of 17 passed to parseOptions below has to match this list, program name included. An
  // option added here needs the count raised as well.
  const char *argv[] = {"orvalis-run",  "m.nii.gz", "--type",   "r",   "--df",   "30",
                        "--p",          "0.01",     "--volume", "2",   "--mask", "mask.nii",
                        "--iterations", "20",       "--out",    "res", "--quiet"};
  ASSERT_TRUE(parseOptions(17, argv, options).proceed);
  EXPECT_EQ(options.mapPath, "m.nii.gz");
  EXPECT_EQ(*options.type, Statistic::R);
  EXPECT_EQ(*options.df, 30);
  EXPECT_DOUBLE_EQ(*options.p, 0.01);
  EXPECT_EQ(*options.volume, 2);
  EXPECT_EQ(options.maskPath, "mask.nii");
  EXPECT_EQ(*options.iterations, 20);
  EXPECT_EQ(options.outDir, "res");
  EXPECT_TRUE(options.quiet);
  // An option that was not given must stay empty instead of taking a default, because later steps
  // use that to decide whether to estimate the smoothness.
  EXPECT_FALSE(options.fwhm);
}

// ---------------------------------------------------------------------------------------------
// The executable end to end

constexpr const char *kIterations = "30";  // short runs; the alpha table still has enough sizes

// Looks for two lines of the plugin's own log in the standard output: that the simulation began
// and that the plugin came to its end. The tests that call it pass --verbose to have that log
// shown.
void expectCompletedRun(const RunResult &run) {
  EXPECT_EQ(run.status, kExitSuccess) << run.err;
  EXPECT_TRUE(hasLine(run.out, "Plugin> Orvalis plugin completed!")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Starting Montecarlo simulations...")) << run.out;
}

void expectNoStagingLeft(const std::string &folder) {
  // rfind with position 0 matches only at the start of the name, so this finds leftovers of the
  // hidden working folder and ignores names that merely contain the text.
  for (const std::string &name : entriesOf(folder))
    EXPECT_EQ(name.rfind(".orvalis-run-", 0), std::string::npos) << name;
}

TEST(RunnerEndToEnd, TMapGivesTheFixturesClustersAndFiles) {
  TempFolder folder;
  writeNifti(folder / "tmap.nii", NiftiLayout{}, twoClusters(5, 6, 4));
  // The smoothness is given, so the run does not have to estimate one from a map that is almost
  // entirely 0. --host-files keeps the plugin's map set, from which the minimum cluster size is
  // read further down.
  RunResult run = runRunner(folder, {"--method", "desktop-fast", "tmap.nii", "--threshold", "3", "--fwhm", "1.5",
                                     "--iterations", kIterations, "--out", "results", "--verbose", "--host-files"});
  expectCompletedRun(run);
  // The plugin's view of the map: 35 voxels above t = 3, clusters of 8 and 27 voxels.
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Number of active voxels in the VTC : 35")) << run.out;
  // 0.007076 is the two-sided p of t = 3 at 20 degrees of freedom. It shows that both the
  // threshold and the header's df reached the plugin.
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Uncorrected threshold (voxel-level) = 0.007076 ")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Resolution of the VMPs : 2")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Cluster size : 8  Number of clusters : 1")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Cluster size : 27  Number of clusters : 1")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "Orvalis>>> Total number of clusters in this map : 2 ")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "? Full width at half maximum (FWHM, in unit of functional voxels): 1.5")) << run.out;
  EXPECT_NE(run.out.find("|  Too few iterations. Alpha extrapolation may not be reliable!  |"), std::string::npos);
  EXPECT_NE(run.err.find("orvalis-run: simulation 30 of 30 iterations"), std::string::npos) << run.err;

  const std::string out = folder / "results";
  for (const char *name : {"tmap_corrected.nii", "tmap_clusters.tsv", "tmap_correction.svg", "tmap_Cluster Table.txt",
                           "tmap_ClusterLevelCorrected.vmp", "tmap_report.html"})
    EXPECT_TRUE(fs::exists(out + "/" + name)) << name;
  expectNoStagingLeft(out);
  EXPECT_TRUE(fs::exists(folder / "tmap.nii"));

  // The minimum size comes out of a simulation, so the test does not fix it. It reads the size
  // that was used and derives the expected rows and voxels from it: with 10, for example, only A
  // would remain in the report and in the map.
  const int minSize = savedMinimumClusterSize(out + "/tmap_ClusterLevelCorrected.vmp");
  ASSERT_GE(minSize, 1);
  EXPECT_NE(run.out.find("  minimum cluster size  " + std::to_string(minSize) + " voxels"), std::string::npos);
  std::vector<std::string> expectedRows;
  // The clusters are numbered by size, so A comes first whenever it survives, and B can only be
  // number 2. A minimum that lets B through lets the larger A through too.
  if (minSize <= 27) expectedRows.push_back(kRowA);
  if (minSize <= 8) expectedRows.push_back(std::string("2\t") + kRowB);
  std::vector<std::string> report = linesOf(readFile(out + "/tmap_clusters.tsv"));
  ASSERT_EQ(report.size(), expectedRows.size() + 1);
  for (std::size_t r = 0; r < expectedRows.size(); r++) EXPECT_TRUE(rowStartsWith(report[r + 1], expectedRows[r]));

  MapImage corrected;
  std::string error;
  ASSERT_TRUE(readMap(out + "/tmap_corrected.nii", std::nullopt, corrected, error)) << error;
  std::vector<double> input = twoClusters(5, 6, 4);
  for (std::size_t i = 0; i < input.size(); i++) {
    bool kept = (inClusterA(i) && minSize <= 27) || (inClusterB(i) && minSize <= 8);
    ASSERT_EQ(corrected.values[i], kept ? static_cast<float>(input[i]) : 0.0f) << "voxel " << i;
  }
  EXPECT_NE(readFile(out + "/tmap_correction.svg").find("minimum cluster size " + std::to_string(minSize)),
            std::string::npos);
}

TEST(RunnerEndToEnd, CompressedRMapWithPThreshold) {
  TempFolder folder;
  NiftiLayout layout;
  layout.intent = NIFTI_INTENT_CORREL;
  layout.p1 = 30;  // df: the plugin receives n = 32
  // The values lie below 1, as correlations must, and even B's 0.6 is above the r of about 0.449
  // that p = 0.01 gives at 30 degrees of freedom. All 35 voxels therefore stay active.
  writeNifti(folder / "rmap.nii.gz", layout, twoClusters(0.7, 0.8, 0.6));
  RunResult run = runRunner(folder, {"--method", "desktop-fast", "rmap.nii.gz", "--p", "0.01", "--fwhm", "1.5",
                                     "--iterations", kIterations, "--out", ".", "--verbose"});
  expectCompletedRun(run);
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Uncorrected threshold (voxel-level) = 0.010000 ")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Number of active voxels in the VTC : 35")) << run.out;
  EXPECT_NE(run.out.find("r, df 30 (n = 32)"), std::string::npos) << run.out;
  MapImage corrected;
  std::string error;
  ASSERT_TRUE(readMap(folder / "rmap_corrected.nii.gz", std::nullopt, corrected, error)) << error;
  EXPECT_TRUE(corrected.compressed);
  EXPECT_EQ(corrected.intentCode, NIFTI_INTENT_CORREL);
  // The output's header goes back to the degrees of freedom, 30, although the plugin worked with n
  // = 32. Writing 32 would make a second run on this file count two too many.
  EXPECT_FLOAT_EQ(corrected.intentP1, 30.0f);
  EXPECT_FLOAT_EQ(corrected.values[flat(3, 3, 3)], 0.8f);  // A's peak: A always survives
}

TEST(RunnerEndToEnd, FMapVolumeOfA4DFile) {
  TempFolder folder;
  NiftiLayout layout;
  layout.ndim = 4;
  layout.dims[3] = 2;
  layout.intent = NIFTI_INTENT_FTEST;
  layout.p1 = 3;
  layout.p2 = 40;
  std::vector<double> values(2 * 16 * 16 * 16, 0.0);  // volume 0 empty, volume 1 the fixture
  std::vector<double> second = twoClusters(12, 15, 9);
  // Volume 1 starts after the 16 * 16 * 16 = 4096 voxels of volume 0. As volume 0 is empty,
  // reading the wrong volume would leave no active voxels instead of 35.
  std::copy(second.begin(), second.end(), values.begin() + 4096);
  writeNifti(folder / "fmap.nii", layout, values);
  RunResult run = runRunner(folder, {"fmap.nii", "--volume", "1", "--threshold", "5", "--fwhm", "1.5", "--iterations",
                                     kIterations, "--out", "f", "--verbose", "--simulation", "exact"});
  expectCompletedRun(run);
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Number of active voxels in the VTC : 35")) << run.out;
  // F_to_p(5, 3, 40) = 0.004877 (scipy.stats.f.sf 1.10.1: 0.0048771714).
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Uncorrected threshold (voxel-level) = 0.004877 ")) << run.out;
  // The volume number becomes part of the result names, which keeps runs on different volumes of
  // one file apart in the same folder.
  EXPECT_TRUE(fs::exists(folder / "f/fmap_vol1_corrected.nii"));
  EXPECT_TRUE(fs::exists(folder / "f/fmap_vol1_clusters.tsv"));
}

TEST(RunnerEndToEnd, MaskRestrictsTheSimulationAndTheReport) {
  TempFolder folder;
  writeNifti(folder / "tmap.nii", NiftiLayout{}, twoClusters(5, 6, 4));
  // The mask covers j from 0 to 7, which is 16 * 8 * 16 = 2048 voxels, the number expected in the
  // log. A lies at j 2 to 4 and is inside, while B at j 9 to 10 is outside.
  std::vector<double> mask(4096, 0.0);
  for (int z = 0; z < 16; z++)
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 16; x++) mask[flat(x, y, z)] = 1;  // the lower half in j: A inside, B outside
  writeNifti(folder / "mask.nii.gz", NiftiLayout{}, mask);
  RunResult run = runRunner(folder, {"tmap.nii", "--threshold", "3", "--fwhm", "1.5", "--iterations", kIterations,
                                     "--mask", "mask.nii.gz", "--out", "masked", "--verbose", "--simulation", "exact"});
  expectCompletedRun(run);
  EXPECT_TRUE(hasLine(run.out, "? Do you like to apply a mask to the random 3d images? yes")) << run.out;
  EXPECT_TRUE(hasLine(run.out, "Orvalis> Number of masked voxels in the VTC : 2048")) << run.out;
  std::vector<std::string> report = linesOf(readFile(folder / "masked/tmap_clusters.tsv"));
  // The loop starts after the header and accepts an empty report, since the simulated minimum may
  // exceed A's 27 voxels. If a row exists it has to be A's.
  for (std::size_t r = 1; r < report.size(); r++) EXPECT_TRUE(rowStartsWith(report[r], kRowA));
  MapImage corrected;
  std::string error;
  ASSERT_TRUE(readMap(folder / "masked/tmap_corrected.nii", std::nullopt, corrected, error)) << error;
  for (std::size_t i = 0; i < corrected.values.size(); i++)
    if (inClusterB(i)) {
      ASSERT_EQ(corrected.values[i], 0.0f);
    }
  // The mask is converted for the plugin during the run. Neither that converted copy nor the
  // working folder may remain among the results.
  EXPECT_FALSE(fs::exists(folder / "masked/mask.msk"));
  expectNoStagingLeft(folder / "masked");
}

TEST(RunnerEndToEnd, InteractiveAnswersFromTheTerminal) {
  TempFolder folder;
  writeNifti(folder / "tmap.nii", NiftiLayout{}, twoClusters(5, 6, 4));
  // The typed lines answer in order: the default map, a FWHM of 1.5, no mask, 20 iterations and
  // the default alpha. --quiet hides the progress but not the prompts, which go to stderr.
  RunResult run = runRunner(
      folder, {"tmap.nii", "--threshold", "3", "--interactive", "--quiet", "--verbose", "--simulation", "exact"},
      "\n1.5\nn\n20\n\n");
  expectCompletedRun(run);
  EXPECT_NE(run.err.find("Please select the VMP to consider: [default 1; 1 to 1]: "), std::string::npos) << run.err;
  EXPECT_NE(run.out.find(", 20 iterations, FWHM 1.5 voxels"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("orvalis-run: simulation"), std::string::npos);  // --quiet
  EXPECT_TRUE(fs::exists(folder / "tmap_clusters.tsv"));
}

// What is answered at the desktop dialogue's prompts is what the record says and what its command
// line repeats: a mask typed at the prompt, and a "no" to the mask question on a map that marks
// its own region (the whole box was simulated, not the region).
TEST(RunnerEndToEnd, InteractiveMaskAnswersAreRecordedAndRepeat) {
  TempFolder folder;
  // The clusters, and a faint floor over the upper half of the box: the map marks that half as its
  // own region.
  std::vector<double> values = twoClusters(5, 6, 4);
  // The upper half starts at index 2048, slice k = 8, beyond both clusters. The floor of 0.01 is
  // far below the threshold of 3, so it marks a region without adding active voxels.
  for (std::size_t i = values.size() / 2; i < values.size(); i++)
    if (values[i] == 0.0) values[i] = 0.01;
  writeNifti(folder / "tmap.nii", NiftiLayout{}, values);
  std::vector<double> half(values.size(), 0.0);
  // The mask covers the other half, slices 0 to 7, where both clusters lie. The region the map
  // marks by itself is different, so a run that ignored the typed mask would simulate a different
  // volume.
  for (std::size_t i = 0; i < half.size(); i++) half[i] = i < half.size() / 2 ? 1.0 : 0.0;
  NiftiLayout maskLayout;
  // Without an intent the file is a plain image, as a user's mask would be.
  maskLayout.intent = 0;
  writeNifti(folder / "half.nii", maskLayout, half);
  struct Row {
    const char *name, *answers, *region;
    bool wholeBox;
  };
  for (const Row &row :
       {Row{"typed", "\n1.5\ny\nhalf.nii\n30\n\n", "mask", false}, Row{"no", "\n1.5\nn\n30\n\n", "whole box", false}}) {
    SCOPED_TRACE(row.name);
    const std::string out = std::string("i-") + row.name;
    RunResult run = runRunner(folder,
                              {"tmap.nii", "--threshold", "3", "--interactive", "--quiet", "--method", "desktop-fast",
                               "--seed", "3", "--out", out},
                              row.answers);
    // With only 30 iterations the wanted alpha may not be reached, and that has its own exit code.
    // Either outcome will do here, but the repeated run must end with the same one.
    ASSERT_TRUE(run.status == kExitSuccess || run.status == kExitAlphaNotReached) << run.err;
    const std::string recordText = readFile(folder / (out + "/tmap_run.json"));
    EXPECT_NE(recordText.find(std::string("\"kind\": \"") + row.region + "\""), std::string::npos) << recordText;
    // The command line the record keeps, run again, gives the same table and clusters.
    const std::size_t at = recordText.find("\"reproduce\": [");
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> again;
    // Picks the quoted words out of the JSON list by hand, from the opening bracket to the first
    // closing one. This works as long as no word of the command holds a quote or a bracket, which
    // is true of the arguments used here.
    std::size_t quote = recordText.find('"', recordText.find('[', at));
    while (quote != std::string::npos && quote < recordText.find(']', at)) {
      const std::size_t end = recordText.find('"', quote + 1);
      again.push_back(recordText.substr(quote + 1, end - quote - 1));
      quote = recordText.find('"', end + 1);
    }
    ASSERT_GT(again.size(), 2u);
    // The first word is the program, which runRunner supplies by itself.
    again.erase(again.begin());
    if (std::string(row.name) == "typed") {
      EXPECT_NE(std::find(again.begin(), again.end(), "--mask"), again.end()) << "the typed mask is repeated";
    } else {
      EXPECT_NE(std::find(again.begin(), again.end(), "--whole-box"), again.end()) << "'no' is the whole box";
    }
    // The repeat writes to a folder of its own, so that both sets of files exist for the
    // comparison.
    again.insert(again.end(), {"--out", out + "-again", "--quiet"});
    RunResult repeat = runRunner(folder, again);
    // The tables can be compared byte for byte because the seed is part of the first command. A
    // word missing from the recorded command, such as the mask, would change the simulation and
    // with it the table.
    ASSERT_EQ(repeat.status, run.status) << repeat.err;
    for (const char *f : {"tmap_correction_table.tsv", "tmap_clusters.tsv"})
      EXPECT_EQ(readFile(folder / (out + "-again/" + f)), readFile(folder / (out + "/" + f))) << f;
  }
}

TEST(RunnerEndToEnd, DemoRunsAndReportsClusters) {
  TempFolder folder;
  RunResult run = runRunner(
      folder, {"--method", "desktop-fast", "--demo", "--iterations", kIterations, "--out", "demo", "--verbose"});
  expectCompletedRun(run);
  EXPECT_NE(run.out.find("orvalis-run: done in "), std::string::npos);
  EXPECT_NE(run.out.find("    cluster 1: "), std::string::npos) << run.out;
  std::vector<std::string> report = linesOf(readFile(folder / "demo/demo_tmap_clusters.tsv"));
  // Two lines are the header and at least one cluster. The demo would show nothing useful if its
  // own effect did not survive.
  EXPECT_GE(report.size(), 2u);
  EXPECT_TRUE(fs::exists(folder / "demo/demo_tmap.nii.gz"));
  EXPECT_TRUE(fs::exists(folder / "demo/demo_tmap_corrected.nii.gz"));
  // Without --out the demo makes a fresh folder beside any earlier one.
  fs::create_directory(folder / kDemoFolder);
  // The default folder was created just above, so this run has to move on to the name with "-2"
  // and leave the existing one alone.
  run = runRunner(folder, {"--method", "desktop-fast", "--demo", "--iterations", "20", "--quiet"});
  EXPECT_EQ(run.status, kExitSuccess) << run.err;
  EXPECT_TRUE(fs::exists(folder / (std::string(kDemoFolder) + "-2/demo_tmap_clusters.tsv")));
}

TEST(RunnerEndToEnd, DemoMapIsTheSameOnEveryCall) {
  // Two calls in one process also reveal a generator that keeps its state between calls, which
  // would make the second map different.
  std::vector<float> first = demoMapValues(), second = demoMapValues();
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kDemoEdge * kDemoEdge * kDemoEdge));
  EXPECT_EQ(first, second);
}

struct BadInput {
  const char *name;
  std::vector<std::string> args;  // "OUT" stands for the output folder
  int status;
  const char *messagePart;
};

TEST(RunnerEndToEnd, BadInputsGiveOneMessageAndWriteNothing) {
  // The files prepared here share one folder across the cases. Each has a single flaw, so that the
  // message expected in the table can only come from that flaw.
  TempFolder folder;
  writeNifti(folder / "tmap.nii", NiftiLayout{}, twoClusters(5, 6, 4));
  NiftiLayout flatLayout;
  flatLayout.ndim = 2;
  writeNifti(folder / "slice.nii", flatLayout, std::vector<double>(256, 1.0));
  NiftiLayout zLayout;
  zLayout.intent = NIFTI_INTENT_ZSCORE;
  zLayout.p1 = 0;
  writeNifti(folder / "zmap.nii.gz", zLayout, twoClusters(5, 6, 4));
  NiftiLayout wide;
  // 300 voxels exceed the frame of 256 even at resolution 1, so no fallback can help. The other
  // two axes are kept at 2 to keep the file small, 300 * 2 * 2 = 1200 values.
  wide.dims[0] = 300;
  wide.dims[1] = wide.dims[2] = 2;
  writeNifti(folder / "wide.nii", wide, std::vector<double>(1200, 1.0));
  NiftiLayout series;
  series.ndim = 4;
  series.dims[3] = 2;
  writeNifti(folder / "series.nii", series, std::vector<double>(8192, 1.0));
  NiftiLayout small;
  small.dims[0] = small.dims[1] = small.dims[2] = 4;
  writeNifti(folder / "small_mask.nii", small, std::vector<double>(64, 1.0));
  std::ofstream(folder / "notes.nii") << "this is not an image\n";
  NiftiLayout shifted;
  // The extents stay those of the map and only the origin moves by 0.5 mm. An underlay check that
  // compared sizes alone would accept this file.
  shifted.origin[0] += 0.5f;
  writeNifti(folder / "shifted.nii", shifted, std::vector<double>(4096, 1.0));

  // The exit code tells the kinds of failure apart: the command line, an input file, the run
  // itself or the output. Some numbers follow from the fixture: a threshold of 7 lies above its
  // highest peak of 6, and 16 voxels at resolution 20 need 320 frame voxels.
  const BadInput cases[] = {
      {"missing file", {"absent.nii", "--threshold", "3"}, kExitInput, "'absent.nii': no such file"},
      {"not NIfTI", {"notes.nii", "--threshold", "3"}, kExitInput, "'notes.nii': not a NIfTI file"},
      {"2D image", {"slice.nii", "--threshold", "3"}, kExitInput, "'slice.nii': a 2-dimensional image"},
      {"--df on a z map",
       {"zmap.nii.gz", "--threshold", "3", "--df", "10"},
       kExitUsage,
       "--df: a z map has no degrees of freedom"},
      {"too large for the frame",
       {"wide.nii", "--threshold", "3"},
       kExitInput,
       "300 voxels on the x axis do not fit in the host's frame of 256 voxels"},
      {"4D without --volume", {"series.nii", "--threshold", "3"}, kExitInput, "choose one with --volume N (0 to 1)"},
      {"both --threshold and --p", {"tmap.nii", "--threshold", "3", "--p", "0.01"}, kExitUsage, "excludes"},
      {"neither --threshold nor --p", {"tmap.nii"}, kExitUsage, "--threshold T or --p P"},
      {"iterations below 10", {"tmap.nii", "--threshold", "3", "--iterations", "5"}, kExitUsage, "--iterations"},
      {"alpha above 0.05", {"tmap.nii", "--threshold", "3", "--alpha", "0.1"}, kExitUsage, "--alpha"},
      {"FWHM above 8", {"tmap.nii", "--threshold", "3", "--fwhm", "9"}, kExitUsage, "--fwhm"},
      {"threshold not above 0", {"tmap.nii", "--threshold", "-1"}, kExitUsage, "--threshold -1:"},
      {"volume beyond the file",
       {"series.nii", "--threshold", "3", "--volume", "2"},
       kExitUsage,
       "--volume 2: 'series.nii' has 2 volumes (0 to 1)"},
      {"--df2 on a t map", {"tmap.nii", "--threshold", "3", "--df2", "5"}, kExitUsage, "--df2: only F maps"},
      {"--type F on a t map",
       {"tmap.nii", "--threshold", "3", "--type", "F", "--df", "3"},
       kExitUsage,
       "--type F: 'tmap.nii' carries no denominator degrees of freedom"},
      {"resolution beyond the frame",
       {"tmap.nii", "--threshold", "3", "--resolution", "20"},
       kExitUsage,
       "--resolution 20: 16 x 16 x 16 voxels span 320 frame voxels"},
      {"mask of another extent",
       {"tmap.nii", "--threshold", "3", "--mask", "small_mask.nii"},
       kExitInput,
       "--mask: 'small_mask.nii': a mask of 4 x 4 x 4 voxels for a map of 16 x 16 x 16"},
      {"underlay of another extent",
       {"tmap.nii", "--threshold", "3", "--underlay", "small_mask.nii"},
       kExitInput,
       "--underlay 'small_mask.nii': it has 4 x 4 x 4 voxels of 2 x 2 x 2 mm, the map 16 x 16 x 16"},
      {"underlay shifted",
       {"tmap.nii", "--threshold", "3", "--underlay", "shifted.nii"},
       kExitInput,
       "--underlay 'shifted.nii': its voxels lie up to 0.5 mm from the map's"},
      {"underlay missing",
       {"tmap.nii", "--threshold", "3", "--underlay", "absent.nii"},
       kExitInput,
       "--underlay: 'absent.nii': no such file"},
      {"underlay of several volumes",
       {"tmap.nii", "--threshold", "3", "--underlay", "series.nii"},
       kExitInput,
       "--underlay 'series.nii': an image of several volumes; give a 3D anatomical image"},
      {"no voxel above the threshold",
       {"tmap.nii", "--threshold", "7", "--fwhm", "1.5", "--iterations", "20"},
       kExitRun,
       "no voxel of the map lies above the threshold"},
      {"plugin not found",
       {"tmap.nii", "--threshold", "3", "--plugin", "/nowhere/libOrvalis.so"},
       kExitRun,
       "plugin '/nowhere/libOrvalis.so': no such file"},
      {"output folder is a file",
       {"tmap.nii", "--threshold", "3", "--out", "notes.nii"},
       kExitOutput,
       "--out 'notes.nii': a file, not a folder"},
  };
  int k = 0;
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own output name, so a file left by one can't be blamed on another.
    const std::string out = "out" + std::to_string(k++);
    // The plugin's own refusals: the desktop method, as the plugin runs in the desktop host.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--method", "desktop-fast"});
    bool hasOut = false;
    // The case that tests --out itself keeps its own value. The others get the fresh folder added
    // at the end.
    for (const std::string &a : args) hasOut = hasOut || a == "--out";
    if (!hasOut) {
      args.push_back("--out");
      args.push_back(out);
    }
    RunResult run = runRunner(folder, args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.messagePart), std::string::npos) << run.err;
    std::vector<std::string> errorLines = linesOf(run.err);
    int errors = 0;
    // Only lines that begin with the program's error prefix are counted, so warnings and log lines
    // are allowed. The user should see one clear error, not a chain of them.
    for (const std::string &line : errorLines) errors += line.rfind("orvalis-run: error: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(errors, 1) << run.err;
    EXPECT_TRUE(entriesOf(folder / out).empty()) << "files written to " << out;
  }
  // The input folder itself gained nothing but the output folders.
  for (const std::string &name : entriesOf(folder.path()))
    EXPECT_TRUE(name.rfind("out", 0) == 0 || name.find(".nii") != std::string::npos) << name;
}

TEST(RunnerEndToEnd, RunEndedByASignalLeavesNoResults) {
  TempFolder folder;
  // The reader of the log goes away after one line: the runner ends on SIGPIPE mid-run. The
  // iteration lines of 1000 iterations overfill any pipe buffer, so the run cannot finish first.
  const std::string command =
      "cd " + shellQuoted(folder.path()) + " && " + shellQuoted(ORVALIS_RUN_PATH) +
      " --demo --iterations 1000 --quiet --verbose --out demo 2>/dev/null | head -n 1 >/dev/null";
  // The status of a pipeline is that of its last command, here head, so 0 is expected even though
  // the runner was ended by the signal.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Only the demo's input map may be there. The results and the working folder must be gone
  // although the run never reached its normal end.
  EXPECT_EQ(entriesOf(folder / "demo"), std::vector<std::string>{kDemoMapFile});
}

TEST(RunnerEndToEnd, NeverWritesOverItsInput) {
  TempFolder folder;
  // A mask in the host's format, found by its content whatever its name, named like the map set
  // the plugin saves: a run into the mask's own folder would replace it.
  writeNifti(folder / "tmap.nii", NiftiLayout{}, twoClusters(5, 6, 4));
  // The file is a valid mask with all 16 * 16 * 16 voxels set, so nothing but the clash of names
  // can be the reason for the refusal.
  ASSERT_TRUE(standin::writeMaskFile(folder / "tmap_ClusterLevelCorrected.vmp", 16, 16, 16,
                                     std::vector<unsigned char>(4096, 1)));
  // Kept as bytes, so the comparison after the run shows that the mask was not even rewritten with
  // equivalent contents.
  const std::string before = readFile(folder / "tmap_ClusterLevelCorrected.vmp");
  // The clash needs both options: --out . points the results at the mask's folder, and
  // --host-files adds the plugin's map set to them.
  RunResult run = runRunner(folder, {"tmap.nii", "--threshold", "3", "--mask", "tmap_ClusterLevelCorrected.vmp",
                                     "--out", ".", "--host-files", "--method", "desktop-fast"});
  EXPECT_EQ(run.status, kExitUsage) << run.err;
  EXPECT_NE(run.err.find("the result 'tmap_ClusterLevelCorrected.vmp' would replace the input of that name"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(readFile(folder / "tmap_ClusterLevelCorrected.vmp"), before);
  // The refusal has to cover the whole run. Results with harmless names must not be written
  // either.
  EXPECT_FALSE(fs::exists(folder / "tmap_clusters.tsv"));
}

}  // namespace
