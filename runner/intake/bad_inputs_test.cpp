// Hostile but fair inputs to orvalis-run, each built here byte by byte: broken headers, special
// files, impossible options, failed writes, signals and concurrent runs. Every row ends in one
// clear message and the right exit status, or in a sound run, and earlier results survive.
#include <gtest/gtest.h>
#include <elf.h>
#include <nifti1_io.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NiftiIntake.h"
#include "OutputNames.h"
#include "ResidualSeries.h"
#include "RunnerOptions.h"
#include "SmoothnessEstimate.h"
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
  // x runs fastest, then y, then z, as in a NIfTI file: voxel (2, 2, 2) is element 2 + 16 * (2 +
  // 16 * 2) = 546.
  auto at = [](int x, int y, int z) { return static_cast<std::size_t>(x + 16 * (y + 16 * z)); };
  for (int z = 2; z <= 4; z++)
    for (int y = 2; y <= 4; y++)
      for (int x = 2; x <= 4; x++) v[at(x, y, z)] = 5.0f;
  // The peak replaces one voxel of the block, which therefore keeps its 27 voxels; with the 8 of
  // the other block that makes the 35 that the test of concurrent runs counts. A threshold of 3
  // keeps both blocks, and one of 7 lies above the peak and keeps nothing.
  v[at(3, 3, 3)] = 6.0f;
  for (int z = 6; z <= 7; z++)
    for (int y = 9; y <= 10; y++)
      for (int x = 10; x <= 11; x++) v[at(x, y, z)] = 4.0f;
  return v;
}

// Builds the sound header from which the tests derive their broken ones. The geometry is given
// three times and agrees: by pixdim, by the qform (a zero quaternion is no rotation) and by the
// sform. A row that breaks one of them therefore still has the others to fall back on. With edges
// of 2 mm and an offset of -16 mm, voxel 8 lies at 0 mm on each axis.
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
  // The voxels start after the 348 bytes of the header and the 4 of the extension flag, which is
  // the layout writeFile produces. A test that changes this field moves only the claim, not the
  // data.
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
  // The struct is written as it lies in memory, so the file has this machine's byte order. An
  // ASSERT that fails in here leaves only this helper: the test is marked as failed, but its
  // caller goes on.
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

// Copies the floats in the machine's own byte order, to match the header that writeFile puts
// before them.
std::string floatBytes(const std::vector<float> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(float));
}

// Writes the two-cluster map after letting the caller alter its header. The voxel data stay the
// same 4096 floats whatever the change does, so a changed dim or datatype makes the header
// disagree with the file.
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

// Counts the lines that begin with the runner's error prefix. The search is anchored at position
// 0, so the same words inside a line do not count. The tests ask for exactly one, so that a
// failure is neither silent nor reported twice on its way out.
int errorLines(const std::string &err) {
  std::istringstream in(err);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.rfind("orvalis-run: error: ", 0) == 0 ? 1 : 0;
  return count;
}

// Thirty iterations keep a run short. They can be too few to reach the maximum alpha, which is why
// some tests below accept kExitAlphaNotReached beside success.
const char *kShortRun[] = {"--fwhm", "1.5", "--iterations", "30", "--quiet"};

// Appends the short settings and the method after the caller's own arguments. A row built with
// this helper thus already carries --method, which the loop over the refused inputs looks for
// before adding one.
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
  // The command line without --out, which the loop adds. File names are relative to the scratch
  // folder, where the run starts.
  std::vector<std::string> args;
  int status;
  // A part of the message expected on standard error, not the whole of it, so that the wording
  // around it may vary.
  const char *message;
};

// Writes a file of zero voxels under an altered header. The number of voxel bytes is a parameter
// of its own and is not derived from the header, so a file of a few kilobytes can claim gigabytes:
// 1024 cubed voxels, with 4096 bytes behind them.
void header(const Folder &f, const char *name, const std::function<void(nifti_1_header &)> &change,
            std::size_t voxelBytes = 16 * 16 * 16 * 4) {
  nifti_1_header h = mapHeader();
  change(h);
  writeFile(f / name, h, std::string(voxelBytes, '\0'));
}

// The map's grid with its voxels `factor` times as large (sform, qform and pixdim alike).
void scaleVoxels(nifti_1_header &h, float factor) {
  // Only the edges grow and the offsets stay, so the first voxel keeps its place while the others
  // drift. At a factor of 1.5 voxel i moves from 2i - 16 to 3i - 16 mm; voxel 15 is then 15 mm off
  // on each axis, and the far corner about 26 mm.
  for (int a = 1; a <= 3; a++) h.pixdim[a] *= factor;
  float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  for (int r = 0; r < 3; r++) rows[r][r] *= factor;
}

// Residuals on the map's grid declaring `declared` volumes, of which the first `written` are
// noise (the file holds only those); gzip-compressed for ".gz".
void writeSeries(const std::string &path, int declared, int written,
                 const std::function<void(nifti_1_header &)> &change = {}) {
  nifti_1_header h = mapHeader();
  h.dim[0] = 4;
  // dim holds 16-bit integers, so a larger count is capped at 32767 instead of wrapping to a
  // negative one. The count declared here is independent of the volumes written, which is how a
  // file comes to claim more than it holds.
  h.dim[4] = static_cast<short>(declared > 32767 ? 32767 : declared);
  h.intent_code = 0;
  if (change) change(h);
  std::vector<float> values(static_cast<std::size_t>(written) * 4096);
  // A fixed start value makes the noise the same in each run and in each file of the same size, so
  // the plain and the compressed series of one test hold equal voxels.
  unsigned state = 12345;
  for (float &v : values) {
    state = state * 1103515245u + 12345u;
    // Takes 16 of the middle bits, since the low bits of such a generator repeat after short
    // periods. The result lies from -0.5 up to, but not including, 0.5: the largest value is 65535
    // / 65536 - 0.5.
    v = static_cast<float>((state >> 8) & 0xffff) / 65536.0f - 0.5f;
  }
  // Smoothed along each axis by [1 2 1], twice: noise of about 2 voxels FWHM.
  const std::size_t step[3] = {1, 16, 256};
  for (int round = 0; round < 2; round++)
    for (int a = 0; a < 3; a++)
      for (int t = 0; t < written; t++) {
        float *volume = values.data() + static_cast<std::size_t>(t) * 4096;
        // The pass writes into a second buffer because it reads both neighbours of a voxel;
        // smoothing in place would mix values already smoothed with values that are not. Each
        // volume is treated by itself, so no correlation arises between volumes.
        std::vector<float> smoothed(volume, volume + 4096);
        for (std::size_t i = 0; i < 4096; i++) {
          // The voxel's position along axis a, from 0 to 15. For element 546 the steps 1, 16 and
          // 256 give 2, 2 and 2, which is voxel (2, 2, 2).
          const std::size_t along = i / step[a] % 16;
          // At the border the voxel stands in for its missing neighbour. The weights still add up
          // to 1 there, and the pass does not read from the next row, slice or volume.
          const float before = along > 0 ? volume[i - step[a]] : volume[i];
          const float after = along < 15 ? volume[i + step[a]] : volume[i];
          smoothed[i] = 0.25f * before + 0.5f * volume[i] + 0.25f * after;
        }
        std::copy(smoothed.begin(), smoothed.end(), volume);
      }
  writeFile(path, h, floatBytes(values));
}

