// Hostile but fair inputs to orvalis-run, each built here byte by byte: broken headers, special
// files, impossible options, failed writes, signals and concurrent runs. Every row ends in one
// clear message and the right exit status, or in a sound run, and earlier results survive.
#include <gtest/gtest.h>
#include <nifti1_io.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NiftiIntake.h"
#include "RunnerOptions.h"
#include "StandInHost.h"
#include "Staging.h"
#include "runner_test_support.h"

namespace fs = std::filesystem;
using namespace runner;

using namespace runnertest;

namespace {

// A 16-cubed t map (df 20) of 2 mm voxels with two clusters: a 3 x 3 x 3 block at 5 (peak 6)
// and a 2 x 2 x 2 block at 4.
std::vector<float> twoClusters() {
  std::vector<float> v(16 * 16 * 16, 0.0f);
  auto at = [](int x, int y, int z) { return static_cast<std::size_t>(x + 16 * (y + 16 * z)); };
  for (int z = 2; z <= 4; z++)
    for (int y = 2; y <= 4; y++)
      for (int x = 2; x <= 4; x++) v[at(x, y, z)] = 5.0f;
  v[at(3, 3, 3)] = 6.0f;
  for (int z = 6; z <= 7; z++)
    for (int y = 9; y <= 10; y++)
      for (int x = 10; x <= 11; x++) v[at(x, y, z)] = 4.0f;
  return v;
}

nifti_1_header mapHeader() {
  nifti_1_header h;
  std::memset(&h, 0, sizeof h);
  h.sizeof_hdr = 348;
  h.dim[0] = 3;
  for (int d = 1; d <= 7; d++) h.dim[d] = d <= 3 ? 16 : 1;
  h.datatype = DT_FLOAT32;
  h.bitpix = 32;
  h.pixdim[0] = 1;
  h.pixdim[1] = h.pixdim[2] = h.pixdim[3] = 2;
  h.vox_offset = 352;
  h.xyzt_units = NIFTI_UNITS_MM;
  h.intent_code = NIFTI_INTENT_TTEST;
  h.intent_p1 = 20;
  h.qform_code = h.sform_code = NIFTI_XFORM_SCANNER_ANAT;
  h.qoffset_x = h.qoffset_y = h.qoffset_z = -16;
  float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  for (int r = 0; r < 3; r++) {
    rows[r][r] = 2;
    rows[r][3] = -16;
  }
  std::memcpy(h.magic, "n+1\0", 4);
  return h;
}

// The header, the empty extension flag and the given voxel bytes; gzip-compressed for ".gz".
void writeFile(const std::string &path, const nifti_1_header &h, const std::string &voxels) {
  std::string file(reinterpret_cast<const char *>(&h), sizeof h);
  file.append(4, '\0');
  file += voxels;
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, file.data(), static_cast<unsigned>(file.size())), static_cast<int>(file.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
  } else {
    std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
  }
}

std::string floatBytes(const std::vector<float> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(float));
}

void writeMap(const std::string &path, const std::function<void(nifti_1_header &)> &change = {}) {
  nifti_1_header h = mapHeader();
  if (change) change(h);
  writeFile(path, h, floatBytes(twoClusters()));
}

// A scratch folder of this program's own name.
struct Folder : TempFolder {
  Folder() : TempFolder("orvalis-bad-inputs") {}
};

// Runs orvalis-run in `folder` through sh, `before` being shell words run first (limits, traps);
// a run that would hang is ended by `timeout` and shows as status 124.
RunResult runRunner(const Folder &folder, const std::vector<std::string> &args, const std::string &before = "",
                    const std::string &input = "") {
  RunSetting setting;
  setting.input = input;
  setting.before = before;
  setting.timeoutSeconds = 60;
  return runRunnerIn(folder.path(), args, setting);
}

int errorLines(const std::string &err) {
  std::istringstream in(err);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.rfind("orvalis-run: error: ", 0) == 0 ? 1 : 0;
  return count;
}

const char *kShortRun[] = {"--fwhm", "1.5", "--iterations", "30", "--quiet"};

std::vector<std::string> withShortRun(std::vector<std::string> args) {
  args.insert(args.end(), std::begin(kShortRun), std::end(kShortRun));
  args.insert(args.end(), {"--method", "desktop-fast"});  // the plugin in the stand-in host
  return args;
}

