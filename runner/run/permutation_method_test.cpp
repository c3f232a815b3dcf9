// The permutation null end to end: the subjects' group t map and its sign flips, every sign
// vector once for a small group, the residuals' form beside a group map, the outputs and the
// record's command line that repeats the run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "NiftiIntake.h"
#include "runner_test_support.h"

namespace runner {
namespace {

using runnertest::readFile;
using runnertest::RunResult;
using runnertest::runRunner;
using runnertest::TempFolder;

// A float NIfTI-1 file of nt volumes (2 mm voxels), intent t with p1 = df when df > 0.
void writeSeries(const std::string &path, const int dims[3], int nt, const std::vector<float> &values, float df) {
  unsigned char header[352] = {};
  auto put16 = [&](int at, std::int16_t v) { std::memcpy(header + at, &v, 2); };
  auto putF = [&](int at, float v) { std::memcpy(header + at, &v, 4); };
  const std::int32_t size = 348;
  std::memcpy(header, &size, 4);
  put16(40, nt > 1 ? 4 : 3);
  for (int d = 0; d < 7; d++) put16(42 + 2 * d, static_cast<std::int16_t>(d < 3 ? dims[d] : d == 3 ? nt : 1));
  if (df > 0) {
    putF(56, df);
    put16(68, 3);
  }
  put16(70, 16);
  put16(72, 32);
  putF(76, 1.0f);
  for (int a = 0; a < 3; a++) putF(80 + 4 * a, 2.0f);
  putF(108, 352.0f);
  header[123] = 2;
  put16(254, 1);
  for (int r = 0; r < 3; r++) putF(280 + 20 * r, 2.0f);
  std::memcpy(header + 344, "n+1\0", 4);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(header), sizeof header);
  out.write(reinterpret_cast<const char *>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

// Subjects' maps: smoothed noise inside a box-shaped brain (0 outside), with an effect in one
// corner of the brain.
std::vector<float> subjectMaps(const int dims[3], int subjects, float effect, unsigned seed) {
  const int nx = dims[0], ny = dims[1], nz = dims[2];
  const long voxels = static_cast<long>(nx) * ny * nz;
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  std::vector<float> all(static_cast<std::size_t>(voxels) * subjects, 0.0f), noise(static_cast<std::size_t>(voxels));
  for (int s = 0; s < subjects; s++) {
    for (float &v : noise) v = normal(generator);
    for (int z = 1; z < nz - 1; z++)
      for (int y = 1; y < ny - 1; y++)
        for (int x = 1; x < nx - 1; x++) {
          float sum = 0;
          for (int d = -1; d <= 1; d++)
            sum += noise[static_cast<std::size_t>(x + d + nx * (y + ny * z))] +
                   noise[static_cast<std::size_t>(x + nx * (y + d + ny * z))] +
                   noise[static_cast<std::size_t>(x + nx * (y + ny * (z + d)))];
          const bool inEffect = x < nx / 3 && y < ny / 3 && z < nz / 3;
          all[static_cast<std::size_t>(s) * voxels + x + nx * (y + ny * z)] = sum / 3.0f + (inEffect ? effect : 0.0f);
        }
  }
  return all;
}

class PermutationRun : public ::testing::Test {
 protected:
  nlohmann::json record(const std::string &out, const std::string &stem) {
    return nlohmann::json::parse(readFile(folder_ / (out + "/" + stem + "_run.json")), nullptr, false);
  }
  TempFolder folder_;
  const int dims_[3] = {16, 14, 12};
};

// Eight subjects have 256 sign vectors: asked for more, the run takes each once, and the group
// map, the voxel-level p map and the tables come out; the record's command line repeats it.
TEST_F(PermutationRun, SubjectsGiveTheGroupMapAndAnExactNull) {
  writeSeries(folder_ / "copes.nii", dims_, 8, subjectMaps(dims_, 8, 1.5f, 3), 0);
  RunResult r = runRunner(
      folder_, {"--subjects", "copes.nii", "--p", "0.01", "--permutations", "1000", "--quiet", "--out", "res"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("engine: permutation null, 256 sign flips (every sign vector) of 8 subjects' maps"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("symmetric about zero"), std::string::npos) << r.out;
  const nlohmann::json rec = record("res", "copes");
  ASSERT_FALSE(rec.is_discarded());
  EXPECT_EQ(rec["simulation"]["iterations"], 256);
  EXPECT_EQ(rec["simulation"]["subjects"], 8);
  EXPECT_EQ(rec["simulation"]["every_sign_vector"], true);
  EXPECT_EQ(rec["statistic"]["df1"], 7);
  // The smallest p a null of 256 rows can give is 1/256: the observed map is one of its rows.
  for (const auto &c : rec["clusters"]) {
    const std::string p = c["corrected_p"].get<std::string>();
    ASSERT_FALSE(p.empty());
    EXPECT_NE(p[0], '<') << "the observed row is in the null: " << p;
    EXPECT_GE(std::stod(p), 1.0 / 256 - 1e-12);
  }
  MapImage group, voxelP;
  std::string error;
  ASSERT_TRUE(readMap(folder_ / "res/copes_group_t.nii", std::nullopt, group, error)) << error;
  ASSERT_TRUE(readMap(folder_ / "res/copes_voxel_fwe_p.nii", std::nullopt, voxelP, error)) << error;
  // The voxel-level p never rises with |t| and lies in [1/256, 1]: the observed map is a row.
  std::vector<std::pair<float, float>> byT;
  for (std::size_t v = 0; v < group.values.size(); v++) {
    EXPECT_GE(voxelP.values[v], 1.0f / 256 - 1e-6f);
    EXPECT_LE(voxelP.values[v], 1.0f);
    byT.push_back({std::fabs(group.values[v]), voxelP.values[v]});
  }
  std::sort(byT.begin(), byT.end());
  for (std::size_t k = 1; k < byT.size(); k++)
    if (byT[k].first > byT[k - 1].first) {
      EXPECT_LE(byT[k].second, byT[k - 1].second);
    }

  std::vector<std::string> again;
  for (const auto &word : rec["reproduce"]) again.push_back(word.get<std::string>());
  again.erase(again.begin());
  again.insert(again.end(), {"--out", "again", "--quiet"});
  RunResult repeat = runRunner(folder_, again);
  ASSERT_EQ(repeat.status, 0) << repeat.err;
  for (const char *f : {"copes_correction_table.tsv", "copes_clusters.tsv", "copes_voxel_fwe_p.nii"})
    EXPECT_EQ(readFile(folder_ / (std::string("again/") + f)), readFile(folder_ / (std::string("res/") + f))) << f;
}

// --tfce adds the enhancement's map and its familywise p, from the same sign flips: a p at least
// 1/K, and smallest where the enhancement is largest.
TEST_F(PermutationRun, TfceMapAndItsFamilywiseP) {
  writeSeries(folder_ / "copes.nii", dims_, 8, subjectMaps(dims_, 8, 1.5f, 3), 0);
  RunResult r = runRunner(folder_, {"--subjects", "copes.nii", "--p", "0.01", "--permutations", "1000", "--tfce",
                                    "--quiet", "--out", "res"});
  ASSERT_EQ(r.status, 0) << r.err;
  MapImage tfce, p;
  std::string error;
  ASSERT_TRUE(readMap(folder_ / "res/copes_tfce.nii", std::nullopt, tfce, error)) << error;
  ASSERT_TRUE(readMap(folder_ / "res/copes_tfce_fwe_p.nii", std::nullopt, p, error)) << error;
  std::size_t strongest = 0;
  for (std::size_t v = 0; v < tfce.values.size(); v++) {
    EXPECT_GE(p.values[v], 1.0f / 256 - 1e-6f);
    if (std::fabs(tfce.values[v]) > std::fabs(tfce.values[strongest])) strongest = v;
  }
  ASSERT_GT(std::fabs(tfce.values[strongest]), 0.0f);
  for (float value : p.values) EXPECT_GE(value, p.values[strongest]);
  const nlohmann::json rec = record("res", "copes");
  bool repeats = false;
  for (const auto &word : rec["reproduce"]) repeats = repeats || word == "--tfce";
  EXPECT_TRUE(repeats);
  RunResult refused = runRunner(folder_, {"copes.nii", "--volume", "0", "--p", "0.01", "--tfce", "--out", "x"});
  EXPECT_EQ(refused.status, 2) << refused.err;
}

// Random sign flips are the same for any thread count and change with the seed.
TEST_F(PermutationRun, RandomFlipsAreTheSameOnAnyThreadCount) {
  writeSeries(folder_ / "copes.nii", dims_, 14, subjectMaps(dims_, 14, 1.0f, 5), 0);
  std::string first;
  for (const char *threads : {"1", "3", "8"}) {
    const std::string out = std::string("t") + threads;
    RunResult r = runRunner(folder_, {"--subjects", "copes.nii", "--p", "0.01", "--permutations", "300", "--seed", "11",
                                      "--threads", threads, "--quiet", "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = readFile(folder_ / (out + "/copes_correction_table.tsv")) +
                              readFile(folder_ / (out + "/copes_voxel_fwe_p.nii"));
    if (first.empty())
      first = table;
    else
      EXPECT_EQ(table, first) << threads;
  }
  RunResult other = runRunner(folder_, {"--subjects", "copes.nii", "--p", "0.01", "--permutations", "300", "--seed",
                                        "12", "--quiet", "--out", "other"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(readFile(folder_ / "other/copes_correction_table.tsv") + readFile(folder_ / "other/copes_voxel_fwe_p.nii"),
            first);
}

// With a group map and the group model's residuals, the null flips the residuals; the group map
// itself is the observed row.
TEST_F(PermutationRun, ResidualsBesideTheGroupMap) {
  const int n = 10;
  std::vector<float> maps = subjectMaps(dims_, n, 0.8f, 9);
  const long voxels = static_cast<long>(dims_[0]) * dims_[1] * dims_[2];
  std::vector<float> t(static_cast<std::size_t>(voxels), 0.0f), residuals(maps.size(), 0.0f);
  for (long v = 0; v < voxels; v++) {
    double sum = 0, squares = 0;
    for (int i = 0; i < n; i++) sum += maps[static_cast<std::size_t>(i * voxels + v)];
    const double mean = sum / n;
    for (int i = 0; i < n; i++) {
      const double e = maps[static_cast<std::size_t>(i * voxels + v)] - mean;
      residuals[static_cast<std::size_t>(i * voxels + v)] = static_cast<float>(e);
      squares += e * e;
    }
    if (squares > 0) t[static_cast<std::size_t>(v)] = static_cast<float>(mean / std::sqrt(squares / (n - 1) / n));
  }
  writeSeries(folder_ / "group_t.nii", dims_, 1, t, n - 1);
  writeSeries(folder_ / "res4d.nii", dims_, n, residuals, 0);
  RunResult r = runRunner(folder_, {"group_t.nii", "--residuals", "res4d.nii", "--p", "0.01", "--permutations", "200",
                                    "--quiet", "--out", "res"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sign flips of 10 residual maps"), std::string::npos) << r.out;
  const nlohmann::json rec = record("res", "group_t");
  EXPECT_EQ(rec["simulation"]["mode"], "sign flips of the residuals");
  EXPECT_EQ(rec["fwhm"]["source"], "not used (permutation)");
  // Residuals that are not the one-sample group model's (the map's df is not their number less
  // one, as for a first-level model's time series) serve the simulation, with a warning; asked
  // to permute them, the run refuses.
  writeSeries(folder_ / "first_level_t.nii", dims_, 1, t, 40);
  RunResult notGroup = runRunner(folder_, {"first_level_t.nii", "--residuals", "res4d.nii", "--p", "0.01",
                                           "--iterations", "30", "--quiet", "--out", "notgroup"});
  ASSERT_EQ(notGroup.status, 0) << notGroup.err;
  EXPECT_NE(notGroup.err.find("sign flips need the residuals of a one-sample group model"), std::string::npos)
      << notGroup.err;
  EXPECT_EQ(record("notgroup", "first_level_t")["simulation"]["mode"], "mixed");
  RunResult refused = runRunner(folder_, {"first_level_t.nii", "--residuals", "res4d.nii", "--p", "0.01", "--null",
                                          "permutation", "--quiet", "--out", "refused"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  // --null simulation fits the long-tailed model to the residuals instead.
  RunResult simulated = runRunner(folder_, {"group_t.nii", "--residuals", "res4d.nii", "--p", "0.01", "--null",
                                            "simulation", "--iterations", "50", "--quiet", "--out", "sim"});
  ASSERT_EQ(simulated.status, 0) << simulated.err;
  EXPECT_EQ(record("sim", "group_t")["simulation"]["mode"], "mixed");
  EXPECT_FALSE(record("sim", "group_t")["simulation"]["mixed_model"].is_null());
}

// Residuals with values that are not numbers in some volumes: those voxels leave the region,
// with a warning naming how many, whichever null the residuals serve.
TEST_F(PermutationRun, NonFiniteResidualsLeaveTheRegionWithAWarning) {
  const int n = 10;
  const long voxels = static_cast<long>(dims_[0]) * dims_[1] * dims_[2];
  std::vector<float> residuals = subjectMaps(dims_, n, 0.0f, 21);
  const long spoiled[] = {5 + 16 * (5 + 14 * 5), 7 + 16 * (6 + 14 * 6), 9 + 16 * (7 + 14 * 4)};
  for (long v : spoiled) residuals[static_cast<std::size_t>(3 * voxels + v)] = std::nanf("");
  writeSeries(folder_ / "res4d.nii", dims_, n, residuals, 0);
  std::vector<float> t(static_cast<std::size_t>(voxels), 0.5f);
  writeSeries(folder_ / "group_t.nii", dims_, 1, t, n - 1);
  writeSeries(folder_ / "other_t.nii", dims_, 1, t, 40);
  const struct {
    std::vector<std::string> args;
    const char *warning;
  } rows[] = {
      {{"group_t.nii", "--residuals", "res4d.nii", "--permutations", "50"}, "3 voxels are not finite numbers"},
      {{"other_t.nii", "--residuals", "res4d.nii", "--noise-model", "gaussian", "--null", "simulation", "--iterations",
        "20"},
       "3 voxels of 'res4d.nii' hold a value that is not a finite number"},
  };
  int k = 0;
  for (const auto &row : rows) {
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--p", "0.01", "--quiet", "--out", "nan" + std::to_string(k++)});
    RunResult r = runRunner(folder_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(row.warning), std::string::npos) << r.err;
  }
}

TEST_F(PermutationRun, RefusedCombinations) {
  writeSeries(folder_ / "copes.nii", dims_, 6, subjectMaps(dims_, 6, 0, 1), 0);
  writeSeries(folder_ / "one.nii", dims_, 1, std::vector<float>(16 * 14 * 12, 1.0f), 5);
  const struct {
    std::vector<std::string> args;
    int status;
    const char *message;
  } rows[] = {
      {{"--subjects", "copes.nii", "map.nii", "--p", "0.01"}, 2, "name no map"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--method", "desktop"}, 2, "permutation inference is the engine's"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--fwhm", "2"}, 2, "needs no smoothness"},
      {{"--subjects", "copes.nii", "--p", "0.01", "--null", "simulation"}, 2, "--null simulation"},
      {{"one.nii", "--p", "0.01", "--null", "permutation"}, 2, "give --subjects FILE or --residuals FILE"},
      {{"one.nii", "--p", "0.01", "--permutations", "100"}, 2, "--permutations applies"},
      {{"--subjects", "one.nii", "--p", "0.01"}, 3, "single volume"},
  };
  for (const auto &row : rows) {
    std::string words;
    for (const std::string &a : row.args) words += a + " ";
    SCOPED_TRACE(words);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--quiet", "--out", "refused"});
    RunResult r = runRunner(folder_, args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace runner