// Each row builds its files, runs the program and has four things checked: the exit status, a part
// of the message, that there is one error line, and that the output folder does not exist. The
// rows share one scratch folder, so a row either uses names of its own or writes tmap.nii anew.
TEST(BadInputs, RefusedWithOneMessageAndNothingWritten) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto good = [](const Folder &f) { writeMap(f / "tmap.nii"); };
  const BadInput rows[] = {
      // Sizes whose byte count is a multiple of 2^32 once wrapped: refused from the header alone.
      {"1024 cubed float32 in 4 KB",
       [](const Folder &f) {
         // 1024 cubed voxels of 4 bytes are 2^30 * 4 = 2^32 bytes, which is 0 in 32 bits. A size
         // check in 32-bit arithmetic would pass; the extent has to be refused before any such
         // product is trusted.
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
               // With 8 bytes to a voxel the size is 2^33, again 0 when cut to 32 bits.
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
         // The map itself is sound, so the refusal has to come from reading the mask, and the
         // message has to name the option it came from.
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
               // 32767 is the largest value dim can hold. The 2147352578 voxels still fit in a
               // signed 32-bit count, but their 8589410312 bytes do not, so this case differs from
               // the powers of two above.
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
               // 256 is the frame's limit and is accepted, so this row gets past the check of the
               // extent. The header then asks for 256 cubed * 8 = 134217728 bytes while the stream
               // holds 65536, and reading has to notice the early end.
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
         // Nothing writes to this FIFO, so opening it for reading in the ordinary way would block.
         // The time limit in runRunner would turn that into status 124, which fails the row
         // instead of hanging the test.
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
       "--threshold 1e39: beyond the range of the host's float threshold"},
      {"--p nan", good, {"tmap.nii", "--p", "nan"}, kExitUsage, "--p nan: not a finite number"},
      // Residuals judged from their header against the map before any voxel is read.
      {"residuals of another voxel size on the map's extent",
       [](const Folder &f) {
         writeMap(f / "tmap.nii");
         writeSeries(f / "res3mm.nii", 4, 4, [](nifti_1_header &h) { scaleVoxels(h, 1.5f); });
       },
       {"tmap.nii", "--threshold", "3", "--residuals", "res3mm.nii"},
       kExitInput,
       "--residuals: 'res3mm.nii': its voxels (3 x 3 x 3 mm) lie up to"},
      {"residuals at another position",
       [](const Folder &f) {
         writeMap(f / "tmap.nii");
         // The sform and the qform are shifted alike, so the distance is 10 mm whichever of them
         // the reader takes.
         writeSeries(f / "shifted.nii", 4, 4, [](nifti_1_header &h) { h.srow_x[3] += 10, h.qoffset_x += 10; });
       },
       {"tmap.nii", "--threshold", "3", "--residuals", "shifted.nii"},
       kExitInput,
       "lie up to 10 mm from the map's"},
      {"residuals declaring more volumes than the file holds",
       [](const Folder &f) {
         writeMap(f / "tmap.nii");
         // 30000 volumes of 4096 floats are 491520000 bytes, the number in the expected message,
         // whereas the file holds four volumes, or 65536 bytes. The shortfall can be told from the
         // file's size.
         writeSeries(f / "claims.nii", 30000, 4);
       },
       {"tmap.nii", "--threshold", "3", "--residuals", "claims.nii"},
       kExitInput,
       "--residuals: 'claims.nii': the voxel data cannot be read (the file is shorter than its header says: "
       "491520000 bytes"},
      {"compressed residuals declaring more than gzip can hold",
       [](const Folder &f) {
         writeMap(f / "tmap.nii");
         // A compressed file does not show its unpacked size, but deflate can expand data only
         // about a thousandfold. The few kilobytes written here cannot hold 491520000 bytes, so
         // the claim is refuted without unpacking anything.
         writeSeries(f / "claims.nii.gz", 30000, 4);
       },
       {"tmap.nii", "--threshold", "3", "--residuals", "claims.nii.gz"},
       kExitInput,
       "more than gzip data of"},
      // A plugin cut short is judged from its ELF headers: mapped, it would end the run with SIGBUS.
      {"plugin cut short",
       [](const Folder &f) {
         writeMap(f / "tmap.nii");
         std::ifstream in(ORVALIS_PLUGIN_PATH, std::ios::binary);
         const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         // The first 20000 bytes keep the ELF header and lose what follows. The file therefore
         // looks like a library at its start, and the runner has to compare what the headers
         // describe with the length of the file.
         std::ofstream(f / "cut.so", std::ios::binary).write(whole.data(), 20000);
       },
       withShortRun({"tmap.nii", "--threshold", "3", "--plugin", "./cut.so"}), kExitRun,
       "plugin './cut.so': not a complete shared library"},
      // A map name whose results' names the file system cannot hold: before the simulation.
      {"map name too long for its results", [](const Folder &f) { writeMap(f / (std::string(240, 'm') + ".nii")); },
       withShortRun({std::string(240, 'm') + ".nii", "--threshold", "3"}), kExitInput,
       "the map's name is too long for its results"},
      // Ends after the output folder was made: the folder goes again.
      {"no voxel above the threshold", good, withShortRun({"tmap.nii", "--threshold", "7"}), kExitRun,
       "no voxel of the map lies above the threshold"},
  };
  Folder folder;
  int k = 0;
  for (const BadInput &row : rows) {
    SCOPED_TRACE(row.name);
    row.make(folder);
    // An output folder for each row, so that the check at the end of the loop speaks of this run
    // and not of what another row left.
    const std::string out = "out" + std::to_string(k++);
    std::vector<std::string> args = row.args;
    // The method goes to the front because the row's own arguments may end in an option with its
    // value. Rows made by withShortRun have it already and are left as they are.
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
  // A part of the one warning expected for this change.
  const char *warning;
};

// Reads each altered map in this process first, which gives access to the geometry that replaced
// the broken one, and then takes one of them through the built program. The status alone would not
// show a bad replacement, so the affine and the edges are checked as numbers.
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
         // Breaks the sform and switches the qform off, so both are out of play and only the voxel
         // edges remain. Together with the row before and the one after, this follows the order of
         // fallback: sform, qform, voxel edges.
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
    // Exactly one warning: a broken field must not set off further complaints about values derived
    // from it.
    ASSERT_EQ(map.warnings.size(), 1u);
    EXPECT_NE(map.warnings[0].find(row.warning), std::string::npos) << map.warnings[0];
    for (const auto &r : map.voxelToMm)
      for (double v : r) EXPECT_TRUE(std::isfinite(v));
    // The comparison is false for a NaN, so this also proves that the edges are numbers. The upper
    // bound is the one the warning for oversized edges names.
    for (double edge : map.voxelMm) EXPECT_TRUE(edge > 0 && edge <= 10000) << edge;
  }
  // Through a whole run, the report's mm coordinates are numbers.
  writeMap(folder / "tmap.nii", rows[3].change);
  // The changed map of rows[3], the one with a NaN in the sform, goes through the whole program.
  // The fallback to the qform has to reach the report, where a leftover NaN would show in the
  // coordinates.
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
    // A pair keeps header and voxels in two files. It is marked by another magic, and vox_offset
    // is 0 because the image file starts with the first voxel. writeFile does not fit here, as it
    // joins both parts into one file.
    nifti_1_header h = mapHeader();
    std::memcpy(h.magic, "ni1\0", 4);
    h.vox_offset = 0;
    std::ofstream(folder / "pair.hdr", std::ios::binary).write(reinterpret_cast<const char *>(&h), sizeof h);
    std::ofstream(folder / "pair.img", std::ios::binary) << floatBytes(values);
  }
  {
    nifti_1_header h = mapHeader();
    // Header and voxels are both swapped, which gives the file a machine of the opposite byte
    // order would write. Swapping only one of them would produce a broken file, not a foreign one.
    swap_nifti_header(&h, 1);
    std::vector<float> swapped = values;
    nifti_swap_4bytes(swapped.size(), swapped.data());
    writeFile(folder / "swapped.nii", h, floatBytes(swapped));
  }
  // The pair is opened once by its header and once by its image, since a user may name either.
  for (const char *name : {"plain.nii", "packed.nii.gz", "pair.hdr", "pair.img", "swapped.nii"}) {
    SCOPED_TRACE(name);
    MapImage map;
    std::string error;
    ASSERT_TRUE(readMap(folder / name, std::nullopt, map, error)) << error;
    // An exact comparison is right here: the header sets no scaling, so the stored floats have to
    // come back bit for bit in every layout.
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
  // The names serve both to plant the earlier results and to check them afterwards, so the two
  // helpers below cannot drift apart. The page tmap_report.html, which a run also writes unless
  // told not to, is not in the list.
  return {"tmap_corrected.nii",  "tmap_cluster_labels.nii", "tmap_clusters.tsv",      "tmap_correction_table.tsv",
          "tmap_correction.svg", "tmap_run.json",           "tmap_Cluster Table.txt", "tmap_ClusterLevelCorrected.vmp"};
}

