// The permutation null beyond one machine: blocks of it run as a job array would (through GNU
// parallel) and merged give a single run's outputs byte for byte; parts that do not belong
// together are refused; and a run within a memory bound below the subjects' data gives the
// unbounded run's outputs while its peak memory stays within the bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A float NIfTI-1 series of `volumes` subjects' maps (2 mm voxels): lumpy noise inside a box of
// the grid (0 outside), with an effect in one corner.
void writeSubjects(const std::string &path, const int dims[3], int volumes, unsigned seed) {
  unsigned char header[352] = {};
  auto put16 = [&](int at, std::int16_t v) { std::memcpy(header + at, &v, 2); };
  auto putF = [&](int at, float v) { std::memcpy(header + at, &v, 4); };
  const std::int32_t size = 348;
  std::memcpy(header, &size, 4);
  put16(40, 4);
  for (int d = 0; d < 7; d++) put16(42 + 2 * d, static_cast<std::int16_t>(d < 3 ? dims[d] : d == 3 ? volumes : 1));
  put16(70, 16);
  put16(72, 32);
  for (int a = 0; a < 4; a++) putF(76 + 4 * a, a == 0 ? 1.0f : 2.0f);
  putF(108, 352.0f);
  header[123] = 2;
  put16(254, 1);
  for (int r = 0; r < 3; r++) putF(280 + 20 * r, 2.0f);
  std::memcpy(header + 344, "n+1\0", 4);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(header), sizeof header);
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  const int nx = dims[0], ny = dims[1], nz = dims[2];
  std::vector<float> volume(static_cast<std::size_t>(nx) * ny * nz);
  for (int s = 0; s < volumes; s++) {
    for (int z = 0; z < nz; z++)
      for (int y = 0; y < ny; y++) {
        float lump = 0;
        for (int x = 0; x < nx; x++) {
          lump = 0.6f * lump + normal(generator);
          const bool inside = x > 0 && y > 0 && z > 0 && x < nx - 1 && y < ny - 1 && z < nz - 1;
          const bool effect = x < nx / 3 && y < ny / 3 && z < nz / 3;
          volume[static_cast<std::size_t>(x + nx * (y + ny * z))] = inside ? lump + (effect ? 0.9f : 0.0f) : 0.0f;
        }
      }
    out.write(reinterpret_cast<const char *>(volume.data()), static_cast<std::streamsize>(volume.size() * 4));
  }
}