// ---------------------------------------------------------------------------------------------
// Refused before the run: one error line, the exit status, nothing written.

struct BadInput {
  const char *name;
  std::function<void(const Folder &)> make;  // builds the file(s) the row needs
  std::vector<std::string> args;
  int status;
  const char *message;
};

void header(const Folder &f, const char *name, const std::function<void(nifti_1_header &)> &change,
            std::size_t voxelBytes = 16 * 16 * 16 * 4) {
  nifti_1_header h = mapHeader();
  change(h);
  writeFile(f / name, h, std::string(voxelBytes, '\0'));
}

TEST(BadInputs, RefusedWithOneMessageAndNothingWritten) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto good = [](const Folder &f) { writeMap(f / "tmap.nii"); };
  const BadInput rows[] = {
      // Sizes whose byte count is a multiple of 2^32 once wrapped: refused from the header alone.
      {"1024 cubed float32 in 4 KB",
       [](const Folder &f) {
         header(
             f, "huge.nii", [](nifti_1_header &h) { h.dim[1] = h.dim[2] = h.dim[3] = 1024; }, 4096);
       },
       {"huge.nii", "--threshold", "3"},
       kExitInput,
       "1024 voxels on the x axis do not fit in the host's frame of 256"},
      {"1024 cubed int64",
       [](const Folder &f) {
         header(
             f, "huge64.nii",
             [](nifti_1_header &h) {
               h.dim[1] = h.dim[2] = h.dim[3] = 1024;
               h.datatype = DT_INT64;
               h.bitpix = 64;
             },
             4096);
       },
       {"huge64.nii", "--threshold", "3"},
       kExitInput,
       "do not fit in the host's frame"},
      {"1024 cubed mask",
       [](const Folder &f) {
         writeMap(f / "tmap.nii");
         header(
             f, "hugemask.nii", [](nifti_1_header &h) { h.dim[1] = h.dim[2] = h.dim[3] = 1024; }, 4096);
       },
       {"tmap.nii", "--threshold", "3", "--mask", "hugemask.nii"},
       kExitInput,
       "--mask: 'hugemask.nii': 1024 voxels on the x axis do not fit"},
      {"compressed 32767 x 32767 x 2",
       [](const Folder &f) {
         header(
             f, "wide.nii.gz",
             [](nifti_1_header &h) {
               h.dim[1] = h.dim[2] = 32767;
               h.dim[3] = 2;
             },
             1 << 20);
       },
       {"wide.nii.gz", "--threshold", "3"},
       kExitInput,
       "32767 voxels on the x axis do not fit"},
      {"compressed stream shorter than its header",
       [](const Folder &f) {
         header(
             f, "short.nii.gz",
             [](nifti_1_header &h) {
               h.dim[1] = h.dim[2] = h.dim[3] = 256;
               h.datatype = DT_FLOAT64;
               h.bitpix = 64;
             },
             1 << 16);
       },
       {"short.nii.gz", "--threshold", "3"},
       kExitInput,
       "the file is shorter than its header says"},
      {"dim of 0",
       [](const Folder &f) { header(f, "zero.nii", [](nifti_1_header &h) { h.dim[2] = 0; }); },
       {"zero.nii", "--threshold", "3"},
       kExitInput,
       "the header's dim[2] (0) is not a voxel count"},
      {"negative dim",
       [](const Folder &f) { header(f, "neg.nii", [](nifti_1_header &h) { h.dim[3] = -16; }); },
       {"neg.nii", "--threshold", "3"},
       kExitInput,
       "the header's dim[3] (-16) is not a voxel count"},
      {"dim[0] of 9",
       [](const Folder &f) { header(f, "nine.nii", [](nifti_1_header &h) { h.dim[0] = 9; }); },
       {"nine.nii", "--threshold", "3"},
       kExitInput,
       "the header's dim[0] (9) is not a dimension count"},
      // vox_offset: every voxel would be shifted, or read from outside the file.
      {"vox_offset inside the header",
       [](const Folder &f) { header(f, "off100.nii", [](nifti_1_header &h) { h.vox_offset = 100; }); },
       {"off100.nii", "--threshold", "3"},
       kExitInput,
       "the header's vox_offset (100) is not a byte offset of 352"},
      {"negative vox_offset",
       [](const Folder &f) { header(f, "offneg.nii", [](nifti_1_header &h) { h.vox_offset = -352; }); },
       {"offneg.nii", "--threshold", "3"},
       kExitInput,
       "the header's vox_offset (-352)"},
      {"NaN vox_offset",
       [nan](const Folder &f) { header(f, "offnan.nii", [nan](nifti_1_header &h) { h.vox_offset = nan; }); },
       {"offnan.nii", "--threshold", "3"},
       kExitInput,
       "the header's vox_offset (nan)"},
      {"infinite vox_offset",
       [inf](const Folder &f) { header(f, "offinf.nii", [inf](nifti_1_header &h) { h.vox_offset = inf; }); },
       {"offinf.nii", "--threshold", "3"},
       kExitInput,
       "the header's vox_offset (inf)"},
      {"fractional vox_offset",
       [](const Folder &f) { header(f, "offhalf.nii", [](nifti_1_header &h) { h.vox_offset = 352.5f; }); },
       {"offhalf.nii", "--threshold", "3"},
       kExitInput,
       "the header's vox_offset (352.5)"},
      {"vox_offset beyond 2^31",
       [](const Folder &f) { header(f, "offfar.nii", [](nifti_1_header &h) { h.vox_offset = 3e9f; }); },
       {"offfar.nii", "--threshold", "3"},
       kExitInput,
       "the file is shorter than its header says"},
      {"vox_offset one float past the data",
       [](const Folder &f) { header(f, "offone.nii", [](nifti_1_header &h) { h.vox_offset = 356; }); },
       {"offone.nii", "--threshold", "3"},
       kExitInput,
       "the file is shorter than its header says"},
      {"compressed vox_offset far beyond the stream",
       [](const Folder &f) { header(f, "offfar.nii.gz", [](nifti_1_header &h) { h.vox_offset = 1e12f; }); },
       {"offfar.nii.gz", "--threshold", "3"},
       kExitInput,
       "the file is shorter than its header says"},
      // Files that would block or never end.
      {"FIFO as the map",
       [](const Folder &f) { ASSERT_EQ(::mkfifo((f / "pipe.nii").c_str(), 0600), 0); },
       {"pipe.nii", "--threshold", "3"},
       kExitInput,
       "'pipe.nii': a FIFO, not a regular file"},
      {"FIFO as the mask",
       [](const Folder &f) {
         writeMap(f / "tmap.nii");
         ASSERT_EQ(::mkfifo((f / "pipe.msk").c_str(), 0600), 0);
       },
       {"tmap.nii", "--threshold", "3", "--mask", "pipe.msk"},
       kExitInput,
       "'pipe.msk': a FIFO, not a regular file"},
      {"device as the map",
       [](const Folder &) {},
       {"/dev/zero", "--threshold", "3"},
       kExitInput,
       "'/dev/zero': a device, not a regular file"},
      // Numbers that pass a range check by being NaN, or that a float cannot hold.
      {"--alpha nan",
       good,
       {"tmap.nii", "--threshold", "3", "--alpha", "nan"},
       kExitUsage,
       "--alpha nan: not a finite number"},
      {"--fwhm nan",
       good,
       {"tmap.nii", "--threshold", "3", "--fwhm", "nan"},
       kExitUsage,
       "--fwhm nan: give one number (every axis) or three separated by commas"},
      {"--threshold nan", good, {"tmap.nii", "--threshold", "nan"}, kExitUsage, "--threshold nan: not a finite number"},
      {"--threshold inf", good, {"tmap.nii", "--threshold", "inf"}, kExitUsage, "--threshold inf: not a finite number"},
      {"--threshold beyond float",
       good,
       {"tmap.nii", "--threshold", "1e39"},
       kExitUsage,
       "--threshold 1e+39: beyond the range of the host's float threshold"},
      {"--p nan", good, {"tmap.nii", "--p", "nan"}, kExitUsage, "--p nan: not a finite number"},
      // Ends after the output folder was made: the folder goes again.
      {"no voxel above the threshold", good, withShortRun({"tmap.nii", "--threshold", "7"}), kExitRun,
       "no voxel of the map lies above the threshold"},
  };
  Folder folder;
  int k = 0;
  for (const BadInput &row : rows) {
    SCOPED_TRACE(row.name);
    row.make(folder);
    const std::string out = "out" + std::to_string(k++);
    std::vector<std::string> args = row.args;
    if (std::find(args.begin(), args.end(), "--method") == args.end())
      args.insert(args.begin(), {"--method", "desktop-fast"});
    args.insert(args.end(), {"--out", out});
    RunResult run = runRunner(folder, args);
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(errorLines(run.err), 1) << run.err;
    EXPECT_EQ(run.err.find("** "), std::string::npos) << "nifticlib's own message: " << run.err;
    EXPECT_FALSE(fs::exists(folder / out)) << "a failed run leaves the folder it made";
  }
}