// Each planted file holds its own name after the word "earlier". A file that was overwritten,
// emptied or swapped with another one therefore shows in its content.
void putEarlierResults(const Folder &folder, const std::string &out) {
  fs::create_directories(folder / out);
  for (const std::string &name : resultNames()) std::ofstream(folder / (out + "/" + name)) << "earlier " << name;
}

// Checks that the planted files are unchanged and that no working folder stays behind. `except`
// names a result the test has itself replaced by something else, whose content cannot be compared.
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
  // Puts an obstacle into the output folder; empty for the rows whose obstacle is a shell limit.
  // It gets the folder's name as its second argument because each row has its own.
  std::function<void(const Folder &, const std::string &)> obstruct;
  int status;
  const char *message;
};

TEST(BadInputs, FailedWritesFailTheRunAndKeepEarlierResults) {
  // The two rows with a limit reach the same failure in two ways. A write beyond the limit raises
  // SIGXFSZ, which by default ends the process; where the signal is ignored, the write fails with
  // an error instead. POSIX counts ulimit -f in blocks of 512 bytes, so 24 is 12288 bytes, fewer
  // than 4096 float voxels need.
  const FailedWrite rows[] = {
      {"file size limit", "ulimit -f 24;", {}, kExitOutput, "cut short by the file size limit"},
      {"file size limit with SIGXFSZ ignored", "ulimit -f 24; trap '' XFSZ;", {}, kExitOutput, "file size limit"},
      {"a folder in the way of one result", "",
       [](const Folder &f, const std::string &out) {
         // The earlier plot has to go before a folder can take its name. A file cannot be renamed
         // over a folder, so publishing this one result is bound to fail while the other names are
         // free, which would show a set published in part.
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
    // The earlier results come first, since the obstacle replaces one of them.
    putEarlierResults(folder, out);
    if (row.obstruct) row.obstruct(folder, out);
    RunResult run =
        runRunner(folder, withShortRun({"tmap.nii", "--threshold", "3", "--host-files", "--out", out}), row.before);
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(errorLines(run.err), 1) << run.err;
    EXPECT_EQ(run.err.find("** "), std::string::npos) << "nifticlib's own message: " << run.err;
    // Where a folder was put in the way, the name it occupies is left out of the comparison; the
    // others have to be as planted.
    expectEarlierResults(folder, out, row.obstruct ? "tmap_correction.svg" : "");
  }
}

TEST(BadInputs, StandardOutputThatCannotBeWrittenFailsTheRun) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  // /dev/full accepts being opened and fails writes for lack of space, so the fault appears only
  // when the output is written. The command goes through the shell directly because standard
  // output itself is the thing under test; standard error goes to a file for reading later.
  const std::string command = "cd " + shellQuoted(folder.path()) + " && " + shellQuoted(ORVALIS_RUN_PATH) +
                              " tmap.nii --threshold 3 --fwhm 1.5 --iterations 30 --quiet --out res >/dev/full " +
                              "2>" + shellQuoted(folder / "err");
  int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), kExitOutput);
  EXPECT_NE(readFile(folder / "err").find("standard output cannot be written"), std::string::npos);
  // The folder was new, so a run that fails at its output has to leave none behind, even though
  // the computation itself went well.
  EXPECT_FALSE(fs::exists(folder / "res"));
}

// ---------------------------------------------------------------------------------------------
// Replacing what is there: never an input, never the demo's map, and a dead run's leftovers go.

TEST(BadInputs, DemoNeverReplacesAFile) {
  Folder folder;
  fs::create_directory(folder / "demo");
  // The planted file is plain text under the name the demo gives its map. Its content, compared at
  // the end, shows that it was neither replaced nor emptied.
  std::ofstream(folder / "demo/demo_tmap.nii.gz") << "my own map";
  RunResult run = runRunner(folder, {"--demo", "--out", "demo", "--quiet"});
  EXPECT_EQ(run.status, kExitUsage) << run.err;
  EXPECT_NE(run.err.find("exists already; the demo never replaces a file"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(folder / "demo/demo_tmap.nii.gz"), "my own map");
}

TEST(BadInputs, MaskTypedAtThePromptIsNeverAResultsName) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  // The mask is valid and fits the map's grid, so its name is the only reason to refuse it. It
  // lies in the folder the run writes into, as --out is the current folder.
  ASSERT_TRUE(standin::writeMaskFile(folder / "tmap_clusters.tsv", 16, 16, 16, std::vector<unsigned char>(4096, 1)));
  const std::string before = readFile(folder / "tmap_clusters.tsv");
  // Map choice, FWHM, mask yes, the mask (refused, asked again), then end of input.
  RunResult run = runRunner(
      folder, {"--method", "desktop-fast", "tmap.nii", "--threshold", "3", "--interactive", "--quiet", "--out", "."},
      "", "\n1.5\ny\ntmap_clusters.tsv\n");
  // The typed input ends when the mask is asked for again, so the run cannot finish. Only the
  // absence of success is asserted, since the exact status is not what this test is about.
  EXPECT_NE(run.status, kExitSuccess);
  EXPECT_NE(run.err.find("the result 'tmap_clusters.tsv' would replace this mask"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(folder / "tmap_clusters.tsv"), before);
  EXPECT_FALSE(fs::exists(folder / "tmap_corrected.nii"));
}

TEST(BadInputs, WorkingFoldersOfDeadRunsAreRemovedByTheNextRun) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  // A working folder without a journal of publishing: the run that owned it died before it touched
  // any result, so removing it is enough. The case with a journal, where earlier results have to
  // be put back, has a test of its own further down.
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
  // The steps end with different exit codes: 3 without a scratch folder, 4 without a working
  // folder, 5 for wrong signal settings and 6 when SIGTERM did not end the process. The expected
  // end is none of these, so a failing test tells which step went wrong.
  std::string pattern = (fs::temp_directory_path() / "orvalis-signals-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::_Exit(3);
  Staging staging;
  std::string error;
  if (!staging.create(pattern, error)) std::_Exit(4);
  struct sigaction hup;
  struct sigaction term;
  ::sigaction(SIGHUP, nullptr, &hup);
  ::sigaction(SIGTERM, nullptr, &term);
  // The settings are read after the working folder was created, because they have to reflect what
  // that step installed: SIGHUP still ignored, SIGTERM no longer at its default.
  if (hup.sa_handler != SIG_IGN || term.sa_handler == SIG_DFL) std::_Exit(5);
  ::raise(SIGHUP);
  ::raise(SIGINT);
  const std::string folder = staging.folder();
  ::raise(SIGTERM);  // the handler removes the working folder, then ends the process by SIGTERM
  // Reached only if the process survived the signal. _Exit leaves at once, without destructors
  // that could tidy up and hide the failure.
  std::_Exit(6);
}

TEST(BadInputsDeathTest, SignalsIgnoredAtStartStayIgnored) {
  // In this style the test program is started again for the death test instead of only being
  // forked, so the signal settings of this process and threads of other tests do not reach into
  // it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Asks for an end by the signal itself. A handler that cleaned up and then called exit would
  // fail here, and rightly so: the parent process could not tell that the run was interrupted.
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
    // Clears the voxels at 4, which are the whole smaller cluster. The block at 5 and its peak
    // stay, so map b differs from map a in nothing but the number of clusters.
    std::vector<float> one = twoClusters();
    for (float &v : one)
      if (v == 4.0f) v = 0.0f;
    writeFile(folder / "b/tmap.nii", mapHeader(), floatBytes(one));
  }
  const std::string run =
      shellQuoted(ORVALIS_RUN_PATH) +
      " --threshold 3 --fwhm 1.5 --iterations 300 --quiet --host-files --method desktop-fast --out res";
  // Both runs go to the background of one subshell, which then waits for them. A plain `wait`
  // returns 0 whatever the runs returned, so their success is judged from their error files.
  const std::string command = "cd " + shellQuoted(folder.path()) + " && (" + run + " a/tmap.nii >a.out 2>a.err & " +
                              run + " b/tmap.nii >b.out 2>b.err & wait)";
  // Three rounds into the same folder: from the second on, both runs also meet the results of the
  // round before and have to replace them as a whole.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readFile(folder / "a.err").find("error"), std::string::npos) << readFile(folder / "a.err");
    EXPECT_EQ(readFile(folder / "b.err").find("error"), std::string::npos) << readFile(folder / "b.err");
    std::istringstream report(readFile(folder / "res/tmap_clusters.tsv"));
    // Starts at -1 so that the report's heading line does not count as a cluster.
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
    // Map a gives 2 clusters and 27 + 8 = 35 voxels, map b 1 cluster and 27 voxels. Either is
    // right, as the order of the two runs is open; a mixture such as 2 rows with 27 voxels means
    // that files of both runs were left side by side.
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
  // Held through a pointer so that the lock can be released in the middle of the test by
  // destroying the object.
  auto held = std::make_unique<OutputLock>();  // stands for a run in progress
  std::string error;
  ASSERT_TRUE(held->acquire(absolutePath(folder / "res"), false, nullptr, error)) << error;
  // Standard error goes to a file, which can be read while the run is still waiting. Captured
  // output would be available only after the run has ended, and it cannot end before the lock is
  // released.
  const std::string command = "cd " + shellQuoted(folder.path()) + " && exec " + shellQuoted(ORVALIS_RUN_PATH) +
                              " tmap.nii --threshold 3 --fwhm 1.5 --iterations 30 --quiet --out res >run.out 2>run.err";
  // std::system blocks until the run ends, so it needs a thread of its own.
  std::thread second([&command]() { EXPECT_EQ(std::system(command.c_str()), 0); });
  bool waiting = false;
  // Looks every 25 ms and gives up after 200 tries, about 5 seconds. It stops as soon as the
  // message appears, so the usual case is quick.
  for (int k = 0; k < 200 && !waiting; k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    waiting = readFile(folder / "run.err").find("waiting for another orvalis-run writing into") != std::string::npos;
  }
  // The checks between the start of the thread and its join must be EXPECT, not ASSERT: a return
  // from here would destroy a thread that has not been joined, and that ends the whole test
  // program.
  EXPECT_TRUE(waiting) << readFile(folder / "run.err");
  EXPECT_FALSE(fs::exists(folder / "res/tmap_clusters.tsv"));
  // Releasing the lock lets the waiting run go on. Joining before this line would never return.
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
  // The same situation as in the test before, but --no-wait makes the run give up, so it can be
  // started and awaited in the ordinary way.
  RunResult run = runRunner(folder, withShortRun({"tmap.nii", "--threshold", "3", "--out", "res", "--no-wait"}));
  EXPECT_EQ(run.status, kExitOutput) << run.err;
  EXPECT_NE(run.err.find("another orvalis-run is writing results into this folder"), std::string::npos) << run.err;
  // Nothing at all may be in the folder: neither a working folder of the refused run nor a file
  // that belongs to the lock.
  EXPECT_TRUE(fs::is_empty(folder / "res"));
}

