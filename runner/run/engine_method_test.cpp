// The engine's path end to end and in process: no plugin loaded, clusters that are the true
// connected components, any smoothness, the same results for any thread count, and the desktop
// methods still giving the stored results of the seeded demo bit for bit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "NiftiIntake.h"
#include "TailClusters.h"
#include "runner_test_support.h"

namespace runner {
namespace {

using runnertest::readFile;
using runnertest::RunResult;
using runnertest::runRunner;
using runnertest::runRunnerIn;
using runnertest::RunSetting;
using runnertest::TempFolder;

// A 3D float t map (df 20, 2 mm voxels) written as NIfTI-1 by hand.
void writeMap(const std::string &path, const int dims[3], const std::vector<float> &values) {
  unsigned char header[352] = {};
  auto put32 = [&](int at, std::int32_t v) { std::memcpy(header + at, &v, 4); };
  auto put16 = [&](int at, std::int16_t v) { std::memcpy(header + at, &v, 2); };
  auto putF = [&](int at, float v) { std::memcpy(header + at, &v, 4); };
  put32(0, 348);
  put16(40, 3);
  for (int d = 0; d < 7; d++) put16(42 + 2 * d, static_cast<std::int16_t>(d < 3 ? dims[d] : 1));
  putF(56, 20.0f);  // intent_p1: degrees of freedom
  put16(68, 3);     // intent_code: t test
  put16(70, 16);    // datatype: float32
  put16(72, 32);    // bitpix
  putF(76, 1.0f);   // pixdim[0]
  for (int a = 0; a < 3; a++) putF(80 + 4 * a, 2.0f);
  putF(108, 352.0f);  // vox_offset
  header[123] = 2;    // xyzt_units: mm
  put16(254, 1);      // sform_code
  for (int r = 0; r < 3; r++) putF(280 + 16 * r + 4 * r, 2.0f);
  std::memcpy(header + 344, "n+1\0", 4);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(header), sizeof header);
  out.write(reinterpret_cast<const char *>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

// Smoothed noise with a few planted blobs, so that clusters of many shapes cross the threshold.
std::vector<float> realisticMap(const int dims[3], unsigned seed) {
  const int nx = dims[0], ny = dims[1], nz = dims[2];
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  std::vector<float> noise(static_cast<std::size_t>(nx) * ny * nz), map(noise.size(), 0.0f);
  for (float &v : noise) v = normal(generator);
  for (int z = 0; z < nz; z++)
    for (int y = 0; y < ny; y++)
      for (int x = 0; x < nx; x++) {
        float sum = 0;
        for (int dz = -1; dz <= 1; dz++)
          for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
              const int px = (x + dx + nx) % nx, py = (y + dy + ny) % ny, pz = (z + dz + nz) % nz;
              sum += noise[static_cast<std::size_t>(px + nx * (py + ny * pz))];
            }
        const float bx = x - nx / 3.0f, by = y - ny / 3.0f, bz = z - nz / 2.0f;
        const float blob = 6.0f * std::exp(-(bx * bx + by * by + bz * bz) / 8.0f);
        map[static_cast<std::size_t>(x + nx * (y + ny * z))] = sum / 5.2f + blob;
      }
  return map;
}

// Components by breadth-first search, the plainest definition: voxels above the threshold (or
// below minus it) joined when their offsets differ by at most 1 on every axis and by at most
// `neighbours`' reach (6: one axis, 18: two, 26: three).
std::vector<std::set<long>> referenceComponents(const std::vector<float> &values, const int dims[3], float threshold,
                                                int sign, int neighbours) {
  const int nx = dims[0], ny = dims[1], nz = dims[2];
  const int reach = neighbours == 6 ? 1 : neighbours == 18 ? 2 : 3;
  std::vector<char> seen(values.size(), 0);
  auto supra = [&](long v) { return sign > 0 ? values[v] > threshold : values[v] < -threshold; };
  std::vector<std::set<long>> components;
  for (long start = 0; start < static_cast<long>(values.size()); start++) {
    if (seen[start] || !supra(start)) continue;
    std::set<long> component;
    std::deque<long> queue = {start};
    seen[start] = 1;
    while (!queue.empty()) {
      const long v = queue.front();
      queue.pop_front();
      component.insert(v);
      const int x = static_cast<int>(v % nx), y = static_cast<int>((v / nx) % ny), z = static_cast<int>(v / nx / ny);
      for (int dz = -1; dz <= 1; dz++)
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            const int moved = (dx != 0) + (dy != 0) + (dz != 0);
            if (moved == 0 || moved > reach) continue;
            const int px = x + dx, py = y + dy, pz = z + dz;
            if (px < 0 || py < 0 || pz < 0 || px >= nx || py >= ny || pz >= nz) continue;
            const long w = px + static_cast<long>(nx) * (py + static_cast<long>(ny) * pz);
            if (!seen[w] && supra(w)) {
              seen[w] = 1;
              queue.push_back(w);
            }
          }
    }
    components.push_back(component);
  }
  return components;
}

MapImage imageOf(const int dims[3], const std::vector<float> &values) {
  MapImage map;
  for (int a = 0; a < 3; a++) {
    map.dims[a] = dims[a];
    map.voxelMm[a] = 2;
  }
  map.values = values;
  return map;
}

TEST(EngineClusters, AreTheConnectedComponentsVoxelForVoxel) {
  const int dims[3] = {28, 24, 20};
  const std::vector<float> values = realisticMap(dims, 11);
  const MapImage map = imageOf(dims, values);
  for (int neighbours : {6, 18, 26}) {
    SCOPED_TRACE(neighbours);
    for (float threshold : {1.0f, 2.0f, 3.0f}) {
      const ClusterSet set = findClusters(map, threshold, 1, {}, Tail::Both, ClusterPartition{true, neighbours});
      std::set<std::set<long>> found;
      std::map<int, int> signOf;
      for (const ClusterRow &row : set.rows) signOf[row.number] = row.sign;
      std::map<int, std::set<long>> byNumber;
      for (long v = 0; v < static_cast<long>(set.labels.size()); v++)
        if (set.labels[v] != 0) byNumber[set.labels[v]].insert(v);
      for (const auto &entry : byNumber) found.insert(entry.second);
      std::set<std::set<long>> expected;
      for (int sign : {1, -1})
        for (const std::set<long> &c : referenceComponents(values, dims, threshold, sign, neighbours))
          expected.insert(c);
      EXPECT_EQ(found, expected) << "threshold " << threshold;
      EXPECT_EQ(set.clusterCount, static_cast<int>(expected.size()));
      for (const ClusterRow &row : set.rows) EXPECT_EQ(row.size, static_cast<int>(byNumber[row.number].size()));
    }
  }
}

// Eight voxels joined only through corners and edges, in an order that a scan which lets each
// seed claim its own neighbourhood splits: one cluster of 8, as every package counts it.
TEST(EngineClusters, ACornerJoinedChainIsOneCluster) {
  const int dims[3] = {12, 12, 12};
  std::vector<float> values(12 * 12 * 12, 0.0f);
  const int chain[8][3] = {{5, 2, 2}, {4, 3, 3}, {3, 4, 4}, {2, 5, 5}, {3, 6, 6}, {4, 7, 7}, {5, 8, 8}, {6, 7, 9}};
  for (const auto &c : chain) values[static_cast<std::size_t>(c[0] + 12 * (c[1] + 12 * c[2]))] = 5.0f;
  const ClusterSet set = findClusters(imageOf(dims, values), 3.0f, 1, {}, Tail::Both, ClusterPartition{true, 26});
  ASSERT_EQ(set.rows.size(), 1u);
  EXPECT_EQ(set.rows[0].size, 8);
  const ClusterSet faces = findClusters(imageOf(dims, values), 3.0f, 1, {}, Tail::Both, ClusterPartition{true, 6});
  EXPECT_EQ(faces.rows.size(), 8u) << "no two voxels of the chain share a face";
}

// The gunzipped bytes of a file (or the file itself when it is not compressed).
std::string inflated(const std::string &path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return {};
  std::string bytes;
  char buffer[1 << 15];
  int got;
  while ((got = gzread(in, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  gzclose(in);
  return bytes;
}

class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override { writeMap(folder_ / "tmap.nii", dims_, realisticMap(dims_, 5)); }
  RunResult run(const std::vector<std::string> &args, const std::string &before = "") {
    std::vector<std::string> all = {"tmap.nii", "--p", "0.01", "--iterations", "60", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    RunSetting setting;
    setting.before = before;
    return runRunnerIn(folder_.path(), all, setting);
  }
  nlohmann::json record(const std::string &out) {
    return nlohmann::json::parse(readFile(folder_ / (out + "/tmap_run.json")), nullptr, false);
  }
  TempFolder folder_;
  const int dims_[3] = {24, 20, 18};
};

// The engine runs with no plugin to be found: the desktop method, given the same environment,
// cannot load one.
TEST_F(EngineRun, NeedsNoPlugin) {
  const std::string noPlugin = "export ORVALIS_PLUGIN=/nowhere/libOrvalis.so;";
  RunResult engine = run({"--out", "engine"}, noPlugin);
  EXPECT_EQ(engine.status, 0) << engine.err;
  EXPECT_NE(engine.out.find("method                engine:"), std::string::npos) << engine.out;
  EXPECT_EQ(engine.out.find("plugin"), std::string::npos) << engine.out;
  EXPECT_EQ(record("engine")["method"], "engine");
  RunResult desktop = run({"--out", "desktop", "--method", "desktop-fast"}, noPlugin);
  EXPECT_EQ(desktop.status, 4) << desktop.err;
  EXPECT_NE(desktop.err.find("/nowhere/libOrvalis.so"), std::string::npos) << desktop.err;
}

// One seed gives the same table, clusters and maps on 1, 2 and many threads.
TEST_F(EngineRun, ResultsAreTheSameForAnyThreadCount) {
  const char *files[] = {"tmap_correction_table.tsv", "tmap_clusters.tsv", "tmap_cluster_labels.nii",
                         "tmap_corrected.nii"};
  std::vector<std::string> first;
  for (const char *threads : {"1", "2", "7"}) {
    SCOPED_TRACE(threads);
    const std::string out = std::string("t") + threads;
    RunResult r = run({"--threads", threads, "--seed", "9", "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> these;
    for (const char *f : files) these.push_back(readFile(folder_ / (out + "/" + f)));
    if (first.empty())
      first = these;
    else
      EXPECT_EQ(these, first);
  }
  RunResult other = run({"--seed", "10", "--out", "other"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(readFile(folder_ / "other/tmap_correction_table.tsv"), first[0]) << "another seed, another null";
}

// Any smoothness is taken and simulated as given, per axis; the record's command line repeats it.
TEST_F(EngineRun, AnySmoothnessPerAxisAndTheRecordRepeatsTheRun) {
  RunResult wide = run({"--fwhm", "10", "--out", "wide"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(record("wide")["fwhm"]["axis_voxels"], nlohmann::json({10.0, 10.0, 10.0}));
  RunResult axes = run({"--fwhm", "2,3,4.5", "--connectivity", "18", "--out", "axes"});
  ASSERT_EQ(axes.status, 0) << axes.err;
  const nlohmann::json r = record("axes");
  EXPECT_EQ(r["fwhm"]["axis_voxels"], nlohmann::json({2.0, 3.0, 4.5}));
  EXPECT_EQ(r["simulation"]["connectivity"], 18);
  std::vector<std::string> again;
  for (const auto &word : r["reproduce"]) again.push_back(word.get<std::string>());
  ASSERT_GT(again.size(), 2u);
  again.erase(again.begin());  // the program's name
  again.insert(again.end(), {"--out", "again", "--quiet"});
  RunResult repeat = runRunner(folder_, again);
  ASSERT_EQ(repeat.status, 0) << repeat.err;
  for (const char *f : {"tmap_correction_table.tsv", "tmap_clusters.tsv", "tmap_cluster_labels.nii"})
    EXPECT_EQ(readFile(folder_ / (std::string("again/") + f)), readFile(folder_ / (std::string("axes/") + f))) << f;
  // The smoothness the engine estimates is what it simulates, per axis.
  RunResult estimated = run({"--out", "estimated"});
  ASSERT_EQ(estimated.status, 0) << estimated.err;
  const nlohmann::json e = record("estimated");
  for (int a = 0; a < 3; a++) EXPECT_GT(e["fwhm"]["axis_voxels"][a].get<double>(), 0.5);
  // A map alone is simulated with the long-tailed model fitted to it, and the run warns that it
  // cannot rule out smoothness that varies across the brain: the warning reaches the record.
  EXPECT_EQ(e["simulation"]["mode"], "mixed");
  bool warned = false;
  for (const auto &w : e["warnings"]) warned = warned || w.get<std::string>().find("map alone") != std::string::npos;
  EXPECT_TRUE(warned) << e["warnings"];
  EXPECT_NE(estimated.out.find("  warnings              "), std::string::npos) << estimated.out;
}

// --interactive asks the engine's own questions, threshold first; every answer is the run's and
// its record's command line repeats it.
TEST_F(EngineRun, InteractiveAnswersAreRecordedAndRepeat) {
  RunResult asked =
      runRunner(folder_, {"tmap.nii", "--interactive", "--noise-model", "gaussian", "--quiet", "--out", "asked"},
                "0.005\n2,2.5,3\n40\n0.05\n");
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_NE(asked.err.find("Voxel-level p (two-sided)"), std::string::npos) << asked.err;
  EXPECT_NE(asked.err.find("Smoothness of the map"), std::string::npos) << asked.err;
  const nlohmann::json r = record("asked");
  EXPECT_EQ(r["fwhm"]["axis_voxels"], nlohmann::json({2.0, 2.5, 3.0}));
  EXPECT_EQ(r["simulation"]["iterations"], 40);
  EXPECT_NEAR(r["threshold"]["p"].get<double>(), 0.005, 1e-6);
  std::vector<std::string> again;
  for (const auto &word : r["reproduce"]) again.push_back(word.get<std::string>());
  again.erase(again.begin());
  again.insert(again.end(), {"--out", "again", "--quiet"});
  RunResult repeat = runRunner(folder_, again);
  ASSERT_EQ(repeat.status, 0) << repeat.err;
  for (const char *f : {"tmap_correction_table.tsv", "tmap_clusters.tsv"})
    EXPECT_EQ(readFile(folder_ / (std::string("again/") + f)), readFile(folder_ / (std::string("asked/") + f))) << f;
}

// One tail asks a one-sided question: its p is one-sided, its null that tail's clusters alone.
// At the same z threshold (one-sided 0.001, two-sided 0.002) the one-tailed null's clusters are a
// subset of the two-tailed null's maxima, so its table never lies above the two-tailed one.
TEST_F(EngineRun, OneTailHasAOneSidedTable) {
  RunResult one = runRunner(folder_, {"tmap.nii", "--p", "0.001", "--tail", "positive", "--fwhm", "2", "--seed", "4",
                                      "--iterations", "200", "--quiet", "--out", "one"});
  RunResult both = runRunner(folder_, {"tmap.nii", "--p", "0.002", "--fwhm", "2", "--seed", "4", "--iterations", "200",
                                       "--quiet", "--out", "both"});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_NE(one.out.find("one-sided), clusters reported: positive"), std::string::npos) << one.out;
  const nlohmann::json a = record("one"), b = record("both");
  EXPECT_EQ(a["threshold"]["p_sided"], "one-sided");
  EXPECT_EQ(b["threshold"]["p_sided"], "two-sided");
  EXPECT_NEAR(a["threshold"]["p"].get<double>(), 0.001, 1e-6);
  EXPECT_NEAR(a["simulation"]["null_threshold_z"].get<double>(), 3.0902, 1e-3);
  EXPECT_NEAR(a["threshold"]["value"].get<double>(), b["threshold"]["value"].get<double>(), 1e-6);
  const auto &ta = a["table"], &tb = b["table"];
  ASSERT_FALSE(tb.empty());
  for (std::size_t k = 0; k < ta.size(); k++) {
    const double twoTailed = k < tb.size() ? tb[k]["alpha"].get<double>() : 0.0;
    EXPECT_LE(ta[k]["alpha"].get<double>(), twoTailed) << "size " << k + 1;
  }
  EXPECT_LE(a["minimum_cluster_size"]["voxels"].get<int>(), b["minimum_cluster_size"]["voxels"].get<int>());
  RunResult tooLarge =
      runRunner(folder_, {"tmap.nii", "--p", "0.6", "--tail", "negative", "--fwhm", "2", "--out", "x"});
  EXPECT_EQ(tooLarge.status, 2) << tooLarge.err;
}

// Every cluster is listed with its corrected p, survivors first; the label map holds the
// survivors alone, and --min-size leaves the smaller ones out of the list.
TEST_F(EngineRun, EveryClusterListedTheLabelsHoldTheSurvivors) {
  RunResult all = run({"--fwhm", "1.5", "--out", "all"});
  ASSERT_EQ(all.status, 0) << all.err;
  const nlohmann::json r = record("all");
  const int minimum = r["minimum_cluster_size"]["voxels"].get<int>();
  int survivors = 0, others = 0, previous = 1 << 30;
  bool survivorsFirst = true;
  for (const auto &c : r["clusters"]) {
    const int size = c["voxels"].get<int>();
    EXPECT_EQ(c["survives"].get<bool>(), size >= minimum);
    EXPECT_FALSE(c["corrected_p"].get<std::string>().empty());
    EXPECT_LE(size, previous);
    previous = size;
    if (c["survives"].get<bool>()) {
      survivorsFirst = survivorsFirst && others == 0;
      survivors++;
    } else {
      others++;
    }
  }
  EXPECT_TRUE(survivorsFirst);
  ASSERT_GT(others, 0) << "the fixture has clusters below the minimum size";
  MapImage labels;
  std::string error;
  ASSERT_TRUE(readMap(folder_ / "all/tmap_cluster_labels.nii", std::nullopt, labels, error)) << error;
  std::set<int> numbers;
  for (float v : labels.values)
    if (v != 0) numbers.insert(static_cast<int>(v));
  EXPECT_EQ(static_cast<int>(numbers.size()), survivors);
  if (!numbers.empty()) {
    EXPECT_EQ(*numbers.rbegin(), survivors);
  }
  const std::vector<std::string> lines = runnertest::linesOf(readFile(folder_ / "all/tmap_clusters.tsv"));
  EXPECT_EQ(lines.size(), r["clusters"].size() + 1);
  EXPECT_EQ(lines[0].substr(lines[0].rfind('\t') + 1), "survives");

  RunResult fewer = run({"--fwhm", "1.5", "--min-size", "3", "--out", "fewer"});
  ASSERT_EQ(fewer.status, 0) << fewer.err;
  const nlohmann::json listed = record("fewer");  // held: the loop reads into it
  for (const auto &c : listed["clusters"]) EXPECT_GE(c["voxels"].get<int>(), std::min(3, minimum));
}

// A map with nothing beyond the threshold is an answer: exit 0, the table and minimum size.
TEST_F(EngineRun, NothingBeyondTheThresholdIsAnAnswer) {
  RunResult r = runRunner(
      folder_, {"tmap.nii", "--threshold", "50", "--fwhm", "2", "--iterations", "60", "--quiet", "--out", "none"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("surviving clusters    0 of 0"), std::string::npos) << r.out;
  EXPECT_GE(record("none")["minimum_cluster_size"]["voxels"].get<int>(), 1);
}

// The desktop methods give the stored results of the seeded demo, bit for bit: the plugin, its
// dialogue's answers and its cluster partition are as they were before the engine existed.
TEST(DesktopMethods, GiveTheStoredResultsOfTheSeededDemo) {
  TempFolder folder;
  const struct {
    const char *method, *stored;
  } rows[] = {{"desktop", "desktop-exact-seed7"}, {"desktop-fast", "desktop-fast-seed7"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.method);
    RunResult r = runRunner(folder, {"--demo", "--seed", "7", "--iterations", "100", "--quiet", "--method", row.method,
                                     "--out", row.method});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stored = std::string(ORVALIS_TEST_DATA) + "/" + row.stored + "/";
    const std::string out = folder / (std::string(row.method) + "/");
    for (const char *f : {"demo_tmap_clusters.tsv", "demo_tmap_correction_table.tsv"})
      EXPECT_EQ(readFile(out + f), readFile(stored + f)) << f;
    for (const char *f : {"demo_tmap_corrected.nii", "demo_tmap_cluster_labels.nii"})
      EXPECT_EQ(inflated(out + f + ".gz"), readFile(stored + f)) << f;
  }
}

}  // namespace
}  // namespace runner
