// The permutation null beyond one machine: blocks of it run as a job array would (through GNU
// parallel) and merged give a single run's outputs byte for byte; parts that do not belong
// together are refused; and a run within a memory bound below the subjects' data gives the
// unbounded run's outputs while its peak memory stays within the bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "PermutationBlocks.h"
#include "runner_test_support.h"

namespace runner {
namespace {

using runnertest::entriesOf;
using runnertest::readFile;
using runnertest::RunResult;
using runnertest::runRunner;
using runnertest::shellQuoted;
using runnertest::TempFolder;

// A float NIfTI-1 file of `volumes` volumes (2 mm voxels) with the values given, volume after
// volume; intent t of `df` degrees of freedom when df > 0.
void writeVolumes(const std::string &path, const int dims[3], int volumes, const std::vector<float> &values,
                  float df = 0) {
  // The 348 header bytes and the 4 that follow them, all zero to start with: fields not set below
  // stay zero, and the zero extension flag says that no header extensions follow.
  unsigned char header[352] = {};
  // Fields go in by byte offset through memcpy, in the machine's own byte order and without
  // unaligned writes through a cast pointer.
  auto put16 = [&](int at, std::int16_t v) { std::memcpy(header + at, &v, 2); };
  auto putF = [&](int at, float v) { std::memcpy(header + at, &v, 4); };
  // A NIfTI-1 header starts with its own size; readers also tell the file's byte order from it.
  const std::int32_t size = 348;
  std::memcpy(header, &size, 4);
  put16(40, volumes > 1 ? 4 : 3);
  // The seven extents after the dimension count, unused ones set to 1. A 16 x 14 x 12 grid of 10
  // volumes gives 16, 14, 12, 10, 1, 1, 1.
  for (int d = 0; d < 7; d++) put16(42 + 2 * d, static_cast<std::int16_t>(d < 3 ? dims[d] : d == 3 ? volumes : 1));
  if (df > 0) {
    putF(56, df);
    put16(68, 3);
  }
  // Data type 16 is 32-bit float; the bits per voxel in the next field must agree with it.
  put16(70, 16);
  put16(72, 32);
  // Entry 0 of the voxel sizes is the handedness factor of the quaternion transform, not a size,
  // hence 1; the next three are the 2 mm sides.
  for (int a = 0; a < 4; a++) putF(76 + 4 * a, a == 0 ? 1.0f : 2.0f);
  // The voxels start right after the 348 + 4 bytes. The value must equal the size of the header
  // array written below.
  putF(108, 352.0f);
  header[123] = 2;
  // A nonzero sform code makes the affine rows below count; the qform code stays 0.
  put16(254, 1);
  // The diagonal of the affine. Its rows are 16 bytes each from 280, so one row down and one
  // column right is 20 bytes on: 280, 300 and 320. The translations stay zero.
  for (int r = 0; r < 3; r++) putF(280 + 20 * r, 2.0f);
  const char magic[4] = {'n', '+', '1', '\0'};
  std::memcpy(header + 344, magic, sizeof magic);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(header), sizeof header);
  // No values at all is allowed: the file is then just a header, which writeSubjects relies on.
  out.write(reinterpret_cast<const char *>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

// Subjects' maps: lumpy noise inside a box of the grid (0 outside), with an effect in one corner,
// written a volume at a time (a cohort need not fit in this process).
void writeSubjects(const std::string &path, const int dims[3], int volumes, unsigned seed) {
  // The header announces all the volumes though none is written yet; the appending stream below
  // must add exactly that many.
  writeVolumes(path, dims, volumes, {});
  std::ofstream out(path, std::ios::binary | std::ios::app);
  // The seed fixes the whole file, so a test can write the same maps again, or, with another seed,
  // maps of the same shape and other values.
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  const int nx = dims[0], ny = dims[1], nz = dims[2];
  // One volume's buffer serves every subject: at 40 x 40 x 40 voxels it takes 256 KB, where 400
  // subjects together take 102 MB.
  std::vector<float> volume(static_cast<std::size_t>(nx) * ny * nz);
  for (int s = 0; s < volumes; s++) {
    for (int z = 0; z < nz; z++)
      for (int y = 0; y < ny; y++) {
        // Each value keeps 0.6 of its neighbour's along x, which makes the noise smooth in that
        // direction and gives clusters to find. The chain restarts on every row, so nothing
        // carries over between rows or subjects.
        float lump = 0;
        for (int x = 0; x < nx; x++) {
          lump = 0.6f * lump + normal(generator);
          // The outermost layer of voxels is exactly 0 in every subject, giving the maps a
          // background without variance.
          const bool inside = x > 0 && y > 0 && z > 0 && x < nx - 1 && y < ny - 1 && z < nz - 1;
          // The effect's corner overlaps the zero border, which wins. On an 18 x 16 x 14 grid the
          // limits are x < 6, y < 5 and z < 4, so the effect covers x 1 to 5, y 1 to 4 and z 1 to
          // 3: 60 voxels.
          const bool effect = x < nx / 3 && y < ny / 3 && z < nz / 3;
          volume[static_cast<std::size_t>(x + nx * (y + ny * z))] = inside ? lump + (effect ? 0.9f : 0.0f) : 0.0f;
        }
      }
    out.write(reinterpret_cast<const char *>(volume.data()), static_cast<std::streamsize>(volume.size() * 4));
  }
}

// Runs a shell command in `folder`; its status (-1 when it did not exit).
int shell(const std::string &folder, const std::string &command, std::string *output = nullptr) {
  // Output is caught in a file of the same folder and removed before returning, so that it does
  // not turn up when a test lists the folder.
  const std::string out = folder + "/.shell-output";
  // The parentheses make the redirection cover a whole list of commands, not just its last one,
  // and keep its exports and set -e in a subshell.
  const int raw =
      std::system(("cd " + shellQuoted(folder) + " && (" + command + ") >" + shellQuoted(out) + " 2>&1").c_str());
  if (output != nullptr) *output = readFile(out);
  std::remove(out.c_str());
  // std::system returns a wait status, not an exit code, so it has to be unpacked; a shell ended
  // by a signal gives -1 and so fails a comparison with 0.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The name goes to the shell unquoted, so it must be a plain word.
bool haveCommand(const std::string &name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The results page without the one line that says when it was made.
std::string pageWithoutTime(const std::string &page) {
  // A page without the row comes back whole. The comparison would then still hold for two such
  // pages, which is why expectSameResults checks for the row separately.
  const std::size_t at = page.find("<tr><th>finished</th>");
  if (at == std::string::npos) return page;
  const std::size_t end = page.find("</tr>", at);
  return page.substr(0, at) + page.substr(end);
}

// Every result of `a` equals that of `b`, byte for byte (the page apart from its time).
void expectSameResults(const std::string &a, const std::string &b) {
  // Sorting makes the comparison independent of the order of listing. Comparing the names first
  // catches a file that just one of the runs wrote.
  std::vector<std::string> names = entriesOf(a), other = entriesOf(b);
  std::sort(names.begin(), names.end());
  std::sort(other.begin(), other.end());
  ASSERT_EQ(names, other);
  // Without a lower limit two empty folders would count as equal results.
  ASSERT_GE(names.size(), 8u);
  for (const std::string &name : names) {
    const std::string x = readFile(a + "/" + name), y = readFile(b + "/" + name);
    if (name.find("_report.html") != std::string::npos) {
      EXPECT_NE(x.find("<tr><th>finished</th>"), std::string::npos) << "the page says when it was made";
      EXPECT_TRUE(pageWithoutTime(x) == pageWithoutTime(y)) << name << " differs beyond its time";
    } else {
      // Comparing inside EXPECT_TRUE keeps a failure short: EXPECT_EQ would print both files,
      // images included, into the log.
      EXPECT_TRUE(x == y) << name << " differs";
    }
  }
}

// Shared by the single run and its blocks, since parts merge to the same result just when data,
// threshold, permutations and seed agree. The 240 permutations include row 0, leaving 239 for the
// blocks.
const std::vector<std::string> kAnalysis = {"--subjects", "copes.nii", "--p", "0.01",  "--permutations",
                                            "240",        "--seed",    "17",  "--tfce"};

// The first list is taken by value, so shared lists such as kAnalysis stay as they are and calls
// can be nested.
std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string> &more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// Walks the blocks in order and requires each to start where the one before ended, which rules out
// both gaps and overlaps.
TEST(PermutationBlocks, SplitCoversEveryFlipOnceForAnyCount) {
  // 11 is the tightest case for 10 blocks: without row 0 there are 10 rows, one for each.
  for (const long permutations : {11L, 240L, 5000L, 1L << 20}) {
    for (const int blocks : {1, 2, 3, 4, 7, 10}) {
      // The blocks start at row 1, because row 0 is left to the merge. For 11 permutations in 3
      // blocks they must cover rows 1 to 10 with sizes 4, 3 and 3 in some order.
      std::uint64_t next = 1;
      long smallest = permutations, largest = 0;
      for (int index = 1; index <= blocks; index++) {
        // Starting from 0 shows up a call that sets nothing, since the expected first row is at
        // least 1.
        std::uint64_t first = 0;
        long rows = 0;
        blockRows(permutations, index, blocks, first, rows);
        EXPECT_EQ(first, next) << permutations << " in " << blocks << ", block " << index;
        next = first + static_cast<std::uint64_t>(rows);
        smallest = std::min(smallest, rows);
        largest = std::max(largest, rows);
      }
      EXPECT_EQ(next, static_cast<std::uint64_t>(permutations)) << "row 0 is the merge's, the rest in the blocks";
      EXPECT_LE(largest - smallest, 1);
    }
  }
  // The index is padded to the width of the count, so names sort in block order: 3 of 12 is 03,
  // while 1 of 4 stays a single digit.
  EXPECT_EQ(partialNullName("copes", 3, 12), "copes_null_block_03_of_12.json");
  // Words that cannot change the results, and the block itself, drop out, whether the value is
  // joined by an equals sign or follows as its own word. What remains is what the blocks of one
  // analysis have in common.
  EXPECT_EQ(analysisWords({"--subjects", "a.nii", "--out", "x", "--threads=3", "--quiet", "--memory", "2G",
                           "--permutation-block", "2/4", "--seed", "4"}),
            (std::vector<std::string>{"--subjects", "a.nii", "--seed", "4"}));
}

// The shell recipes of the cluster-computing guide: the bash blocks of its section `heading`.
std::vector<std::string> recipesOf(const std::string &heading) {
  const std::string guide = readFile(ORVALIS_CLUSTER_GUIDE);
  std::vector<std::string> blocks;
  // The newline in the pattern ties the match to the start of a line. The heading matches as a
  // prefix, so a longer title that begins with it is found too.
  std::size_t at = guide.find("\n## " + heading);
  // The search for the next heading starts past this one's marker, or it would find the same
  // heading again. In the last section the end is npos and the loop runs to the end of the guide.
  const std::size_t end = at == std::string::npos ? at : guide.find("\n## ", at + 4);
  // An unknown heading skips the loop and gives an empty list, which the callers' check of the
  // recipe count turns into a failure.
  while (at != std::string::npos && (at = guide.find("```bash\n", at)) != std::string::npos && at < end) {
    // 8 is the length of the opening fence with its newline; the 4 added below is that of the
    // closing one, so the next search starts behind this block.
    const std::size_t close = guide.find("```\n", at + 8);
    blocks.push_back(guide.substr(at + 8, close - at - 8));
    at = close + 4;
  }
  return blocks;
}

// A recipe made small for a test: its sizes replaced, every other word as written.
std::string scaledDown(std::string recipe, const std::vector<std::pair<std::string, std::string>> &sizes) {
  // Each replacement changes the first occurrence alone, and in the order given, so a later pair
  // sees the text the earlier ones left.
  for (const auto &[from, to] : sizes) {
    const std::size_t at = recipe.find(from);
    // A size that is not found fails the test, so a reworded guide is noticed even though the
    // recipe then runs at its full size.
    EXPECT_NE(at, std::string::npos) << "the recipe no longer says " << from;
    if (at != std::string::npos) recipe.replace(at, from.size(), to);
  }
  return recipe;
}

// A folder of the recipes' inputs and an orvalis-run on the PATH, as a user has them.
void prepareRecipeFolder(const TempFolder &folder) {
  const int dims[3] = {16, 14, 12};
  writeSubjects(folder / "copes.nii", dims, 10, 3);
  std::vector<float> inside(static_cast<std::size_t>(dims[0]) * dims[1] * dims[2], 0.0f);
  // The mask spans x 1 to 14, y 1 to 12 and z 2 to 9. In z it is one slice tighter at each end
  // than the nonzero data, so using it is not the same as leaving out the zero background.
  for (int z = 2; z < dims[2] - 2; z++)
    for (int y = 1; y < dims[1] - 1; y++)
      for (int x = 1; x < dims[0] - 1; x++) inside[static_cast<std::size_t>(x + dims[0] * (y + dims[1] * z))] = 1;
  writeVolumes(folder / "mask.nii", dims, 1, inside);
  // gzip replaces both files by their .nii.gz forms, the names the recipes use; -n leaves name and
  // time out of them. A failure here returns from this helper alone, not from the calling test.
  ASSERT_EQ(shell(folder.path(), "gzip -n copes.nii mask.nii && mkdir bin && ln -s " + shellQuoted(ORVALIS_RUN_PATH) +
                                     " bin/orvalis-run"),
            0);
}

// The guide's GNU parallel recipe, four blocks at once, then merged: a single run's outputs.
TEST(PermutationBlocks, FourBlocksThroughGnuParallelMergeToTheSingleRun) {
  if (!haveCommand("parallel")) GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
  const std::vector<std::string> recipes = recipesOf("GNU parallel");
  ASSERT_EQ(recipes.size(), 1u);
  TempFolder folder;
  prepareRecipeFolder(folder);
  // The 239 rows after row 0 fall into four blocks of 59 or 60.
  const std::string recipe = scaledDown(
      recipes[0], {{"N=8", "N=4"}, {"--permutations 10000", "--permutations 240"}, {"--threads 2", "--threads 1"}});
  std::string output;
  // The link in bin comes first on the PATH, so the recipe's plain orvalis-run is the program
  // under test; set -e stops at the first command that fails.
  ASSERT_EQ(shell(folder.path(), "export PATH=\"$PWD/bin:$PATH\"; set -e; " + recipe, &output), 0) << output;
  std::vector<std::string> parts = entriesOf(folder / "parts/copes");
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts, (std::vector<std::string>{"copes_null_block_1_of_4.json", "copes_null_block_2_of_4.json",
                                             "copes_null_block_3_of_4.json", "copes_null_block_4_of_4.json"}))
      << "each block writes its partial null and nothing else";
  // These options have to follow the recipe's own threshold and seed and the scaled permutation
  // count; a change in the guide must be repeated here.
  RunResult single = runRunner(folder, {"--subjects", "copes.nii.gz", "--p", "0.001", "--permutations", "240", "--seed",
                                        "2027", "--quiet", "--out", "single"});
  ASSERT_EQ(single.status, 0) << single.err;
  expectSameResults(folder / "single", folder / "results/copes");
  // A partial null is small: a few numbers a permutation.
  EXPECT_LT(readFile(folder / "parts/copes/copes_null_block_1_of_4.json").size(), 60u * 240 / 4 + 4000);
}

// With TFCE the parts carry each row's largest enhancement too; the merge runs from another
// folder, the parts named in any order.
TEST(PermutationBlocks, TfceBlocksMergedFromAnotherFolderInAnyOrder) {
  TempFolder folder;
  const int dims[3] = {18, 16, 14};
  writeSubjects(folder / "copes.nii", dims, 11, 3);
  // The single run uses two threads and the blocks name no thread count, so the comparison also
  // requires results that do not depend on it.
  RunResult single = runRunner(folder, with(kAnalysis, {"--threads", "2", "--quiet", "--out", "single"}));
  ASSERT_EQ(single.status, 0) << single.err;
  for (const char *block : {"1/3", "2/3", "3/3"}) {
    RunResult r = runRunner(folder, with(kAnalysis, {"--quiet", "--out", "parts", "--permutation-block", block}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_NE(readFile(folder / "parts/copes_null_block_2_of_3.json").find("\"positive_tfce\": ["), std::string::npos);
  ASSERT_EQ(shell(folder.path(), "mkdir elsewhere"), 0);
  // No analysis options are given: the merge takes them from the parts. The parts were made with
  // the relative path copes.nii, which does not exist in this folder, so the merge must still find
  // the maps from elsewhere.
  RunResult merged = runnertest::runRunnerIn(
      folder / "elsewhere",
      {"--merge", "../parts/copes_null_block_3_of_3.json", "../parts/copes_null_block_1_of_3.json",
       "../parts/copes_null_block_2_of_3.json", "--out", "../merged", "--threads", "2", "--quiet"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  expectSameResults(folder / "single", folder / "merged");
}

// A single-node Slurm on this machine for one test: munge and Slurm's two daemons in a scratch
// folder, on ports of their own, listening on localhost alone; stopped (by their own process ids)
// when the test ends.
class LocalSlurm {
 public:
  // Starts nothing; start() does that, and the destructor also cleans up after a start that failed
  // halfway.
  explicit LocalSlurm(const TempFolder &folder) : folder_(folder) {}
  ~LocalSlurm() {
    if (!folder_.path().empty())
      shell(folder_.path(), "export SLURM_CONF=$PWD/slurm/slurm.conf; scancel --user=$(id -un) 2>/dev/null; true");
    // The reverse of the starting order: munged goes last because the Slurm daemons authenticate
    // through it.
    for (const char *pid : {"slurm/slurmd.pid", "slurm/slurmctld.pid", "slurm/munged.pid"}) {
      std::ifstream in(folder_ / pid);
      long id = 0;
      // A daemon that did not start has no process id to read. Ids of 1 and below are refused
      // because kill treats 0 and negative numbers as groups of processes, and 1 is init.
      if (!(in >> id) || id <= 1) continue;
      // Each ends before the next goes and before its folder is removed; one that hangs is killed.
      ::kill(static_cast<pid_t>(id), SIGTERM);
      // Up to 10 s for each daemon, in steps of 0.1 s.
      for (int wait = 0; wait < 100 && alive(id); wait++) ::usleep(100000);
      if (alive(id)) ::kill(static_cast<pid_t>(id), SIGKILL);
    }
  }

  // Empty when it runs; else what was missing or what failed.
  std::string start() {
    for (const char *command : {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scancel"})
      if (!haveCommand(command))
        return std::string("'") + command + "' is not installed (Debian packages slurm-wlm and munge)";
    if (::geteuid() != 0) return "slurmd starts jobs for other users only as root; this test runs as another user";
    const std::string dir = folder_ / "slurm";
    // Both calls let the kernel choose and release the port again, so the same number can come
    // back twice; the check below covers that.
    const int ports[2] = {freePort(), freePort()};
    if (ports[0] <= 0 || ports[1] <= 0 || ports[0] == ports[1]) return "no free port on localhost for Slurm";
    // The key is fresh random data for this test. munged puts itself in the background, so the
    // command returns while it runs, and the chain stops at the first step that fails.
    const std::string setup =
        "mkdir -p slurm/state slurm/spool && chmod 755 . slurm && head -c 1024 /dev/urandom > slurm/munge.key && "
        "chmod 600 slurm/munge.key && munged --force --socket=$PWD/slurm/munge.sock --pid-file=$PWD/slurm/munged.pid "
        "--log-file=$PWD/slurm/munged.log --seed-file=$PWD/slurm/munge.seed --key-file=$PWD/slurm/munge.key";
    std::string output;
    if (shell(folder_.path(), setup, &output) != 0) return "munged did not start: " + output;
    // Pages are divided by 1024 before the multiplication to keep the product small: 4194304 pages
    // of 4096 bytes give 4096 * 4096 / 1024 = 16384 MB. Slurm takes a node out of use when it has
    // less memory than its configuration claims.
    const long memoryMb = ::sysconf(_SC_PHYS_PAGES) / 1024 * ::sysconf(_SC_PAGESIZE) / 1024;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemons read it. Cores and memory are both counted as resources, so jobs here
    // must fit in 2 CPUs and the machine's memory.
    std::ofstream(dir + "/slurm.conf")
        << "ClusterName=orvalistest\nSlurmctldHost=localhost(127.0.0.1)\nSlurmUser=root\nSlurmdUser=root\n"
        << "AuthType=auth/munge\nAuthInfo=socket=" << dir << "/munge.sock\nCredType=cred/munge\n"
        << "StateSaveLocation=" << dir << "/state\nSlurmdSpoolDir=" << dir << "/spool\n"
        << "SlurmctldPidFile=" << dir << "/slurmctld.pid\nSlurmdPidFile=" << dir << "/slurmd.pid\n"
        << "SlurmctldPort=" << ports[0] << "\nSlurmdPort=" << ports[1] << "\n"
        << "SlurmctldLogFile=" << dir << "/slurmctld.log\nSlurmdLogFile=" << dir << "/slurmd.log\n"
        << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nJobAcctGatherType=jobacct_gather/none\n"
        << "AccountingStorageType=accounting_storage/none\nSelectType=select/cons_tres\n"
        << "SelectTypeParameters=CR_Core_Memory\nSchedulerType=sched/builtin\nMpiDefault=none\nReturnToService=2\n"
        << "NodeName=orvalisnode NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=2 RealMemory=" << memoryMb
        << "\nPartitionName=test Nodes=orvalisnode Default=YES MaxTime=INFINITE State=UP\n";
    // The name after -N must be the NodeName written above, since that is how slurmd finds its own
    // entry.
    if (shell(folder_.path(),
              "export SLURM_CONF=$PWD/slurm/slurm.conf; slurmctld -f $SLURM_CONF && slurmd -f "
              "$SLURM_CONF -N orvalisnode",
              &output) != 0)
      return "Slurm's daemons did not start: " + output + tail("slurmctld.log") + tail("slurmd.log");
    // 60 tries a quarter of a second apart make the 15 s of the message. grep -x wants the whole
    // line to be idle, which rejects idle*, the state of a node that does not respond yet.
    for (int wait = 0; wait < 60; wait++) {
      if (shell(folder_.path(), "SLURM_CONF=$PWD/slurm/slurm.conf sinfo -h -o %t | grep -qx idle") == 0) return "";
      ::usleep(250000);
    }
    return "Slurm's node did not become idle within 15 s: " + tail("slurmctld.log") + tail("slurmd.log");
  }

 private:
  // Whether a daemon still runs: an ended one may stay a zombie where nothing reaps it.
  static bool alive(long id) {
    // The process name stands in parentheses and may contain spaces or a closing parenthesis
    // itself, so the search runs from the end. In "812 (slurmd) S 1" the state letter is two
    // places after it. Text without a parenthesis counts as ended.
    const std::string stat = readFile("/proc/" + std::to_string(id) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  static int freePort() {
    // The zeroed address asks for port 0, for which the kernel picks a free one; getsockname then
    // tells which. Any failure leaves -1, and closing the socket frees the port for the daemon.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    if (s >= 0) ::close(s);
    return port;
  }
  std::string tail(const std::string &log) const {
    // The last 600 characters at most, to keep a skip message readable.
    const std::string text = readFile(folder_ / ("slurm/" + log));
    return "\n" + log + ": " + (text.size() > 600 ? text.substr(text.size() - 600) : text);
  }
  // A reference, so the folder must outlive this object: declare the folder first, and it is
  // destroyed last.
  const TempFolder &folder_;
};

// The guide's Slurm recipe as written (fewer blocks and permutations, smaller jobs): a job array
// of blocks and a merge that waits for them, on a single-node Slurm brought up here.
TEST(PermutationBlocks, SlurmArrayRecipeRunsAsWritten) {
  const std::vector<std::string> recipes = recipesOf("Slurm");
  ASSERT_EQ(recipes.size(), 3u) << "blocks.sh, merge.sh and submit.sh";
  TempFolder folder("orvalis-slurm");
  // Declared after the folder, so the daemons stop before their folder is removed.
  LocalSlurm slurm(folder);
  const std::string missing = slurm.start();
  if (!missing.empty()) GTEST_SKIP() << "no single-node Slurm here: " << missing;
  prepareRecipeFolder(folder);
  // --memory has to stay below what the job asks of Slurm, here 900M of 1G, and one CPU per task
  // fits the node's two.
  const std::vector<std::pair<std::string, std::string>> smaller = {
      {"--cpus-per-task=4", "--cpus-per-task=1"}, {"--mem=8G", "--mem=1G"}, {"--memory 7G", "--memory 900M"}};
  std::vector<std::pair<std::string, std::string>> blocks = smaller;
  // For the block script alone, since a merge takes the count from its parts. 90 permutations
  // leave 89 rows: 30, 30 and 29 in some order.
  blocks.push_back({"--permutations 10000", "--permutations 90"});
  std::ofstream(folder / "blocks.sh") << scaledDown(recipes[0], blocks);
  std::ofstream(folder / "merge.sh") << scaledDown(recipes[1], smaller);
  std::ofstream(folder / "submit.sh") << scaledDown(recipes[2], {{"N=20", "N=3"}});
  std::string output;
  // sbatch passes its environment on to the jobs by default, which is how they find orvalis-run
  // through this PATH.
  ASSERT_EQ(
      shell(folder.path(), "export SLURM_CONF=$PWD/slurm/slurm.conf PATH=\"$PWD/bin:$PATH\"; bash submit.sh", &output),
      0)
      << output;
  // Every job ends within a minute: the array, then the merge it let start.
  bool ended = false;
  // 240 waits of a quarter of a second are the 60 s of the message below.
  for (int wait = 0; wait < 240 && !ended; wait++) {
    ::usleep(250000);
    std::string queue;
    // Error output is caught as well, so a squeue that fails with a message leaves the text
    // nonempty and is not taken for an empty queue.
    shell(folder.path(), "SLURM_CONF=$PWD/slurm/slurm.conf squeue -h -o %i", &queue);
    ended = queue.empty();
  }
  if (!ended) {
    // Collects the state and reason of each job, the controller's log and the jobs' own output
    // while the daemons still run.
    std::string queue;
    shell(
        folder.path(),
        "export SLURM_CONF=$PWD/slurm/slurm.conf; squeue -o '%i %T %r'; tail -20 slurm/slurmctld.log; cat logs/* 2>&1",
        &queue);
    FAIL() << "jobs still queued after 60 s:\n" << queue;
  }
  std::string logs;
  shell(folder.path(), "cat logs/*", &logs);
  std::vector<std::string> parts = entriesOf(folder / "parts/copes");
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts, (std::vector<std::string>{"copes_null_block_1_of_3.json", "copes_null_block_2_of_3.json",
                                             "copes_null_block_3_of_3.json"}))
      << logs;
  RunResult single =
      runRunner(folder, {"--subjects", "copes.nii.gz", "--mask", "mask.nii.gz", "--p", "0.001", "--permutations", "90",
                         "--seed", "2027", "--threads", "1", "--quiet", "--out", "single"});
  ASSERT_EQ(single.status, 0) << single.err;
  expectSameResults(folder / "single", folder / "results/copes");
  // The comparison's messages do not carry the jobs' logs, so they are printed here when something
  // failed.
  if (HasFailure()) std::printf("%s\n", logs.c_str());
}

// Each test gets its own folder with five parts made anew: the complete split into 3, one part of
// a split into 2 and one with another seed, then three files that are not usable parts.
class RefusedParts : public ::testing::Test {
 protected:
  void SetUp() override {
    const int dims[3] = {12, 11, 10};
    writeSubjects(folder_ / "copes.nii", dims, 9, 5);
    for (const auto &[index, blocks, seed, out] : std::vector<std::tuple<int, int, const char *, const char *>>{
             {1, 3, "17", "p"}, {2, 3, "17", "p"}, {3, 3, "17", "p"}, {1, 2, "17", "two"}, {2, 3, "18", "seed18"}}) {
      RunResult r = runRunner(
          folder_, {"--subjects", "copes.nii", "--p", "0.01", "--permutations", "60", "--seed", seed, "--quiet",
                    "--out", out, "--permutation-block", std::to_string(index) + "/" + std::to_string(blocks)});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string part = readFile(folder_ / "p/copes_null_block_2_of_3.json");
    // One row's largest cluster changed by hand: the digest no longer matches.
    const std::size_t at = part.find("\"peak\": [") + 9;
    // 9 is the length of the text searched for, so the position is that of the first character of
    // the list. If the text is missing, npos + 9 wraps around to 8, and the same sum on the right
    // recognizes that.
    ASSERT_NE(at, std::string::npos + 9);
    // One digit for another keeps the JSON well formed, so it is the digest and not the parser
    // that must refuse the file. The choice between 8 and 9 makes sure that the character changes.
    part[at] = part[at] == '9' ? '8' : '9';
    std::ofstream(folder_ / "edited.json") << part;
    const std::string whole = readFile(folder_ / "p/copes_null_block_3_of_3.json");
    // Half the text ends inside the JSON, which tests the parser's refusal, while the next file is
    // well formed but has another format name.
    std::ofstream(folder_ / "cut.json") << whole.substr(0, whole.size() / 2);
    std::ofstream(folder_ / "other.json") << "{\"format\": \"something else\"}";
  }
  TempFolder folder_;
};

TEST_F(RefusedParts, MissingRepeatedForeignOrDamaged) {
  const std::string a = "p/copes_null_block_1_of_3.json", b = "p/copes_null_block_2_of_3.json",
                    c = "p/copes_null_block_3_of_3.json";
  // Status 2 stands for a wrong set of parts, with blocks missing or repeated; 3 is for a file
  // that cannot be read or used, or that does not fit the others.
  const struct {
    std::vector<std::string> parts;
    int status;
    const char *message;
  } rows[] = {
      {{a, c}, 2, "block 2 of 3 is missing"},
      {{a}, 2, "blocks 2, 3 of 3 are missing"},
      {{a, b, b, c}, 2, "block 2 of 3 is given twice"},
      {{a, "seed18/copes_null_block_2_of_3.json", c}, 3, "a part of another analysis"},
      {{a, "seed18/copes_null_block_2_of_3.json", c}, 3, "its seed is 18, the other's 17"},
      {{a, b, c, "two/copes_null_block_1_of_2.json"}, 3, "of a split into 3 blocks"},
      {{a, "edited.json", c}, 3, "damaged: its contents do not match its SHA-256 digest"},
      {{a, b, "cut.json"}, 3, "damaged: not a partial null's JSON"},
      {{a, b, "other.json"}, 3, "not a partial null of orvalis-run"},
      {{a, b, "absent.json"}, 3, "cannot be read"},
  };
  for (const auto &row : rows) {
    std::string words;
    for (const std::string &p : row.parts) words += p + " ";
    SCOPED_TRACE(words);
    std::vector<std::string> args = {"--merge"};
    args.insert(args.end(), row.parts.begin(), row.parts.end());
    args.insert(args.end(), {"--quiet", "--out", "merged"});
    RunResult r = runRunner(folder_, args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(folder_ / "merged").good()) << "a refused merge writes nothing";
  }
  // The subjects' maps changed since the blocks ran: their parts are not of these inputs.
  const int dims[3] = {12, 11, 10};
  // Grid and number of maps stay the same and just the values differ, so the merge must notice it
  // from the contents.
  writeSubjects(folder_ / "copes.nii", dims, 9, 6);
  RunResult changed = runRunner(folder_, {"--merge", a, b, c, "--quiet", "--out", "merged"});
  EXPECT_EQ(changed.status, 3) << changed.err;
  EXPECT_NE(changed.err.find("not of this analysis as its inputs now stand"), std::string::npos) << changed.err;
  EXPECT_NE(changed.err.find("--subjects"), std::string::npos) << changed.err;
}

TEST_F(RefusedParts, OptionsThatDoNotApply) {
  // All of these end with status 2. Ten permutations cannot make 10 blocks because row 0 is the
  // merge's, which leaves 9 rows. 100K falls below the smallest bound accepted, while 2M passes
  // that check and is refused as too little for the work.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } rows[] = {
      {{"--merge", "p/copes_null_block_1_of_3.json", "--seed", "4"}, "--seed does not apply"},
      {{"map.nii", "--merge", "p/copes_null_block_1_of_3.json"}, "a map does not apply"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--permutation-block", "0/4"}, "I runs from 1 to N"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--permutation-block", "5/4"}, "I runs from 1 to N"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--permutation-block", "2-4"}, "give I/N"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--permutations", "10", "--permutation-block", "1/10"},
       "cannot make 10 blocks"},
      {{"copes.nii", "--volume", "0", "--p", "0.01", "--permutation-block", "1/2"}, "splits the permutation null"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--memory", "12Q"}, "give a size such as 4G"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--memory", "100K"}, "below 1 MB"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--memory", "2M"}, "too little for the sign flips"},
  };
  for (const auto &row : rows) {
    std::string words;
    for (const std::string &a : row.args) words += a + " ";
    SCOPED_TRACE(words);
    RunResult r = runRunner(folder_, with(row.args, {"--quiet", "--out", "refused"}));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros when it builds with a sanitizer.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature. The question has an #if of its own because a preprocessor
// without __has_feature could not parse the call in the same condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The peak resident memory of one run of orvalis-run in `folder`, and its exit status.
long peakKilobytes(const std::string &folder, const std::vector<std::string> &args, int &status) {
  // A fork of its own, because wait4 then reports this one child's usage; the total for all
  // children would give the largest of every run so far.
  const pid_t child = ::fork();
  if (child == 0) {
    // _exit leaves without running the test process's exit handlers or flushing its copied buffers
    // a second time.
    if (::chdir(folder.c_str()) != 0) ::_exit(120);
    std::vector<std::string> words = {ORVALIS_RUN_PATH};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers refer to the strings in words, which must not grow or change once they are
    // taken; execv needs the null at the end.
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Just standard output is silenced; errors still reach the test's log.
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  int raw = 0;
  struct rusage usage {};
  ::wait4(child, &raw, 0, &usage);
  // The statuses 120 and 121 mean that the folder or the program could not be reached; -1 is a run
  // ended by a signal.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return usage.ru_maxrss;
}

// 400 subjects' maps of 40^3 voxels are 102 MB; within a bound of half that, the run streams them
// from a scratch file, stays within the bound, and writes what the run that holds them writes.
TEST(StreamedSubjects, WithinABoundBelowTheSubjectsDataTheSameResults) {
  TempFolder folder;
  const int dims[3] = {40, 40, 40}, subjects = 400;
  writeSubjects(folder / "cohort.nii", dims, subjects, 9);
  const double data = 4.0 * subjects * dims[0] * dims[1] * dims[2];
  const std::vector<std::string> analysis = {"--subjects", "cohort.nii", "--p",       "0.001", "--permutations", "100",
                                             "--seed",     "3",          "--threads", "2",     "--quiet"};
  // 4 * 400 * 64000 is 102400000 bytes; half of it is 48.8 MiB, cut down to 48. The option and the
  // check below use the same whole number.
  const long boundMiB = static_cast<long>(data / 2 / (1 << 20));
  const std::vector<std::string> bounded = with(analysis, {"--memory", std::to_string(boundMiB) + "M"});
  // The peak first, while this process is small (a child's peak counts the pages it starts with).
  int status = -1;
  const long peak = peakKilobytes(folder.path(), with(bounded, {"--out", "bounded"}), status);
  ASSERT_EQ(status, 0);
  if (kSanitized)
    std::printf("the peak is not held to the bound: a sanitizer's shadow memory is part of it\n");
  else
    EXPECT_LT(static_cast<double>(peak) * 1024, static_cast<double>(boundMiB) * (1 << 20))
        << "peak " << peak << " KB for a bound of " << boundMiB << " MiB";
  std::printf("peak resident memory %ld KB (%.0f%% of the bound), subjects' data %.0f MB\n", peak,
              100.0 * peak * 1024 / (static_cast<double>(boundMiB) * (1 << 20)), data / 1e6);
  // The measured run's output went to /dev/null, so a second one is needed to read that the maps
  // were streamed.
  RunResult again = runRunner(folder, with(bounded, {"--out", "again"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("the 400 maps streamed from a scratch file within --memory"), std::string::npos)
      << again.out;
  RunResult whole = runRunner(folder, with(analysis, {"--out", "whole", "--memory", "2G"}));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out.find("streamed"), std::string::npos) << "2 GiB holds them: " << whole.out;
  expectSameResults(folder / "whole", folder / "bounded");
}

// A group map and its one-sample model's residuals: streamed within a bound below the residuals'
// data, and in blocks, each gives the outputs of the run that holds them.
TEST(StreamedSubjects, ResidualsStreamedAndInBlocksGiveTheSameResults) {
  TempFolder folder;
  // 200 maps of 64000 floats are 51.2 MB, above the 40M (41.9 MB) given to the bounded runs below.
  const int dims[3] = {40, 40, 40}, n = 200;
  writeSubjects(folder / "maps.nii", dims, n, 11);
  const long voxels = static_cast<long>(dims[0]) * dims[1] * dims[2];
  std::vector<float> maps(static_cast<std::size_t>(n * voxels));
  {
    std::ifstream in(folder / "maps.nii", std::ios::binary);
    // Skips the header that writeVolumes put before the voxels.
    in.seekg(352);
    in.read(reinterpret_cast<char *>(maps.data()), static_cast<std::streamsize>(maps.size() * 4));
  }
  std::vector<float> t(static_cast<std::size_t>(voxels), 0.0f);
  // The one-sample t of each voxel: the mean over its standard error, with n - 1 = 199 degrees of
  // freedom. The residuals overwrite the maps in place, and the squares are summed from the
  // rounded floats, so the t map matches the residuals as stored.
  for (long v = 0; v < voxels; v++) {
    double sum = 0, squares = 0;
    for (int i = 0; i < n; i++) sum += maps[static_cast<std::size_t>(i * voxels + v)];
    const double mean = sum / n;
    for (int i = 0; i < n; i++) {
      float &e = maps[static_cast<std::size_t>(i * voxels + v)];
      e = static_cast<float>(e - mean);
      squares += static_cast<double>(e) * e;
    }
    // On the zero border all residuals are 0; t stays 0 there instead of becoming 0 / 0.
    if (squares > 0) t[static_cast<std::size_t>(v)] = static_cast<float>(mean / std::sqrt(squares / (n - 1) / n));
  }
  writeVolumes(folder / "group_t.nii", dims, 1, t, n - 1);
  writeVolumes(folder / "res4d.nii", dims, n, maps);
  // Assigning an empty vector gives back the 51 MB before the runs start; clear() would keep the
  // memory.
  maps = std::vector<float>();
  const std::vector<std::string> analysis = {"group_t.nii", "--residuals",    "res4d.nii", "--p",
                                             "0.01",        "--permutations", "100",       "--seed",
                                             "4",           "--threads",      "2",         "--quiet"};
  RunResult whole = runRunner(folder, with(analysis, {"--out", "whole", "--memory", "2G"}));
  ASSERT_EQ(whole.status, 0) << whole.err;
  RunResult bounded = runRunner(folder, with(analysis, {"--out", "bounded", "--memory", "40M"}));
  ASSERT_EQ(bounded.status, 0) << bounded.err;
  EXPECT_NE(bounded.out.find("the 200 maps streamed from a scratch file"), std::string::npos) << bounded.out;
  expectSameResults(folder / "whole", folder / "bounded");
  // The 99 rows after row 0 are split into 50 and 49, each block under the same bound, so
  // streaming and splitting are tested together.
  for (const char *block : {"1/2", "2/2"}) {
    RunResult r =
        runRunner(folder, with(analysis, {"--out", "parts", "--memory", "40M", "--permutation-block", block}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The parts take their names from the group map, not from the residuals. This merge has no
  // --memory and must still match the run that held all the data.
  RunResult merged =
      runRunner(folder, {"--merge", "parts/group_t_null_block_1_of_2.json", "parts/group_t_null_block_2_of_2.json",
                         "--out", "merged", "--threads", "2", "--quiet"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  expectSameResults(folder / "whole", folder / "merged");
}

}  // namespace
}  // namespace runner