// ---------------------------------------------------------------------------------------------
// Headers with a broken field that can be worked around: the run goes on, saying what it assumed.

struct Assumed {
  const char *name;
  std::function<void(nifti_1_header &)> change;
  const char *warning;
};

TEST(BadInputs, UnusableGeometryIsReplacedWithAWarning) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const Assumed rows[] = {
      {"pixdim 0", [](nifti_1_header &h) { h.pixdim[1] = h.pixdim[2] = h.pixdim[3] = 0; },
       "voxel edges (pixdim 0 x 0 x 0) not set or not positive finite numbers; taken as 1 mm"},
      {"pixdim NaN", [nan](nifti_1_header &h) { h.pixdim[2] = nan; },
       "voxel edges (pixdim 2 x nan x 2) not set or not positive finite numbers; taken as 1 mm"},
      {"pixdim 1e30", [](nifti_1_header &h) { h.pixdim[1] = h.pixdim[2] = h.pixdim[3] = 1e30f; },
       "voxel edges (pixdim 1e+30 x 1e+30 x 1e+30) beyond 10000 mm; taken as 1 mm"},
      {"NaN sform", [nan](nifti_1_header &h) { h.srow_x[3] = nan; },
       "the sform (srow_x, srow_y, srow_z) holds values that are not finite; the qform is used"},
      {"infinite sform, no qform",
       [inf](nifti_1_header &h) {
         h.srow_y[1] = inf;
         h.qform_code = 0;
       },
       "the sform (srow_x, srow_y, srow_z) holds values that are not finite; the voxel edges are used"},
      {"NaN qform, no sform",
       [nan](nifti_1_header &h) {
         h.sform_code = 0;
         h.qoffset_y = nan;
       },
       "the qform (quatern, qoffset) holds values that are not finite; the voxel edges are used"},
  };
  Folder folder;
  for (const Assumed &row : rows) {
    SCOPED_TRACE(row.name);
    writeMap(folder / "tmap.nii", row.change);
    MapImage map;
    std::string error;
    ASSERT_TRUE(readMap(folder / "tmap.nii", std::nullopt, map, error)) << error;
    ASSERT_EQ(map.warnings.size(), 1u);
    EXPECT_NE(map.warnings[0].find(row.warning), std::string::npos) << map.warnings[0];
    for (const auto &r : map.voxelToMm)
      for (double v : r) EXPECT_TRUE(std::isfinite(v));
    for (double edge : map.voxelMm) EXPECT_TRUE(edge > 0 && edge <= 10000) << edge;
  }
  // Through a whole run, the report's mm coordinates are numbers.
  writeMap(folder / "tmap.nii", rows[3].change);
  RunResult run = runRunner(folder, withShortRun({"tmap.nii", "--threshold", "3", "--out", "res"}));
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  EXPECT_NE(run.err.find(rows[3].warning), std::string::npos) << run.err;
  const std::string report = readFile(folder / "res/tmap_clusters.tsv");
  EXPECT_EQ(report.find("nan"), std::string::npos) << report;
  EXPECT_EQ(report.find("inf"), std::string::npos) << report;
}