// ---------------------------------------------------------------------------------------------
// Residuals: judged from the header before any voxel is read, read within a bounded memory. An
// allocation that fails is an input's error (exit 3), never an abort.

struct Limited {
  const char *name;
  std::function<void(const Folder &)> make;
  std::vector<std::string> args;
  // Shell words that set the limit. They are dropped where kAddressLimitsWork is false, so a row
  // has to make sense without them or its test has to be skipped there.
  std::string before;  // the limit
  int status;
  const char *message;  // on standard error, or "" for a run that succeeds
};

// AddressSanitizer reserves terabytes of address space for its shadow: a run under ulimit -v cannot
// start.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressLimitsWork = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer by a macro, clang through __has_feature. The call stands in an inner
// #if because a compiler without __has_feature cannot parse it, even behind a test for its
// existence on the same line.
constexpr bool kAddressLimitsWork = false;
#else
constexpr bool kAddressLimitsWork = true;
#endif
#else
constexpr bool kAddressLimitsWork = true;
#endif

// A file of `bytes` bytes of which only the header is written: the rest is a hole reading as 0.
void sparseFile(const std::string &path, const nifti_1_header &h, std::int64_t bytes) {
  // `bytes` is the size of the whole file, header included. writeFile leaves 352 bytes, and the
  // truncation then extends the file without storing the rest, so a large input costs hardly any
  // disk space or time.
  writeFile(path, h, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
}

// Runs the rows of both tests on memory below. A refused row has to give its status, its message
// and a single error line and leave no output folder; a successful one has to show its estimate
// and its record.
void runLimited(const Limited *rows, std::size_t count) {
  Folder folder;
  for (std::size_t k = 0; k < count; k++) {
    const Limited &row = rows[k];
    SCOPED_TRACE(row.name);
    row.make(folder);
    const std::string out = "out" + std::to_string(k);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--quiet", "--out", out});
    RunResult run = runRunner(folder, args, kAddressLimitsWork ? row.before : "");
    if (row.status == kExitSuccess) {
      EXPECT_TRUE(run.status == kExitSuccess || run.status == kExitAlphaNotReached) << run.err;
      // These words belong to the one row that succeeds: the file long.nii with 20000 volumes.
      // Another successful row would need its expected text moved into the table.
      EXPECT_NE(run.out.find("smoothness estimate from the residuals 'long.nii' (4096 voxels, 20000 volumes"),
                std::string::npos)
          << run.out;
      EXPECT_TRUE(fs::exists(folder / (out + "/tmap_run.json")));
    } else {
      EXPECT_EQ(run.status, row.status) << run.err;
      EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
      EXPECT_EQ(errorLines(run.err), 1) << run.err;
      EXPECT_FALSE(fs::exists(folder / out)) << "a failed run leaves the folder it made";
    }
  }
}

// Before any voxel is read: under a limit that the whole stream would overrun, the header's
// extent ends the run (where a sanitizer leaves no room for a limit, without one).
TEST(BadInputs, ResidualsAreJudgedFromTheirHeaderFirst) {
  const Limited rows[] = {
      {"another extent, 256 MB of a gzip stream declaring 256 cubed x 64 volumes",
       [](const Folder &f) {
         writeMap(f / "tmap.nii");
         // The header declares 256 cubed voxels * 64 volumes * 4 bytes = 4 GiB, while 256 MB of
         // zeros follow, which compress to little. The limit of 400000 KB cannot hold the declared
         // series, but the extent already differs from the map's, and that has to end the run
         // first.
         nifti_1_header h = mapHeader();
         h.dim[0] = 4;
         h.dim[1] = h.dim[2] = h.dim[3] = 256;
         h.dim[4] = 64;
         writeFile(f / "huge.nii.gz", h, std::string(256u << 20, '\0'));
       },
       {"tmap.nii", "--threshold", "3", "--null", "simulation", "--residuals", "huge.nii.gz", "--iterations", "30",
        "--threads", "1"},
       "ulimit -v 400000;",
       kExitInput,
       "--residuals: 'huge.nii.gz': a series of 256 x 256 x 256 voxels for a map of 16 x 16 x 16"},
  };
  runLimited(rows, std::size(rows));
}

// Within a memory limit: a series larger than the limit is read volume by volume, and an
// allocation that fails is an input's error, not an abort.
TEST(BadInputs, RunsUnderAMemoryLimitEndSoundly) {
  // Unlike the test before, these rows prove nothing without the limit: the large map would simply
  // be read. They are therefore skipped rather than run unlimited.
  if (!kAddressLimitsWork) GTEST_SKIP() << "AddressSanitizer's shadow memory leaves no room for ulimit -v";
  const Limited rows[] = {
      {"a series larger than the memory limit, read volume by volume",
       [](const Folder &f) {
         writeMap(f / "tmap.nii");
         // 20000 volumes (328 MB) under a limit of 250 MB: the first 8 noise, the rest a hole.
         writeSeries(f / "long.nii", 20000, 8);
         // Extends the file to the size its header declares: 352 + 20000 * 16384 = 327680352
         // bytes. Without this the series would be refused as shorter than its header says. The
         // volumes after the eighth read as zeros.
         ASSERT_EQ(::truncate((f / "long.nii").c_str(), 352 + 20000l * 16384), 0);
       },
       {"tmap.nii", "--threshold", "3", "--null", "simulation", "--residuals", "long.nii", "--iterations", "30",
        "--threads", "1"},
       "ulimit -v 250000;",
       kExitSuccess,
       ""},
      {"a map whose voxels do not fit in the memory limit",
       [](const Folder &f) {
         // 256 cubed doubles take 134217728 bytes, or 131072 KB, more than the limit of 100000 KB.
         // The extent is allowed and the file has its full length, so what fails is the allocation
         // and nothing before it.
         nifti_1_header h = mapHeader();
         h.dim[1] = h.dim[2] = h.dim[3] = 256;
         h.datatype = DT_FLOAT64;
         h.bitpix = 64;
         sparseFile(f / "big.nii", h, 352 + (256l << 16) * 8);
       },
       {"big.nii", "--threshold", "3", "--iterations", "30", "--threads", "1"},
       "ulimit -v 100000;",
       kExitInput,
       "not enough memory for this run's inputs"},
  };
  runLimited(rows, std::size(rows));
}

// The residuals streamed from the file give the estimate the whole series in memory gives.
TEST(BadInputs, StreamedResidualsGiveTheEstimateOfTheWholeSeries) {
  Folder folder;
  writeSeries(folder / "res.nii", 12, 12);
  writeSeries(folder / "res.nii.gz", 12, 12);
  MapImage map;
  std::string error;
  writeMap(folder / "tmap.nii");
  ASSERT_TRUE(readMap(folder / "tmap.nii", std::nullopt, map, error)) << error;
  std::vector<float> whole;
  {
    // Reads the voxels past the 352 bytes of header and flag without the code under test, so the
    // reference does not depend on the reader it is compared with.
    std::ifstream in(folder / "res.nii", std::ios::binary);
    in.seekg(352);
    whole.resize(12 * 4096);
    in.read(reinterpret_cast<char *>(whole.data()), static_cast<std::streamsize>(whole.size() * sizeof(float)));
  }
  engine::FieldSmoothness expected, streamed;
  ASSERT_TRUE(engine::estimateResidualSmoothness(whole, 12, map.dims, {}, expected, error)) << error;
  for (const char *name : {"res.nii", "res.nii.gz"}) {
    SCOPED_TRACE(name);
    ResidualSeries series;
    ASSERT_TRUE(judgeResidualSeries(folder / name, map, 17, series, error)) << error;
    EXPECT_EQ(series.volumes, 12);
    engine::Grid grid;
    for (int a = 0; a < 3; a++) grid.dims[a] = 16;
    // The estimator takes one volume at a time and says how many passes over the series it needs.
    // Each pass reads the file again from its first volume, so only the estimator's sums have to
    // stay in memory, not the series.
    engine::ResidualSmoothness residuals(grid, series.volumes);
    for (int pass = 0; pass < residuals.passesNeeded(); pass++)
      ASSERT_TRUE(readResidualVolumes(
          series, [&](int, const float *volume) { residuals.addVolume(pass, volume); }, error))
          << error;
    ASSERT_TRUE(residuals.finish(streamed, error)) << error;
    // Compared for exact equality, not within a tolerance: the streamed estimate has to do the
    // same arithmetic in the same order as the one in memory. A reordered sum could differ in the
    // last digits and fail here.
    for (int a = 0; a < 3; a++) EXPECT_EQ(streamed.axisVoxels[a], expected.axisVoxels[a]) << a;
    EXPECT_EQ(streamed.regionVoxels, expected.regionVoxels);
  }
}

// ---------------------------------------------------------------------------------------------
// The environment's values are held to the options' ranges, named when they are not.

TEST(BadInputs, EnvironmentValuesOutsideTheirRangeAreRefused) {
  struct Row {
    const char *assignment;
    int status;
    const char *message;  // on standard error; for a run that succeeds, the record's line
  };
  // The rows stand on both sides of the limits: 2147483646 is the largest seed accepted and
  // 2147483647 the first one refused. A number with trailing letters has to be refused as a whole,
  // not read as the 12 it begins with.
  const Row rows[] = {
      {"ORVALIS_SEED=0", kExitUsage, "the environment variable ORVALIS_SEED='0' lies outside its range"},
      {"ORVALIS_SEED=12x", kExitUsage, "the environment variable ORVALIS_SEED='12x' is not a whole number from 1"},
      {"ORVALIS_SEED=2147483647", kExitUsage,
       "ORVALIS_SEED='2147483647' lies outside its range: it must be a whole "
       "number from 1 to 2147483646"},
      {"ORVALIS_SEED=-3", kExitUsage, "ORVALIS_SEED='-3' is not a whole number"},
      {"ORVALIS_THREADS=99999999", kExitUsage, "ORVALIS_THREADS='99999999' lies outside its range"},
      {"ORVALIS_THREADS=0", kExitUsage, "ORVALIS_THREADS='0' lies outside its range"},
      {"ORVALIS_SEED=2147483646", kExitSuccess, "\"seed\": 2147483646"},
      {"ORVALIS_THREADS=3", kExitSuccess, "\"threads\": 3"},
  };
  Folder folder;
  writeMap(folder / "tmap.nii");
  int k = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.assignment);
    const std::string out = "out" + std::to_string(k++);
    // Exported in the shell that starts the runner, so the value reaches that one run and leaves
    // the environment of the test program alone.
    RunResult run = runRunner(folder, withShortRun({"tmap.nii", "--threshold", "3", "--out", out}),
                              std::string("export ") + row.assignment + ";");
    if (row.status == kExitSuccess) {
      // Done, with or without the maximum alpha reached in so few fields.
      EXPECT_TRUE(run.status == kExitSuccess || run.status == kExitAlphaNotReached) << run.err;
      EXPECT_NE(readFile(folder / (out + "/tmap_run.json")).find(row.message), std::string::npos);
    } else {
      EXPECT_EQ(run.status, row.status) << run.err;
      EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
      EXPECT_EQ(errorLines(run.err), 1) << run.err;
      EXPECT_FALSE(fs::exists(folder / out));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Names of any bytes: the record is valid JSON (with the exact bytes beside a name that is not
// UTF-8), the plot well-formed XML (whole letters when the title is shortened), the run a success.

// What breaks an XML parser in a file's text: bytes that are not UTF-8 and the C0 controls
// other than tab, newline and carriage return.
bool wellFormedXmlText(const std::string &text) {
  // Walks the text one character at a time: one byte for ASCII, otherwise as many as the leading
  // byte announces. An empty text passes.
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      at++;
      continue;
    }
    // The leading byte gives the length: 0xD0 announces two bytes, 0xE9 three. A length of 0 marks
    // bytes that cannot begin a character, such as 0xFC or a continuation byte. The 0xE9 in the
    // mask's name below fails one step later, because the letter after it is not a continuation
    // byte.
    const std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t k = 1; k < length; k++)
      if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return false;
    at += length;
  }
  return true;
}

