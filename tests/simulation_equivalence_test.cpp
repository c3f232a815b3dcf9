// The fast null-field simulation against the literal reference path, through execute in the
// stand-in host: per iteration the same standardised field, threshold, count, labelling and
// tally, the same log, "Cluster Table.txt" and saved map set, and the normal-deviate generator
// left in the same state, for every instruction set of the processor and 1 or many workers.
//
// The generator's state is static and goes on from run to run, so every side runs in a child
// process forked from this one, which never draws: each child starts from the state the library
// has when loaded. A child writes what it saw into its own folder and exits; the parent compares.
// The log-linear fit starts from points of the C library's generator seeded from the clock, so
// its one log line is compared by pattern.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "SimulationPaths.h"
#include "SmoothingDispatch.h"
#include "nrutil.h"
#include "random.h"
#include "run_test_support.h"
#include "support/InstructionSets.h"

using namespace runtest;
using standin::floatAnswer;
using standin::integerAnswer;
using standin::yesNoAnswer;

namespace {

constexpr int kResolution = 2;
// t at 100 degrees of freedom, voxel p 0.048: enough supra-threshold noise for clusters of several
// sizes, so that every run reaches the fit and the saved maps.
constexpr float kMapThreshold = 2.0f;
constexpr int kDegreesOfFreedom = 100;
// Deviates drawn after the runs, to compare the state the runs leave the generator in.
constexpr int kDrawsAfter = 4;
const char kMaskName[] = "half.msk";
const char kFitLinePattern[] = "Orvalis> Minimum cluster size based on log-linear intra/extrapolation : -?[0-9]+ mm";

struct RunCase {
  const char *name;
  int dimX, dimY, dimZ;
  float fwhm;  // the answer to the smoothness question
  bool mask;   // the planes x < dimX / 2
  int iterations;
  int runs;  // runs in a row in one process
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

// A t map of uncorrelated values in [-1, 1] with two boxes above the threshold.
std::vector<float> mapValues(const RunCase &c) {
  std::vector<float> v = noiseValues(c.dimX * c.dimY * c.dimZ, -1.0f, 1.0f, 11);
  fillBox(v, c.dimX, c.dimY, 1, 1, 1, 2, 2, 3, 5.0f);
  fillBox(v, c.dimX, c.dimY, c.dimX - 4, c.dimY - 4, c.dimZ - 3, 2, 2, 2, 4.0f);
  return v;
}

std::vector<unsigned char> maskBytes(const RunCase &c) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(c.dimX) * c.dimY * c.dimZ, 0);
  for (int z = 0; z < c.dimZ; z++)
    for (int y = 0; y < c.dimY; y++)
      for (int x = 0; x < c.dimX / 2; x++) bytes[static_cast<std::size_t>(flatIndex(x, y, z, c.dimX, c.dimY))] = 1;
  return bytes;
}

std::vector<standin::Answer> runAnswers(const RunCase &c) {
  std::vector<standin::Answer> a = {integerAnswer(1), floatAnswer(c.fwhm), yesNoAnswer(c.mask ? 1 : 0)};
  if (c.mask) a.push_back(standin::fileAnswer(kMaskName));
  a.push_back(integerAnswer(c.iterations));
  a.push_back(floatAnswer(0.05f));
  return a;
}

struct Side {
  SimulationPath path;
  const char *isa;  // ORVALIS_ISA, or null for the processor's best
  int threads;      // ORVALIS_THREADS, or 0 for the hardware's
  std::string name() const {
    if (path == SimulationPath::kReference) return "reference";
    return std::string("fast ") + (isa ? isa : "best") + ", " + (threads ? std::to_string(threads) : "all") +
           " threads";
  }
};

// FNV-1a over the bytes of n values.
template <typename T>
std::uint64_t digest(const T *values, long n) {
  std::uint64_t h = 1469598103934665603ULL;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(values);
  for (long k = 0; k < n * static_cast<long>(sizeof(T)); k++) h = (h ^ bytes[k]) * 1099511628211ULL;
  return h;
}

