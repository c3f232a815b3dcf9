// --simulation end to end: the runner hands the mode to the plugin, names it in the summary and
// the run record, and a fast run repeats bit for bit from its seed while another seed changes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

// Gives each test a scratch folder of its own. SetUp makes it, demo runs the executable into a
// named subfolder and returns what it printed, fileText reads back a file from such a subfolder,
// and TearDown removes everything. Runs can be compared because each name keeps its own output.
class DemoFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-mode-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so pattern holds the real folder name
    // only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The demo run in folder/name with the given options; its standard output.
  std::string demo(const std::string &name, const std::string &options) {
    const std::filesystem::path out = folder_ / name;
    // The output folder is quoted because a run's name may hold a space, as "other seed" does. The
    // options stay unquoted so that the shell splits them into separate arguments.
    const std::string command = std::string(ORVALIS_RUN_PATH) + " --demo --iterations 300 --quiet --out '" +
                                out.string() + "' " + options + " 2>/dev/null";
    std::FILE *pipe = popen(command.c_str(), "r");
    std::string text;
    if (pipe == nullptr) return text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // pclose waits for the shell and gives 0 only when the run exited with status 0; on failure
    // the collected output is shown.
    EXPECT_EQ(pclose(pipe), 0) << command << "\n" << text;
    return text;
  }
  std::string fileText(const std::string &name, const std::string &file) {
    std::ifstream in(folder_ / name / file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder_;
};

TEST_F(DemoFolder, ModeInSummaryAndRecordAndFastRunsRepeatFromTheirSeed) {
  const struct {
    const char *name, *options, *summary, *mode, *method;
  } rows[] = {
      {"default", "--seed 5 --fwhm 2",
       "  method                engine: Gaussian null fields, FWHM 2 voxels, 26-connected clusters", "gaussian",
       "engine"},
      {"fast", "--seed 5 --simulation fast", "  simulation            fast (counter-based noise, separable smoothing)",
       "fast", "desktop-fast"},
      {"desktop-fast", "--seed 5 --method desktop-fast",
       "  simulation            fast (counter-based noise, separable smoothing)", "fast", "desktop-fast"},
      {"exact", "--seed 5 --simulation exact", "  simulation            exact (direct summation, the desktop method)",
       "exact", "desktop"},
      {"other seed", "--seed 6 --method desktop-fast",
       "  simulation            fast (counter-based noise, separable smoothing)", "fast", "desktop-fast"},
  };
  for (const auto &r : rows) {
    const std::string out = demo(r.name, r.options);
    // The newlines on both sides demand a whole line, so added or missing words around the summary
    // fail the check.
    EXPECT_NE(out.find(std::string("\n") + r.summary + "\n"), std::string::npos) << r.name << ":\n" << out;
    // With exceptions turned off, a missing or malformed record becomes a discarded value, which
    // the next check reports under the run's name.
    const nlohmann::json record = nlohmann::json::parse(fileText(r.name, "demo_tmap_run.json"), nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << r.name;
    EXPECT_EQ(record["simulation"]["mode"], r.mode) << r.name;
    EXPECT_EQ(record["method"], r.method) << r.name;
    const auto &line = record["reproduce"];
    // The method must stand as an element of its own. The "fast" row passes --simulation fast, yet
    // its record has to name desktop-fast.
    EXPECT_NE(std::find(line.begin(), line.end(), r.method), line.end())
        << r.name << ": the command line repeats the method";
  }
  const std::string table = fileText("desktop-fast", "demo_tmap_correction_table.tsv");
  // fileText gives an empty string for a missing file, so without this check two absent tables
  // would count as a repeated run.
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(fileText("fast", "demo_tmap_correction_table.tsv"), table) << "the same seed repeats the run";
  EXPECT_NE(fileText("other seed", "demo_tmap_correction_table.tsv"), table) << "another seed";
  EXPECT_NE(fileText("exact", "demo_tmap_correction_table.tsv"), table) << "the exact mode's own stream";
}

}  // namespace