// Turns each % with two hexadecimal digits back into one byte and copies the rest: M%FCller gives
// M, the byte 0xFC and ller. A % with fewer than two characters after it is copied as it is; one
// followed by two characters that are not hexadecimal makes std::stoi throw.
std::string percentDecoded(const std::string &text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); k++) {
    if (text[k] == '%' && k + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(k + 1, 2), nullptr, 16));
      k += 2;
    } else {
      out += text[k];
    }
  }
  return out;
}

TEST(BadInputs, NamesOfAnyBytesAreCarriedThroughTheRecordAndThePlot) {
  std::string cyrillic;
  for (int k = 0; k < 36; k++) cyrillic += "\xD0\xB4";  // 36 letters of two bytes each
  struct Row {
    const char *name;
    std::string folder;  // where the run starts, made inside the scratch folder
    std::string map;     // as named on the command line
    std::string mask;    // "" for none
  };
  const Row rows[] = {
      {"a byte that is not UTF-8", "", "M\xfcller.nii", ""},
      {"control characters", "", "ctrl\x01\x1f.nii", ""},
      {"36 Cyrillic letters", "", cyrillic + ".nii", ""},
      {"a newline", "", "two\nlines.nii", ""},
      {"a relative path from a folder whose name is not UTF-8", "d\xff", "tmap.nii", ""},
      {"a mask whose name is not UTF-8", "", "tmap.nii", "m\xe9sk.msk"},
  };
  Folder folder;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The run starts here and not always in the scratch folder, since one row needs a current
    // folder whose own name is not UTF-8: the map's name is then harmless, but its absolute path
    // is not. This is also why runRunnerIn is called directly.
    const std::string start = row.folder.empty() ? folder.path() : folder / row.folder;
    fs::create_directories(start);
    writeMap(start + "/" + row.map);
    std::vector<std::string> args = {row.map, "--threshold", "3", "--out", "res"};
    if (!row.mask.empty()) {
      ASSERT_TRUE(standin::writeMaskFile(start + "/" + row.mask, 16, 16, 16, std::vector<unsigned char>(4096, 1)));
      args.insert(args.end(), {"--mask", row.mask});
    }
    RunSetting setting;
    setting.timeoutSeconds = 60;
    RunResult run = runRunnerIn(start, withShortRun(args), setting);
    ASSERT_EQ(run.status, kExitSuccess) << run.err;
    // The map's name without the 4 characters of .nii; the results are named after it with its
    // bytes unchanged.
    const std::string stem = row.map.substr(0, row.map.size() - 4);
    nlohmann::json record;
    // The parser itself throws on text that is not valid UTF-8 or holds bare control characters,
    // so parsing already proves the record well-formed.
    ASSERT_NO_THROW(record = nlohmann::json::parse(readFile(start + "/res/" + stem + "_run.json")));
    const std::string exactMap = absolutePath(start + "/" + row.map);
    // A path of valid text, the one with a newline included, has to come back from the record
    // unchanged. A path with bytes that are not UTF-8 has to be recoverable from path_bytes. For
    // the name with control characters neither is asked, only that the record parses and the plot
    // is well-formed.
    if (wellFormedXmlText(exactMap)) {
      EXPECT_EQ(record["input"]["path"].get<std::string>(), exactMap);
    } else if (exactMap.find_first_of("\x01\x1f\n") == std::string::npos) {
      ASSERT_TRUE(record["input"].contains("path_bytes"));
      EXPECT_EQ(percentDecoded(record["input"]["path_bytes"].get<std::string>()), exactMap);
    }
    if (!row.mask.empty()) {
      ASSERT_TRUE(record["region"].contains("mask_bytes"));
      EXPECT_EQ(percentDecoded(record["region"]["mask_bytes"].get<std::string>()),
                absolutePath(start + "/" + row.mask));
    }
    const std::string plot = readFile(start + "/res/" + stem + "_correction.svg");
    EXPECT_TRUE(wellFormedXmlText(plot)) << plot.substr(0, 400);
    EXPECT_TRUE(fs::exists(start + "/res/" + stem + "_report.html"));
    // The rows that start in the scratch folder share the output folder res, so it is emptied to
    // keep one row's files from standing in for another's.
    fs::remove_all(start + "/res");
  }
}