// Runs a shell command in `folder`; its status (-1 when it did not exit).
int shell(const std::string &folder, const std::string &command, std::string *output = nullptr) {
  const std::string out = folder + "/.shell-output";
  const int raw =
      std::system(("cd " + shellQuoted(folder) + " && (" + command + ") >" + shellQuoted(out) + " 2>&1").c_str());
  if (output != nullptr) *output = readFile(out);
  std::remove(out.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool haveCommand(const std::string &name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string runWords(const std::vector<std::string> &args) {
  std::string words = shellQuoted(ORVALIS_RUN_PATH);
  for (const std::string &a : args) words += " " + shellQuoted(a);
  return words;
}

// The results page without the one line that says when it was made.
std::string pageWithoutTime(const std::string &page) {
  const std::size_t at = page.find("<tr><th>finished</th>");
  if (at == std::string::npos) return page;
  const std::size_t end = page.find("</tr>", at);
  return page.substr(0, at) + page.substr(end);
}

// Every result of `a` equals that of `b`, byte for byte (the page apart from its time).
void expectSameResults(const std::string &a, const std::string &b) {
  std::vector<std::string> names = entriesOf(a), other = entriesOf(b);
  std::sort(names.begin(), names.end());
  std::sort(other.begin(), other.end());
  ASSERT_EQ(names, other);
  ASSERT_GE(names.size(), 9u);
  for (const std::string &name : names) {
    const std::string x = readFile(a + "/" + name), y = readFile(b + "/" + name);
    if (name.find("_report.html") != std::string::npos) {
      EXPECT_NE(x.find("<tr><th>finished</th>"), std::string::npos) << "the page says when it was made";
      EXPECT_TRUE(pageWithoutTime(x) == pageWithoutTime(y)) << name << " differs beyond its time";
    } else {
      EXPECT_TRUE(x == y) << name << " differs";
    }
  }
}

const std::vector<std::string> kAnalysis = {"--subjects", "copes.nii", "--p", "0.01",  "--permutations",
                                            "240",        "--seed",    "17",  "--tfce"};

std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string> &more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

TEST(PermutationBlocks, SplitCoversEveryFlipOnceForAnyCount) {
  for (const long permutations : {11L, 240L, 5000L, 1L << 20}) {
    for (const int blocks : {1, 2, 3, 4, 7, 10}) {
      std::uint64_t next = 1;
      long smallest = permutations, largest = 0;
      for (int index = 1; index <= blocks; index++) {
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
  EXPECT_EQ(partialNullName("copes", 3, 12), "copes_null_block_03_of_12.json");
  EXPECT_EQ(analysisWords({"--subjects", "a.nii", "--out", "x", "--threads=3", "--quiet", "--memory", "2G",
                           "--permutation-block", "2/4", "--seed", "4"}),
            (std::vector<std::string>{"--subjects", "a.nii", "--seed", "4"}));
}

// Four blocks run at once by GNU parallel, as on a workstation or a few machines, then merged.
TEST(PermutationBlocks, FourBlocksThroughGnuParallelMergeToTheSingleRun) {
  if (!haveCommand("parallel")) GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
  TempFolder folder;
  const int dims[3] = {18, 16, 14};
  writeSubjects(folder / "copes.nii", dims, 11, 3);
  RunResult single = runRunner(folder, with(kAnalysis, {"--threads", "2", "--quiet", "--out", "single"}));
  ASSERT_EQ(single.status, 0) << single.err;
  std::string output;
  const std::string blocks = "parallel --halt now,fail=1 " +
                             runWords(with(kAnalysis, {"--quiet", "--out", "parts", "--threads", "1"})) +
                             " --permutation-block {}/4 ::: 1 2 3 4";
  ASSERT_EQ(shell(folder.path(), blocks, &output), 0) << output;
  std::vector<std::string> parts = entriesOf(folder / "parts");
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts, (std::vector<std::string>{"copes_null_block_1_of_4.json", "copes_null_block_2_of_4.json",
                                             "copes_null_block_3_of_4.json", "copes_null_block_4_of_4.json"}))
      << "each block writes its partial null and nothing else";
  // The merge runs from another folder, the parts named in any order.
  ASSERT_EQ(shell(folder.path(), "mkdir elsewhere"), 0);
  RunResult merged = runnertest::runRunnerIn(
      folder / "elsewhere",
      {"--merge", "../parts/copes_null_block_3_of_4.json", "../parts/copes_null_block_1_of_4.json",
       "../parts/copes_null_block_4_of_4.json", "../parts/copes_null_block_2_of_4.json", "--out", "../merged",
       "--threads", "2", "--quiet"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  expectSameResults(folder / "single", folder / "merged");
  // A partial null is small: a few numbers a permutation.
  EXPECT_LT(readFile(folder / "parts/copes_null_block_1_of_4.json").size(), 60u * 240 / 4 + 4000);
}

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
    ASSERT_NE(at, std::string::npos + 9);
    part[at] = part[at] == '9' ? '8' : '9';
    std::ofstream(folder_ / "edited.json") << part;
    const std::string whole = readFile(folder_ / "p/copes_null_block_3_of_3.json");
    std::ofstream(folder_ / "cut.json") << whole.substr(0, whole.size() / 2);
    std::ofstream(folder_ / "other.json") << "{\"format\": \"something else\"}";
  }
  TempFolder folder_;
};

TEST_F(RefusedParts, MissingRepeatedForeignOrDamaged) {
  const std::string a = "p/copes_null_block_1_of_3.json", b = "p/copes_null_block_2_of_3.json",
                    c = "p/copes_null_block_3_of_3.json";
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
  writeSubjects(folder_ / "copes.nii", dims, 9, 6);
  RunResult changed = runRunner(folder_, {"--merge", a, b, c, "--quiet", "--out", "merged"});
  EXPECT_EQ(changed.status, 3) << changed.err;
  EXPECT_NE(changed.err.find("not of this analysis as its inputs now stand"), std::string::npos) << changed.err;
  EXPECT_NE(changed.err.find("--subjects"), std::string::npos) << changed.err;
}

TEST_F(RefusedParts, OptionsThatDoNotApply) {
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

// The peak resident memory of one run of orvalis-run in `folder`, and its exit status.
long peakKilobytes(const std::string &folder, const std::vector<std::string> &args, int &status) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(120);
    std::vector<std::string> words = {ORVALIS_RUN_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  int raw = 0;
  struct rusage usage {};
  ::wait4(child, &raw, 0, &usage);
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
  const long boundMiB = static_cast<long>(data / 2 / (1 << 20));
  const std::vector<std::string> bounded = with(analysis, {"--memory", std::to_string(boundMiB) + "M"});
  // The peak first, while this process is small (a child's peak counts the pages it starts with).
  int status = -1;
  const long peak = peakKilobytes(folder.path(), with(bounded, {"--out", "bounded"}), status);
  ASSERT_EQ(status, 0);
  EXPECT_LT(static_cast<double>(peak) * 1024, static_cast<double>(boundMiB) * (1 << 20))
      << "peak " << peak << " KB for a bound of " << boundMiB << " MiB";
  std::printf("peak resident memory %ld KB (%.0f%% of the bound), subjects' data %.0f MB\n", peak,
              100.0 * peak * 1024 / (static_cast<double>(boundMiB) * (1 << 20)), data / 1e6);
  RunResult again = runRunner(folder, with(bounded, {"--out", "again"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("the 400 maps streamed from a scratch file within --memory"), std::string::npos)
      << again.out;
  RunResult whole = runRunner(folder, with(analysis, {"--out", "whole", "--memory", "2G"}));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out.find("streamed"), std::string::npos) << "2 GiB holds them: " << whole.out;
  expectSameResults(folder / "whole", folder / "bounded");
}

}  // namespace
}  // namespace runner