std::uint32_t bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// One line per iteration: what it produced, the float values as bit patterns.
void recordIteration(const RunState &s, const IterationView &v, void *context) {
  std::FILE *out = static_cast<std::FILE *>(context);
  std::fprintf(out, "%d variance %08x threshold %08x passing %d max %d field %016llx sizes %016llx tally %016llx\n",
               v.iteration, bitsOf(v.variance), bitsOf(v.threshold), v.passing, s.maxClusterSize[v.iteration],
               static_cast<unsigned long long>(digest(s.simField.get(), s.voxelCount)),
               static_cast<unsigned long long>(digest(s.clusterSizeOfVoxel.get(), s.voxelCount)),
               static_cast<unsigned long long>(digest(s.sizeTally[v.iteration] + 1, kMaxClusterSize)));
}

// In the child: the whole of one side, written to files in the current folder.
void runSideHere(const RunCase &c, const Side &side) {
  if (side.isa)
    setenv(kSmoothingIsaVariable, side.isa, 1);
  else
    unsetenv(kSmoothingIsaVariable);
  if (side.threads > 0)
    setenv(kSmoothingThreadsVariable, std::to_string(side.threads).c_str(), 1);
  else
    unsetenv(kSmoothingThreadsVariable);
  setSimulationPath(side.path);

  std::FILE *iterations = std::fopen("iterations.txt", "w");
  if (iterations == nullptr) std::exit(2);
  setIterationObserver(recordIteration, iterations);

  standin::reset();
  standin::setMapExtent(c.dimX, c.dimY, c.dimZ, kResolution);
  standin::addMap(standin::mapRecord(1, kMapThreshold, kDegreesOfFreedom), mapValues(c));
  if (c.mask && !standin::writeMaskFile(kMaskName, c.dimX, c.dimY, c.dimZ, maskBytes(c))) std::exit(3);
  Orvalis plugin;
  if (!plugin.initPlugin()) std::exit(4);
  std::vector<std::string> results;
  for (int run = 0; run < c.runs; run++) {
    standin::pushAnswers(runAnswers(c));
    results.push_back(plugin.execute() ? "true" : "false");
  }
  setIterationObserver(nullptr, nullptr);
  std::fclose(iterations);

  std::FILE *log = std::fopen("log.txt", "w");
  if (log == nullptr) std::exit(5);
  for (const std::string &r : results) std::fprintf(log, "execute %s\n", r.c_str());
  for (const standin::Event &e : standin::events())
    if (e.kind == standin::EventKind::LogText || e.kind == standin::EventKind::MessageBox ||
        e.kind == standin::EventKind::Failure)
      std::fprintf(log, "%d %s\n", static_cast<int>(e.kind), e.text.c_str());
  long seed = 1;  // a positive seed goes on with the generator's state
  for (int k = 0; k < kDrawsAfter; k++) std::fprintf(log, "after %08x\n", bitsOf(gasdev(&seed)));
  std::fclose(log);
}

std::string fileBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct SideResult {
  std::vector<std::string> iterations, log;
  std::string table, mapSet;
};

// Runs one side in a forked child inside folder; empty result (and a failure) if the child fails.
SideResult runSide(const RunCase &c, const Side &side, const std::filesystem::path &folder) {
  std::filesystem::create_directories(folder);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) std::_Exit(6);
    runSideHere(c, side);
    std::exit(0);  // exit, not _exit: the leak check of a sanitizer build runs in the child too
  }
  SideResult result;
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << side.name() << ": child ended with status " << status;
    return result;
  }
  result.iterations = fileLines((folder / "iterations.txt").string());
  result.log = fileLines((folder / "log.txt").string());
  result.table = fileBytes(folder / "Cluster Table.txt");
  result.mapSet = fileBytes(folder / "ClusterLevelCorrected.vmp");
  return result;
}

// Reports the first line that differs, not every line.
void expectSameLines(const std::vector<std::string> &got, const std::vector<std::string> &expected,
                     const std::string &what) {
  EXPECT_EQ(got.size(), expected.size()) << what;
  const std::size_t n = std::min(got.size(), expected.size());
  for (std::size_t k = 0; k < n; k++)
    if (got[k] != expected[k]) {
      ADD_FAILURE() << what << ", line " << k << ":\n  got      " << got[k] << "\n  expected " << expected[k];
      return;
    }
}