// ---------------------------------------------------------------------------------------------
// Every input against every output: no result, no removed earlier result and no log ever lands on
// a file the run reads.

TEST(BadInputs, InputsAreNeverReplacedByOutputs) {
  struct Row {
    const char *name;
    std::function<void(const Folder &)> make;
    std::vector<std::string> args;
    std::string kept;  // the input that must stay as it was
    const char *message;
  };
  // The rows about the plugin work on a copy in the scratch folder. If the protection failed, the
  // log would overwrite the copy and not the plugin the other tests load.
  auto copyPlugin = [](const Folder &f) {
    std::ifstream in(ORVALIS_PLUGIN_PATH, std::ios::binary);
    std::ofstream(f / "plugin.so", std::ios::binary) << in.rdbuf();
  };
  const Row rows[] = {
      {"residuals named like a result",
       [](const Folder &f) { writeSeries(f / "res/tmap_corrected.nii", 4, 4); },
       {"tmap.nii", "--threshold", "3", "--residuals", "res/tmap_corrected.nii", "--out", "res"},
       "res/tmap_corrected.nii",
       "the result 'tmap_corrected.nii' would replace the input of that name (--residuals)"},
      {"residuals a hard link of a result's name",
       [](const Folder &f) {
         writeSeries(f / "res4d.nii", 4, 4);
         // The hard link gives the residuals a second name, which is that of a result. Comparing
         // paths would see two different files; only the file's identity, its device and inode,
         // shows that they are one.
         ASSERT_EQ(::link((f / "res4d.nii").c_str(), (f / "res/tmap_clusters.tsv").c_str()), 0);
       },
       {"tmap.nii", "--threshold", "3", "--residuals", "res4d.nii", "--out", "res"},
       "res4d.nii",
       "the result 'tmap_clusters.tsv' would replace the input of that name (--residuals)"},
      {"the log naming the residuals",
       [](const Folder &f) { writeSeries(f / "res4d.nii", 4, 4); },
       {"tmap.nii", "--threshold", "3", "--residuals", "res4d.nii", "--log", "res4d.nii", "--out", "res"},
       "res4d.nii",
       "--log 'res4d.nii': that is an input of the run (--residuals)"},
      {"the log naming the plugin", copyPlugin,
       withShortRun({"tmap.nii", "--threshold", "3", "--plugin", "./plugin.so", "--log", "plugin.so", "--out", "res"}),
       "plugin.so", "--log 'plugin.so': that is an input of the run (--plugin)"},
      {"the log naming a result", [](const Folder &f) { std::ofstream(f / "res/tmap_clusters.tsv") << "earlier"; },
       withShortRun({"tmap.nii", "--threshold", "3", "--log", "res/tmap_clusters.tsv", "--out", "res"}),
       "res/tmap_clusters.tsv",
       "--log 'res/tmap_clusters.tsv': a result of the run, 'tmap_clusters.tsv', has that name"},
      {"a mask named like an earlier result the new set lacks",
       [](const Folder &f) { writeMap(f / "res/tmap_corrected.nii.gz", [](nifti_1_header &) {}); },
       withShortRun({"tmap.nii", "--threshold", "3", "--mask", "res/tmap_corrected.nii.gz", "--out", "res"}),
       "res/tmap_corrected.nii.gz", "'tmap_corrected.nii.gz' is named like a result of this map, which a run removes"},
      {"a batch's map named like another map's result", [](const Folder &f) { writeMap(f / "tmap_corrected.nii"); },
       withShortRun({"tmap.nii", "tmap_corrected.nii", "--threshold", "3", "--out", "."}), "tmap_corrected.nii",
       "the result 'tmap_corrected.nii' would replace the input of that name (a map)"},
      {"a batch's log naming the plugin",
       [copyPlugin](const Folder &f) {
         copyPlugin(f);
         writeMap(f / "second.nii");
       },
       withShortRun({"tmap.nii", "second.nii", "--threshold", "3", "--plugin", "./plugin.so", "--log", "plugin.so"}),
       "plugin.so", "--log 'plugin.so': that is an input of the run (--plugin)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row, unlike in the tables above: the files are made to collide with
    // results, so what one row leaves would change the outcome of the next.
    Folder folder;
    writeMap(folder / "tmap.nii");
    fs::create_directory(folder / "res");
    row.make(folder);
    // Read after make, which may create the file. It is compared byte for byte with the file after
    // the run, because a refusal with the right message would be worth little if the input had
    // already been opened for writing.
    const std::string before = readFile(folder / row.kept);
    RunResult run = runRunner(folder, row.args);
    EXPECT_EQ(run.status, kExitUsage) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(readFile(folder / row.kept), before);
  }
}

// ---------------------------------------------------------------------------------------------
// Publishing through the runner: earlier results a new set lacks go, a run killed while
// publishing is undone by the next run whatever becomes of it, a log that cannot be written fails
// the run, names near the file system's limit publish again and again.

TEST(BadInputs, EarlierResultsTheNewSetLacksGo) {
  Folder folder;
  writeMap(folder / "a.nii");
  writeMap(folder / "a.nii.gz");
  // Both maps have the stem a, so they share one set of result names, but the images take the
  // map's extension. This first run leaves .nii images, the plugin's files and the report, none of
  // which the second run produces.
  RunResult first = runRunner(folder, withShortRun({"a.nii", "--threshold", "3", "--host-files", "--out", "res"}));
  ASSERT_EQ(first.status, kExitSuccess) << first.err;
  ASSERT_TRUE(fs::exists(folder / "res/a_report.html"));
  RunResult second = runRunner(folder, withShortRun({"a.nii.gz", "--threshold", "3", "--no-report", "--out", "res"}));
  ASSERT_EQ(second.status, kExitSuccess) << second.err;
  // The order in which a folder lists its entries is not defined, hence the sorting. The
  // comparison is of the whole list, so a leftover fails the test as much as a missing result
  // does.
  std::vector<std::string> names = entriesOf(folder / "res");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a_cluster_labels.nii.gz", "a_clusters.tsv", "a_corrected.nii.gz",
                                             "a_correction.svg", "a_correction_table.tsv", "a_run.json"}));
}