// The voxels of a map whose header is sound are read as before: byte-swapped files and pairs too.
TEST(BadInputs, SoundFilesInEveryLayoutReadAlike) {
  Folder folder;
  const std::vector<float> values = twoClusters();
  writeMap(folder / "plain.nii");
  writeMap(folder / "packed.nii.gz");
  {
    nifti_1_header h = mapHeader();
    std::memcpy(h.magic, "ni1\0", 4);
    h.vox_offset = 0;
    std::ofstream(folder / "pair.hdr", std::ios::binary).write(reinterpret_cast<const char *>(&h), sizeof h);
    std::ofstream(folder / "pair.img", std::ios::binary) << floatBytes(values);
  }
  {
    nifti_1_header h = mapHeader();
    swap_nifti_header(&h, 1);
    std::vector<float> swapped = values;
    nifti_swap_4bytes(swapped.size(), swapped.data());
    writeFile(folder / "swapped.nii", h, floatBytes(swapped));
  }
  for (const char *name : {"plain.nii", "packed.nii.gz", "pair.hdr", "pair.img", "swapped.nii"}) {
    SCOPED_TRACE(name);
    MapImage map;
    std::string error;
    ASSERT_TRUE(readMap(folder / name, std::nullopt, map, error)) << error;
    EXPECT_EQ(map.values, values);
    EXPECT_TRUE(map.warnings.empty());
    EXPECT_DOUBLE_EQ(map.voxelToMm[1][3], -16.0);
    EXPECT_DOUBLE_EQ(map.voxelMm[2], 2.0);
  }
}