void expectSameLog(const std::vector<std::string> &got, const std::vector<std::string> &expected,
                   const std::string &side) {
  ASSERT_EQ(got.size(), expected.size()) << side << ", log";
  const std::string fitLine = std::to_string(static_cast<int>(standin::EventKind::LogText)) + " " + kFitLinePattern;
  for (std::size_t k = 0; k < got.size(); k++) {
    if (matches(expected[k], fitLine)) {
      EXPECT_TRUE(matches(got[k], fitLine)) << side << ", log line " << k << ": " << got[k];
      continue;
    }
    if (got[k] != expected[k]) {
      ADD_FAILURE() << side << ", log line " << k << ":\n  got      " << got[k] << "\n  expected " << expected[k];
      return;
    }
  }
}

// One run case with the fast path on one instruction set (and on the defaults); sets this
// processor lacks are skipped with the reason.
class SimulationEquivalence : public RunFolderTest,
                              public ::testing::WithParamInterface<std::tuple<RunCase, SmoothingIsa>> {};

TEST_P(SimulationEquivalence, FastPathGivesTheReferenceRun) {
  const RunCase &c = std::get<0>(GetParam());
  const SmoothingIsa isa = std::get<1>(GetParam());
  const std::string missing = testsupport::missingIsaReason(isa);
  if (!missing.empty()) GTEST_SKIP() << missing;
  const SideResult reference = runSide(c, Side{SimulationPath::kReference, nullptr, 0}, folder_ / "reference");
  ASSERT_EQ(reference.iterations.size(), static_cast<std::size_t>(c.iterations * c.runs));
  ASSERT_FALSE(reference.log.empty());
  for (int run = 0; run < c.runs; run++) ASSERT_EQ(reference.log[static_cast<std::size_t>(run)], "execute true");
  std::string tail;
  for (std::size_t k = reference.log.size() > 12 ? reference.log.size() - 12 : 0; k < reference.log.size(); k++)
    tail += reference.log[k] + "\n";
  ASSERT_FALSE(reference.table.empty()) << tail;
  ASSERT_FALSE(reference.mapSet.empty()) << tail;

  std::vector<Side> sides;
  // One, two and three finishing lanes beside the calling thread.
  for (int threads : {1, 8, 16}) sides.push_back(Side{SimulationPath::kFast, smoothingIsaName(isa), threads});
  sides.push_back(Side{SimulationPath::kFast, nullptr, 0});  // the defaults
  int k = 0;
  for (const Side &side : sides) {
    const SideResult fast = runSide(c, side, folder_ / ("fast" + std::to_string(k++)));
    expectSameLines(fast.iterations, reference.iterations, side.name() + ", iterations");
    expectSameLog(fast.log, reference.log, side.name());
    EXPECT_TRUE(fast.table == reference.table) << side.name() << ": \"Cluster Table.txt\" differs";
    EXPECT_TRUE(fast.mapSet == reference.mapSet) << side.name() << ": the saved map set differs";
  }
}

// Small maps and few iterations keep the literal smoothing quick, also under the sanitizers.
const RunCase kCases[] = {
    {"Cube12Fwhm2", 12, 12, 12, 2.0f, false, 30, 1},        // R = 4
    {"OddExtentsMasked", 17, 13, 11, 1.0f, true, 40, 1},    // R = 2, a mask
    {"Fwhm0Unsmoothed", 16, 14, 12, 0.0f, false, 30, 1},    // R = 0, no smoothing
    {"Fwhm048RadiusOne", 15, 12, 13, 0.48f, false, 30, 1},  // R = 1
    {"Slab20x18x16Masked", 20, 18, 16, 1.5f, true, 20, 1},  // R = 3
    {"TwoRunsGoOnWithTheStream", 12, 13, 14, 1.0f, false, 20, 2},
};

INSTANTIATE_TEST_SUITE_P(Runs, SimulationEquivalence,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(testsupport::kAllSmoothingIsas)),
                         [](const ::testing::TestParamInfo<std::tuple<RunCase, SmoothingIsa>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  smoothingIsaName(std::get<1>(info.param));
                         });

}  // namespace