// Every name a run publishes is one a later run of the map knows to remove when its own set lacks
// it: desktop and engine methods, the plugin's files, the permutation null's group map and p map.
TEST(BadInputs, EveryPublishedNameIsOneALaterRunCanRemove) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  writeSeries(folder / "res.nii", 8, 8);
  // The scaling adds 0.3 to the noise when it is read, so that the subjects have a common effect
  // and not a mean near 0. The slope has to be set too: in NIfTI a slope of 0 means that no
  // scaling applies, and the intercept would be ignored.
  writeSeries(folder / "subj.nii", 8, 8, [](nifti_1_header &h) { h.scl_inter = 0.3f, h.scl_slope = 1; });
  struct Row {
    std::vector<std::string> args;
    const char *stem;
  };
  const Row rows[] = {
      {withShortRun({"tmap.nii", "--threshold", "3", "--host-files", "--out", "r0"}), "tmap"},
      {{"tmap.nii", "--threshold", "3", "--residuals", "res.nii", "--permutations", "100", "--quiet", "--out", "r1"},
       "tmap"},
      {{"--subjects", "subj.nii", "--threshold", "3", "--permutations", "100", "--quiet", "--out", "r2"}, "subj"},
  };
  int k = 0;
  for (const Row &row : rows) {
    // Has to match the --out written out in the row: r0, r1, r2 in the order of the table. A new
    // row needs the next number.
    const std::string out = "r" + std::to_string(k++);
    SCOPED_TRACE(out);
    RunResult run = runRunner(folder, row.args);
    ASSERT_TRUE(run.status == kExitSuccess || run.status == kExitAlphaNotReached) << run.err;
    // Checked in one direction only: what a run published must be among the known names. The known
    // names may include some that this run had no reason to write.
    const std::vector<std::string> known = everyResultName(row.stem);
    for (const std::string &name : entriesOf(folder / out))
      EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
  }
}

TEST(BadInputs, ARunThatFailsStillPutsBackTheSetOfARunKilledWhilePublishing) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  fs::create_directories(folder / "res/.orvalis-run-Dead01");
  const std::string dead = folder / "res/.orvalis-run-Dead01";
  std::ofstream(folder / "res/tmap_clusters.tsv") << "earlier clusters";
  std::ofstream(folder / "res/tmap_run.json") << "earlier record";
  // The earlier results are saved as hard links inside the dead run's folder, which is the state
  // just before publishing. The link keeps the old content alive when the name in the results
  // folder is given to a new file.
  ASSERT_EQ(::link((folder / "res/tmap_clusters.tsv").c_str(), (dead + "/.previous-0").c_str()), 0);
  ASSERT_EQ(::link((folder / "res/tmap_run.json").c_str(), (dead + "/.previous-1").c_str()), 0);
  std::ofstream(dead + "/tmap_clusters.tsv") << "killed run's clusters";
  std::ofstream(dead + "/tmap_run.json") << "killed run's record";
  struct stat clusters, record;
  // Device and inode are taken before the rename below, which keeps them. By them the next run can
  // tell that the file now called tmap_clusters.tsv is the killed run's and has to be replaced by
  // the saved one.
  ASSERT_EQ(::stat((dead + "/tmap_clusters.tsv").c_str(), &clusters), 0);
  ASSERT_EQ(::stat((dead + "/tmap_run.json").c_str(), &record), 0);
  std::vector<JournalEntry> entries(2);
  // The fourth value is the number of the saved copy: entry 0 goes with .previous-0 and entry 1
  // with .previous-1. The two have to agree, or the contents would return under each other's
  // names.
  entries[0] = {'R', static_cast<unsigned long long>(clusters.st_dev), clusters.st_ino, 0, "tmap_clusters.tsv"};
  entries[1] = {'R', static_cast<unsigned long long>(record.st_dev), record.st_ino, 1, "tmap_run.json"};
  std::ofstream(dead + "/.publishing", std::ios::binary) << publishingJournalText(entries);
  // Killed after its first rename: the folder shows one file of each run.
  ASSERT_EQ(std::rename((dead + "/tmap_clusters.tsv").c_str(), (folder / "res/tmap_clusters.tsv").c_str()), 0);

  // A threshold of 7 lies above the peak of 6, so this run fails for a reason of its own. The
  // repair must therefore happen before the outcome is known and must not depend on success.
  RunResult run = runRunner(folder, withShortRun({"tmap.nii", "--threshold", "7", "--out", "res"}));
  EXPECT_EQ(run.status, kExitRun) << run.err;
  EXPECT_EQ(readFile(folder / "res/tmap_clusters.tsv"), "earlier clusters");
  EXPECT_EQ(readFile(folder / "res/tmap_run.json"), "earlier record");
  EXPECT_NE(run.err.find("it ended while publishing; the earlier results were put back"), std::string::npos) << run.err;
  std::vector<std::string> names = entriesOf(folder / "res");
  std::sort(names.begin(), names.end());
  // Only the two results remain: the dead run's folder is gone, and so is the failed run's own.
  EXPECT_EQ(names, (std::vector<std::string>{"tmap_clusters.tsv", "tmap_run.json"}));
}

TEST(BadInputs, ALogThatCannotBeWrittenFailsTheRun) {
  Folder folder;
  writeMap(folder / "tmap.nii");
  putEarlierResults(folder, "res");
  // The log is on a device without space, so opening it works and writing fails. The results
  // themselves could be published; the run still has to fail, and the earlier set has to stay
  // whole.
  RunResult run = runRunner(folder, withShortRun({"tmap.nii", "--threshold", "3", "--host-files", "--verbose", "--log",
                                                  "/dev/full", "--out", "res"}));
  EXPECT_EQ(run.status, kExitOutput) << run.err;
  EXPECT_NE(run.err.find("--log '/dev/full': cannot be written"), std::string::npos) << run.err;
  EXPECT_EQ(errorLines(run.err), 1) << run.err;
  expectEarlierResults(folder, "res");
}

TEST(BadInputs, AMapNameNearTheLimitPublishesAgainAndAgain) {
  Folder folder;
  const std::string map = std::string(230, 'n') + ".nii";  // its longest result: 249 bytes
  writeMap(folder / map);
  // The later rounds find results under these same long names and have to set them aside. A scheme
  // that lengthened a result's name for that purpose could pass the first round and fail the
  // second.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    RunResult run = runRunner(folder, withShortRun({map, "--threshold", "3", "--out", "res"}));
    ASSERT_EQ(run.status, kExitSuccess) << run.err;
  }
  // The six files of a plain run and its report. More entries would be leftovers of an earlier
  // round.
  EXPECT_EQ(entriesOf(folder / "res").size(), 7u);
}

// ---------------------------------------------------------------------------------------------
// Batches: a crash fails its map and the batch goes on; a signal to the batch reaches the running
// map's process, which the batch waits for.

// The pid of the first child of `parent`, or 0 while it has none.
pid_t childOf(pid_t parent) {
  // Linux lists the children of a thread here as numbers separated by spaces. While there are
  // none, or when the parent is gone, reading a number fails and the function returns 0, which the
  // callers take as "look again".
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  long child = 0;
  return in >> child ? static_cast<pid_t>(child) : 0;
}