// ---------------------------------------------------------------------------------------------
// Failed writes: the run fails, and the results of an earlier run into the folder are kept.

// The results of a run on tmap.nii with --host-files.
std::vector<std::string> resultNames() {
  return {"tmap_corrected.nii",  "tmap_cluster_labels.nii", "tmap_clusters.tsv",      "tmap_correction_table.tsv",
          "tmap_correction.svg", "tmap_run.json",           "tmap_Cluster Table.txt", "tmap_ClusterLevelCorrected.vmp"};
}

void putEarlierResults(const Folder &folder, const std::string &out) {
  fs::create_directories(folder / out);
  for (const std::string &name : resultNames()) std::ofstream(folder / (out + "/" + name)) << "earlier " << name;
}

void expectEarlierResults(const Folder &folder, const std::string &out, const std::string &except = "") {
  for (const std::string &name : resultNames())
    if (name != except) {
      EXPECT_EQ(readFile(folder / (out + "/" + name)), "earlier " + name) << name;
    }
  for (const auto &entry : fs::directory_iterator(folder / out))
    EXPECT_NE(entry.path().filename().string().rfind(".orvalis-run-", 0), 0u) << entry.path();
}

struct FailedWrite {
  const char *name;
  std::string before;  // shell words run before the runner
  std::function<void(const Folder &, const std::string &)> obstruct;
  int status;
  const char *message;
};

TEST(BadInputs, FailedWritesFailTheRunAndKeepEarlierResults) {
  const FailedWrite rows[] = {
      {"file size limit", "ulimit -f 24;", {}, kExitOutput, "cut short by the file size limit"},
      {"file size limit with SIGXFSZ ignored", "ulimit -f 24; trap '' XFSZ;", {}, kExitOutput, "file size limit"},
      {"a folder in the way of one result", "",
       [](const Folder &f, const std::string &out) {
         fs::remove(f / (out + "/tmap_correction.svg"));
         fs::create_directory(f / (out + "/tmap_correction.svg"));
       },
       kExitOutput, "tmap_correction.svg': a folder is in the way of this result"},
  };
  Folder folder;
  writeMap(folder / "tmap.nii");
  int k = 0;
  for (const FailedWrite &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = "res" + std::to_string(k++);
    putEarlierResults(folder, out);
    if (row.obstruct) row.obstruct(folder, out);
    RunResult run =
        runRunner(folder, withShortRun({"tmap.nii", "--threshold", "3", "--host-files", "--out", out}), row.before);
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(errorLines(run.err), 1) << run.err;
    EXPECT_EQ(run.err.find("** "), std::string::npos) << "nifticlib's own message: " << run.err;
    expectEarlierResults(folder, out, row.obstruct ? "tmap_correction.svg" : "");
  }
}

TEST(BadInputs, StandardOutputThatCannotBeWrittenFailsTheRun) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  const std::string command = "cd " + shellQuoted(folder.path()) + " && " + shellQuoted(ORVALIS_RUN_PATH) +
                              " tmap.nii --threshold 3 --fwhm 1.5 --iterations 30 --quiet --out res >/dev/full " +
                              "2>" + shellQuoted(folder / "err");
  int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), kExitOutput);
  EXPECT_NE(readFile(folder / "err").find("standard output cannot be written"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "res"));
}

// ---------------------------------------------------------------------------------------------
// Replacing what is there: never an input, never the demo's map, and a dead run's leftovers go.

TEST(BadInputs, DemoNeverReplacesAFile) {
  Folder folder;
  fs::create_directory(folder / "demo");
  std::ofstream(folder / "demo/demo_tmap.nii.gz") << "my own map";
  RunResult run = runRunner(folder, {"--demo", "--out", "demo", "--quiet"});
  EXPECT_EQ(run.status, kExitUsage) << run.err;
  EXPECT_NE(run.err.find("exists already; the demo never replaces a file"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(folder / "demo/demo_tmap.nii.gz"), "my own map");
}

TEST(BadInputs, MaskTypedAtThePromptIsNeverAResultsName) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  ASSERT_TRUE(standin::writeMaskFile(folder / "tmap_clusters.tsv", 16, 16, 16, std::vector<unsigned char>(4096, 1)));
  const std::string before = readFile(folder / "tmap_clusters.tsv");
  // Map choice, FWHM, mask yes, the mask (refused, asked again), then end of input.
  RunResult run = runRunner(
      folder, {"--method", "desktop-fast", "tmap.nii", "--threshold", "3", "--interactive", "--quiet", "--out", "."},
      "", "\n1.5\ny\ntmap_clusters.tsv\n");
  EXPECT_NE(run.status, kExitSuccess);
  EXPECT_NE(run.err.find("the result 'tmap_clusters.tsv' would replace this mask"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(folder / "tmap_clusters.tsv"), before);
  EXPECT_FALSE(fs::exists(folder / "tmap_corrected.nii"));
}

TEST(BadInputs, WorkingFoldersOfDeadRunsAreRemovedByTheNextRun) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  fs::create_directories(folder / "res/.orvalis-run-k1LLed");
  std::ofstream(folder / "res/.orvalis-run-k1LLed/Cluster Table.txt") << "half a table";
  RunResult run = runRunner(folder, withShortRun({"tmap.nii", "--threshold", "3", "--out", "res"}));
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  EXPECT_NE(run.err.find(".orvalis-run-k1LLed': the working folder of a run that did not finish, removed"),
            std::string::npos)
      << run.err;
  for (const auto &entry : fs::directory_iterator(folder / "res"))
    EXPECT_NE(entry.path().filename().string().rfind(".orvalis-run-", 0), 0u) << entry.path();
}

// ---------------------------------------------------------------------------------------------
// Signals and concurrent runs

// A signal ignored when the run starts stays ignored (nohup, background jobs of a script); the
// others get the handler that removes the working folder. Run in a fresh process of its own.
void ignoreHupAndIntThenTerminate() {
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  std::string pattern = (fs::temp_directory_path() / "orvalis-signals-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::_Exit(3);
  Staging staging;
  std::string error;
  if (!staging.create(pattern, error)) std::_Exit(4);
  struct sigaction hup;
  struct sigaction term;
  ::sigaction(SIGHUP, nullptr, &hup);
  ::sigaction(SIGTERM, nullptr, &term);
  if (hup.sa_handler != SIG_IGN || term.sa_handler == SIG_DFL) std::_Exit(5);
  ::raise(SIGHUP);
  ::raise(SIGINT);
  const std::string folder = staging.folder();
  ::raise(SIGTERM);  // the handler removes the working folder, then ends the process by SIGTERM
  std::_Exit(6);
}

TEST(BadInputsDeathTest, SignalsIgnoredAtStartStayIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ignoreHupAndIntThenTerminate(), ::testing::KilledBySignal(SIGTERM), "");
}