// A map whose run takes a few seconds: the largest host frame's worth of voxels and many fields.
void writeSlowMap(const std::string &path) {
  // Only the extent changes, so the voxels are still 2 mm wide. 64 cubed voxels are 64 times as
  // many as in the small map; with 3000 iterations on one thread the run lasts long enough to be
  // caught in the middle.
  nifti_1_header h = mapHeader();
  h.dim[1] = h.dim[2] = h.dim[3] = 64;
  std::vector<float> values(64 * 64 * 64, 0.0f);
  for (int z = 20; z < 26; z++)
    for (int y = 20; y < 26; y++)
      for (int x = 20; x < 26; x++) values[static_cast<std::size_t>(x + 64 * (y + 64 * z))] = 5.0f;
  writeFile(path, h, floatBytes(values));
}

struct Batch {
  pid_t pid = 0;
};

// Starts orvalis-run in `folder` in the background; its standard output and error go to
// batch.out and batch.err there.
void startBatch(const Folder &folder, const std::vector<std::string> &args, Batch &batch) {
  // `exec` replaces the shell by the runner, so the pid from fork is the runner's own. Without it
  // a signal would go to the shell, and childOf would find the runner instead of the run of a map.
  std::string command = "cd " + shellQuoted(folder.path()) + " && exec " + shellQuoted(ORVALIS_RUN_PATH);
  for (const std::string &a : args) command += " " + shellQuoted(a);
  command += " >batch.out 2>batch.err";
  batch.pid = ::fork();
  ASSERT_GE(batch.pid, 0);
  if (batch.pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
}

TEST(BadInputs, ABatchGoesOnPastAMapWhoseRunCrashes) {
  Folder folder;
  writeSlowMap(folder / "slow.nii");
  writeMap(folder / "b.nii");
  writeMap(folder / "c.nii");
  Batch batch;
  startBatch(folder,
             {"slow.nii", "b.nii", "c.nii", "--threshold", "3", "--fwhm", "1.5", "--iterations", "3000", "--quiet",
              "--threads", "1", "--out", "res"},
             batch);
  pid_t child = 0;
  // Looks for the child every 10 ms, for about 4 seconds at most. The batch may need a moment
  // before it starts the first map.
  for (int k = 0; k < 400 && child == 0; k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child = childOf(batch.pid);
  }
  ASSERT_NE(child, 0) << "the first map's run did not start";
  ::kill(child, SIGKILL);  // as the kernel's out-of-memory killer ends a process
  int raw = 0;
  ASSERT_EQ(::waitpid(batch.pid, &raw, 0), batch.pid);
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  // 137, the shell's convention for a process ended by signal 9. The batch itself exits normally,
  // as the check before shows, and passes on how its map failed.
  EXPECT_EQ(WEXITSTATUS(raw), 128 + SIGKILL);
  const std::string err = readFile(folder / "batch.err"), out = readFile(folder / "batch.out");
  EXPECT_NE(err.find("the run of 'slow.nii' ended by signal 9"), std::string::npos) << err;
  EXPECT_NE(out.find("3 maps, 2 done, 1 without results"), std::string::npos) << out;
  // The two maps after the crash have their records and the killed one has none: the batch neither
  // stopped at the failure nor published something half done.
  EXPECT_TRUE(fs::exists(folder / "res/b_run.json"));
  EXPECT_TRUE(fs::exists(folder / "res/c_run.json"));
  EXPECT_FALSE(fs::exists(folder / "res/slow_run.json"));
}

TEST(BadInputs, ASignalToABatchReachesTheRunningMapWhichItWaitsFor) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signalNumber));
    Folder folder;
    writeSlowMap(folder / "slow.nii");
    writeMap(folder / "b.nii");
    Batch batch;
    startBatch(folder,
               {"slow.nii", "b.nii", "--threshold", "3", "--fwhm", "1.5", "--iterations", "3000", "--quiet",
                "--threads", "1", "--out", "res"},
               batch);
    pid_t child = 0;
    for (int k = 0; k < 400 && child == 0; k++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      child = childOf(batch.pid);
    }
    ASSERT_NE(child, 0) << "the first map's run did not start";
    // Seeing the child is not enough, since it may still be starting. The pause makes it likely
    // that the signal arrives while the map is being computed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the map's run
    ::kill(batch.pid, signalNumber);
    int raw = 0;
    ASSERT_EQ(::waitpid(batch.pid, &raw, 0), batch.pid);
    // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
    // but has not been waited for still exists, so ESRCH proves that the child was also collected.
    // It is asked right after the batch ended, because the pid may be used again later.
    const bool childGone = ::kill(child, 0) != 0 && errno == ESRCH;
    // Ends a child that outlived its batch, so that it does not go on computing and writing into a
    // scratch folder that is about to be removed.
    if (!childGone) ::kill(child, SIGKILL);
    EXPECT_TRUE(childGone) << "the map's run outlived the batch";
    // The batch has to end by the same signal and not by an exit code, so that a calling script
    // sees an interruption.
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == signalNumber) << raw;
    EXPECT_EQ(readFile(folder / "batch.out").find("map 2 of 2"), std::string::npos);
    // Leaves time for a late write by anything that survived, which the next check would otherwise
    // miss.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(!fs::exists(folder / "res") || fs::is_empty(folder / "res"))
        << "nothing of the stopped run is published, and no working folder is left";
  }
}

// ---------------------------------------------------------------------------------------------
// The built runner loads no library from the folder it is run in: no element of its RUNPATH (or
// RPATH) is empty or relative to the current folder.

std::vector<std::string> runPathsOf(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> found;
  Elf64_Ehdr header;
  if (file.size() < sizeof header) return found;
  std::memcpy(&header, file.data(), sizeof header);
  // Uses the program headers, as the loader does, and not the section headers, which a stripped
  // file may lack. The structs are those of 64-bit ELF in this machine's byte order.
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  for (std::size_t k = 0; k < segments.size(); k++)
    std::memcpy(&segments[k], file.data() + header.e_phoff + k * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr));
  // The dynamic section gives the string table as an address in memory, while the file was read as
  // plain bytes. The loaded segment that contains the address gives the offset: address - p_vaddr
  // + p_offset. An address in no segment gives 0.
  auto offsetOf = [&segments](std::uint64_t address) -> std::uint64_t {
    for (const Elf64_Phdr &s : segments)
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
        return address - s.p_vaddr + s.p_offset;
    return 0;
  };
  for (const Elf64_Phdr &s : segments) {
    if (s.p_type != PT_DYNAMIC) continue;
    std::uint64_t strtab = 0;
    // Collects the offsets of the names first, because the entry for the string table may come
    // after the run path's. They are turned into text only after the loop.
    std::vector<std::uint64_t> names;
    for (std::uint64_t at = s.p_offset; at + sizeof(Elf64_Dyn) <= s.p_offset + s.p_filesz; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, file.data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_STRTAB) strtab = offsetOf(entry.d_un.d_ptr);
      if (entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) names.push_back(entry.d_un.d_val);
    }
    for (std::uint64_t name : names) found.push_back(std::string(file.data() + strtab + name));
  }
  return found;
}

TEST(BadInputs, TheRunnerLoadsNoLibraryFromTheCurrentFolder) {
  const std::vector<std::string> paths = runPathsOf(ORVALIS_RUN_PATH);
  // An empty list would let the loop below pass without checking anything, so a run path has to be
  // present.
  ASSERT_FALSE(paths.empty()) << "the runner finds the stand-in host through its RUNPATH";
  for (const std::string &path : paths) {
    std::vector<std::string> elements;
    // Splits at the colons and keeps the empty parts: "/a::/b" gives "/a", "" and "/b", and a
    // colon at the end gives a last empty one. The loader takes an empty element as the current
    // folder, so these are what the test looks for. $ORIGIN is allowed, as it stands for the
    // folder of the program itself.
    std::size_t from = 0;
    for (std::size_t colon; (colon = path.find(':', from)) != std::string::npos; from = colon + 1)
      elements.push_back(path.substr(from, colon - from));
    elements.push_back(path.substr(from));
    for (const std::string &e : elements)
      EXPECT_TRUE(!e.empty() && (e[0] == '/' || e.rfind("$ORIGIN", 0) == 0))
          << "'" << e << "' in the RUNPATH '" << path << "' is searched relative to the current folder";
  }
}

}  // namespace