// Two runs into one folder, started together: each publishes a whole set, and what is left is
// one run's set, never a mix. Map a holds both clusters, map b (same name) only the larger; the
// report, the corrected map and the saved map set must agree on which.
TEST(BadInputs, ConcurrentRunsIntoOneFolderPublishWholeSets) {
  Folder folder;
  fs::create_directory(folder / "a");
  fs::create_directory(folder / "b");
  writeMap(folder / "a/tmap.nii");
  {
    std::vector<float> one = twoClusters();
    for (float &v : one)
      if (v == 4.0f) v = 0.0f;
    writeFile(folder / "b/tmap.nii", mapHeader(), floatBytes(one));
  }
  const std::string run =
      shellQuoted(ORVALIS_RUN_PATH) +
      " --threshold 3 --fwhm 1.5 --iterations 300 --quiet --host-files --method desktop-fast --out res";
  const std::string command = "cd " + shellQuoted(folder.path()) + " && (" + run + " a/tmap.nii >a.out 2>a.err & " +
                              run + " b/tmap.nii >b.out 2>b.err & wait)";
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readFile(folder / "a.err").find("error"), std::string::npos) << readFile(folder / "a.err");
    EXPECT_EQ(readFile(folder / "b.err").find("error"), std::string::npos) << readFile(folder / "b.err");
    std::istringstream report(readFile(folder / "res/tmap_clusters.tsv"));
    int rows = -1;
    for (std::string line; std::getline(report, line);) rows++;
    MapImage corrected;
    std::string error;
    ASSERT_TRUE(readMap(folder / "res/tmap_corrected.nii", std::nullopt, corrected, error)) << error;
    int kept = 0;
    for (float v : corrected.values) kept += v != 0.0f ? 1 : 0;
    standin::SavedMapSet saved;
    ASSERT_TRUE(standin::readMapSetFile(folder / "res/tmap_ClusterLevelCorrected.vmp", saved));
    ASSERT_FALSE(saved.maps.empty());
    int stored = 0;
    for (float v : saved.maps[0].values) stored += v != 0.0f ? 1 : 0;
    EXPECT_TRUE((rows == 2 && kept == 35 && stored == 35) || (rows == 1 && kept == 27 && stored == 27))
        << rows << " clusters, " << kept << " voxels kept, " << stored << " in the map set";
    for (const auto &entry : fs::directory_iterator(folder / "res"))
      EXPECT_NE(entry.path().filename().string().rfind(".orvalis-run-", 0), 0u) << entry.path();
  }
}

TEST(BadInputs, SecondRunWaitsForTheFolderWithAMessage) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  fs::create_directory(folder / "res");
  auto held = std::make_unique<OutputLock>();  // stands for a run in progress
  std::string error;
  ASSERT_TRUE(held->acquire(absolutePath(folder / "res"), false, nullptr, error)) << error;
  const std::string command = "cd " + shellQuoted(folder.path()) + " && exec " + shellQuoted(ORVALIS_RUN_PATH) +
                              " tmap.nii --threshold 3 --fwhm 1.5 --iterations 30 --quiet --out res >run.out 2>run.err";
  std::thread second([&command]() { EXPECT_EQ(std::system(command.c_str()), 0); });
  bool waiting = false;
  for (int k = 0; k < 200 && !waiting; k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    waiting = readFile(folder / "run.err").find("waiting for another orvalis-run writing into") != std::string::npos;
  }
  EXPECT_TRUE(waiting) << readFile(folder / "run.err");
  EXPECT_FALSE(fs::exists(folder / "res/tmap_clusters.tsv"));
  held.reset();
  second.join();
  EXPECT_TRUE(fs::exists(folder / "res/tmap_clusters.tsv")) << readFile(folder / "run.err");
}

TEST(BadInputs, NoWaitRefusesWhileAnotherRunHoldsTheFolder) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  fs::create_directory(folder / "res");
  OutputLock held;  // stands for a run in progress
  std::string error;
  ASSERT_TRUE(held.acquire(absolutePath(folder / "res"), false, nullptr, error)) << error;
  RunResult run = runRunner(folder, withShortRun({"tmap.nii", "--threshold", "3", "--out", "res", "--no-wait"}));
  EXPECT_EQ(run.status, kExitOutput) << run.err;
  EXPECT_NE(run.err.find("another orvalis-run is writing results into this folder"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(folder / "res"));
}

}  // namespace
