// Tests of reading the statistic from what the big packages write: SPM's description
// SPM{T_[df]} and FSL's and SPM's file names where the intent code is 0, the message saying what
// was assumed, and the summary line naming the statistic and its degrees of freedom.
#include <gtest/gtest.h>
#include <nifti1_io.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Demo.h"
#include "NiftiHeader.h"
#include "NiftiIntake.h"
#include "StatisticChoice.h"
#include "runner_test_support.h"

using namespace runner;
using namespace runnertest;

namespace {

// One description string and what reading it should give. When `known` is false the other expected
// fields are fillers that nothing compares. `df2` stays 0 for a t map, which has a single count of
// degrees of freedom.
struct DescriptionCase {
  const char *description;
  bool known;
  Statistic type;
  bool hasDf;
  double df1, df2;
};

// The rows fix where the reader is lenient and where it is strict. Blanks before "SPM{" and text
// after the closing brace are accepted, but other words in front, a missing bracket or brace, a df
// that is no number, or the wrong count of df make the statistic unknown. A fractional df such as
// 18.7 is kept as it stands here; cutting it to a whole number belongs to chooseStatistic, tested
// below.
TEST(StatisticOfDescription, ReadsSpmsConventionAndNothingElse) {
  const DescriptionCase cases[] = {
      {"SPM{T_[19.0]} - contrast 1: faces > houses", true, Statistic::T, true, 19, 0},
      {"SPM{T_[18.7]}", true, Statistic::T, true, 18.7, 0},
      {"  SPM{T_[30]}", true, Statistic::T, true, 30, 0},
      {"SPM{F_[1.0,19.0]} - contrast 2: effects of interest", true, Statistic::F, true, 1, 19},
      {"SPM{F_[2.0,40.5]}", true, Statistic::F, true, 2, 40.5},
      {"SPM{Z}", true, Statistic::Z, false, 0, 0},
      {"SPM{T}", false, Statistic::T, false, 0, 0},             // a t map without its df
      {"SPM{F_[1.0]}", false, Statistic::T, false, 0, 0},       // an F map needs two
      {"SPM{T_[19.0,3.0]}", false, Statistic::T, false, 0, 0},  // a t map has one
      {"SPM{T_[19.0]", false, Statistic::T, false, 0, 0},       // not closed
      {"SPM{T_[abc]}", false, Statistic::T, false, 0, 0},
      {"SPM{X^2_[3.0]}", false, Statistic::T, false, 0, 0},  // chi-square: not read
      {"contrast SPM{T_[19.0]}", false, Statistic::T, false, 0, 0},
      {"FSL5.0", false, Statistic::T, false, 0, 0},
      {"", false, Statistic::T, false, 0, 0},
  };
  for (const DescriptionCase &c : cases) {
    SCOPED_TRACE(c.description);
    const HeaderStatistic h = statisticOfDescription(c.description);
    // ASSERT inside the loop leaves the whole test at the first row whose `known` is wrong, so
    // later rows are not run; the trace names the row at fault.
    ASSERT_EQ(h.known, c.known);
    if (!c.known) continue;
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.hasDf, c.hasDf);
    // Exact comparison of doubles is fine here: the decimal text in the description and the
    // literal in the table should give the same nearest double.
    EXPECT_EQ(h.df1, c.df1);
    EXPECT_EQ(h.df2, c.df2);
    EXPECT_NE(h.what.find("(SPM's convention)"), std::string::npos) << h.what;
  }
  // `what` quotes the description only up to its closing brace, so the contrast's name does not
  // reach the messages that are built from it.
  EXPECT_EQ(statisticOfDescription("SPM{T_[19.0]} - contrast 1").what,
            "the description 'SPM{T_[19.0]}' (SPM's convention)");
}

// The name is judged without its folder and without .nii, .nii.gz or .img, and has to match as a
// whole: "zstat1" is known, while "zstat" without a number and "zstat1_copy" are not. The prefix
// before "stat" decides the type, so zfstat2 is a z map and not an F map.
TEST(StatisticOfFileName, KnowsTheNamesFslAndSpmGiveTheirMaps) {
  const std::pair<const char *, std::optional<Statistic>> cases[] = {
      {"/study/level1.feat/stats/zstat1.nii.gz", Statistic::Z},
      {"zfstat2.nii.gz", Statistic::Z},
      {"tstat12.nii", Statistic::T},
      {"fstat1.nii.gz", Statistic::F},
      {"spmT_0001.nii", Statistic::T},
      {"spmF_0003.img", Statistic::F},
      {"thresh_zstat1.nii.gz", std::nullopt},  // thresholded: not the statistic map itself
      {"zstat.nii", std::nullopt},
      {"zstat1_copy.nii", std::nullopt},
      {"cope1.nii.gz", std::nullopt},
      {"/data/zstat1/map.nii", std::nullopt},  // the folder's name does not count
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    const HeaderStatistic h = statisticOfFileName(c.first);
    ASSERT_EQ(h.known, c.second.has_value());
    if (!h.known) continue;
    EXPECT_EQ(h.type, *c.second);
    // A file name can give the type but no degrees of freedom, so `hasDf` is false even for t and
    // F maps; those then need --df or another source.
    EXPECT_FALSE(h.hasDf);
  }
  EXPECT_EQ(statisticOfFileName("a/zstat1.nii.gz").what, "the file name 'zstat1' (FSL's name for a z map)");
  EXPECT_EQ(statisticOfFileName("spmF_0002.nii").what, "the file name 'spmF_0002' (SPM's name for an F map)");
}

// One call of chooseStatistic: `path`, `intent`, `p1` and `description` make up the map, `type`
// and `df` stand for --type and --df, and an empty optional means that the option was not given.
// On a failing row only `ok` and `source` are compared, so the expected type, df and warning count
// there are fillers.
struct ChoiceCase {
  const char *name;
  const char *path;
  int intent;
  float p1;
  const char *description;
  std::optional<Statistic> type;
  std::optional<long> df;
  bool ok;
  Statistic expectType;
  long df1, df2;
  const char *source;  // ok: the choice's source; failing: a part of the message
  int warnings;        // ok: messages of the choice
};

// The rows trace the order of precedence: command line, intent code, description, file name. Type
// and df may come from different places: --df 12 replaces the 19 of SPM{T_[19.0]}, and --type t
// alone still takes 19 from it. A df of 18.7 becomes 18 and adds a second warning. An intent code
// that is set but not readable, such as 22, ends the search with an error even though the
// description would give a t map.
TEST(StatisticChoiceFromHeader, IntentThenDescriptionThenNameAndSaysWhatItAssumed) {
  const ChoiceCase cases[] = {
      {"SPM t",
       "spmT_0001.nii",
       0,
       0,
       "SPM{T_[19.0]} - contrast 1",
       {},
       {},
       true,
       Statistic::T,
       19,
       0,
       "from the description 'SPM{T_[19.0]}' (SPM's convention)",
       1},
      {"SPM t, df not whole",
       "spmT_0001.nii",
       0,
       0,
       "SPM{T_[18.7]}",
       {},
       {},
       true,
       Statistic::T,
       18,
       0,
       "from the description 'SPM{T_[18.7]}' (SPM's convention)",
       2},
      {"SPM F",
       "spmF_0002.nii",
       0,
       0,
       "SPM{F_[2.0,40.0]}",
       {},
       {},
       true,
       Statistic::F,
       2,
       40,
       "from the description 'SPM{F_[2.0,40.0]}' (SPM's convention)",
       1},
      {"SPM t, --df given",
       "spmT_0001.nii",
       0,
       0,
       "SPM{T_[19.0]}",
       {},
       12L,
       true,
       Statistic::T,
       12,
       0,
       "the statistic from the description 'SPM{T_[19.0]}' (SPM's convention), its degrees of freedom from --df",
       1},
      {"FSL z",
       "stats/zstat1.nii.gz",
       0,
       0,
       "FSL5.0",
       {},
       {},
       true,
       Statistic::Z,
       0,
       0,
       "from the file name 'zstat1' (FSL's name for a z map)",
       1},
      {"FSL t with --df",
       "tstat1.nii.gz",
       0,
       0,
       "",
       {},
       30L,
       true,
       Statistic::T,
       30,
       0,
       "the statistic from the file name 'tstat1' (FSL's name for a t map), its degrees of freedom from --df",
       1},
      {"FSL t without --df",
       "tstat1.nii.gz",
       0,
       0,
       "",
       {},
       {},
       false,
       Statistic::T,
       0,
       0,
       "'tstat1.nii.gz': no intent code in the header; the file name 'tstat1' (FSL's name for a t map) gives no "
       "degrees of freedom; pass --df N",
       0},
      {"the intent wins",
       "spmT_0001.nii",
       3,
       25,
       "SPM{T_[19.0]}",
       {},
       {},
       true,
       Statistic::T,
       25,
       0,
       "from the NIfTI intent",
       0},
      {"the command line wins", "zstat1.nii.gz", 0, 0, "", Statistic::T, 12L, true, Statistic::T, 12, 0,
       "from the command line", 0},
      {"--type only, df from SPM",
       "spmT_0001.nii",
       0,
       0,
       "SPM{T_[19.0]}",
       Statistic::T,
       {},
       true,
       Statistic::T,
       19,
       0,
       "the statistic from --type, its degrees of freedom from the description 'SPM{T_[19.0]}' (SPM's convention)",
       1},
      {"nothing said",
       "cope1.nii.gz",
       0,
       0,
       "FSL5.0",
       {},
       {},
       false,
       Statistic::T,
       0,
       0,
       "the header names no statistic the analysis reads (intent code 0, none)",
       0},
      {"another intent",
       "spmT_0001.nii",
       22,
       0,
       "SPM{T_[19.0]}",
       {},
       {},
       false,
       Statistic::T,
       0,
       0,
       "intent code 22, p value",
       0},
  };
  for (const ChoiceCase &c : cases) {
    SCOPED_TRACE(c.name);
    MapImage map;
    map.path = c.path;
    map.intentCode = c.intent;
    map.intentP1 = c.p1;
    auto header = std::make_shared<NiftiHeader>(nifti_simple_init_nim());
    // Copying at most one byte less than the field leaves its last byte as nifti_simple_init_nim
    // set it, which is zero, so the text stays terminated.
    std::strncpy(header->image->descrip, c.description, sizeof header->image->descrip - 1);
    map.header = header;
    // Checks the set-up before the choice is tested: if the description did not come back whole,
    // the rows below would test the file name instead without saying so.
    ASSERT_EQ(descriptionOf(map), c.description);
    Options options;
    options.type = c.type;
    options.df = c.df;
    StatisticChoice choice;
    std::vector<std::string> warnings;
    RunFailure failure;
    const bool ok = chooseStatistic(options, map, choice, warnings, failure);
    ASSERT_EQ(ok, c.ok) << failure.message;
    if (!ok) {
      // On failure `source` is only a fragment of the message, so the wording around it can change
      // without breaking the row.
      EXPECT_NE(failure.message.find(c.source), std::string::npos) << failure.message;
      continue;
    }
    EXPECT_EQ(choice.type, c.expectType);
    EXPECT_EQ(choice.df1, c.df1);
    EXPECT_EQ(choice.df2, c.df2);
    EXPECT_EQ(choice.source, c.source);
    ASSERT_EQ(static_cast<int>(warnings.size()), c.warnings);
    if (c.warnings > 0) {
      // The message about what was assumed comes last. With df 18.7 there are two warnings, and
      // the one before it is not compared here.
      const std::string &said = warnings.back();
      // rfind with start position 0 can match only at the beginning, so this is a prefix test;
      // text after the source is left open.
      EXPECT_EQ(said.rfind("'" + std::string(c.path) + "': no intent code in the header; read as " + choice.describe() +
                               ", " + c.source,
                           0),
                0u)
          << said;
    }
  }
}

// The demo's values in a file as SPM or FSL write it: no intent code, the description given.
void writePackageMap(const std::string &path, const char *description) {
  nifti_1_header h;
  // Zeroing first matters beyond the unset fields: scl_slope 0 means in NIfTI that values are
  // stored unscaled, and the zero bytes after a short description terminate it.
  std::memset(&h, 0, sizeof h);
  h.sizeof_hdr = 348;
  h.dim[0] = 3;
  // dim[0] says that three dimensions count; the remaining ones are set to 1, so a product over
  // all seven is still kDemoEdge cubed.
  for (int d = 1; d <= 7; d++) h.dim[d] = d <= 3 ? kDemoEdge : 1;
  h.datatype = DT_FLOAT32;
  h.bitpix = 32;
  h.pixdim[0] = 1;
  h.pixdim[1] = h.pixdim[2] = h.pixdim[3] = static_cast<float>(kDemoVoxelMm);
  // The data begin after the 348 bytes of the header and the 4 bytes of the extension flag, which
  // are written below in that order; 348 + 4 = 352.
  h.vox_offset = 352;
  h.xyzt_units = NIFTI_UNITS_MM;
  h.intent_code = NIFTI_INTENT_NONE;
  std::strncpy(h.descrip, description, sizeof h.descrip - 1);
  // "n+1" marks a single file that holds header and data together; the fourth byte of the magic is
  // its terminating zero.
  std::memcpy(h.magic, "n+1\0", 4);
  const std::vector<float> values = demoMapValues();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(&h), sizeof h);
  // Four zero bytes say that no header extensions follow, so the voxel values start right here.
  out.write("\0\0\0\0", 4);
  out.write(reinterpret_cast<const char *>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

// Runs the whole program on written files, so the choice is checked where a user meets it: the
// summary on standard output and the warning on standard error.
TEST(StatisticChoiceFromHeader, RunsOnSpmAndFslFilesWithoutTypeAndNamesWhatItTookInTheSummary) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  writePackageMap(folder / "spmT_0001.nii", "SPM{T_[20.0]} - contrast 1: demo");
  writePackageMap(folder / "zstat1.nii", "FSL5.0");
  struct Run {
    const char *map;
    const char *summary;
    const char *message;
  };
  // The summary has to match as a whole line, while the message is searched for as a part; for the
  // z map it is therefore cut off after "read as z".
  const Run runs[] = {
      {"spmT_0001.nii", "  statistic             t, df 20, from the description 'SPM{T_[20.0]}' (SPM's convention)",
       "orvalis-run: warning: 'spmT_0001.nii': no intent code in the header; read as t, df 20, from the description "
       "'SPM{T_[20.0]}' (SPM's convention) (--type and --df override what is read)"},
      {"zstat1.nii",
       "  statistic             z (to the plugin: t, df 100000), from the file name 'zstat1' (FSL's name "
       "for a z map)",
       "orvalis-run: warning: 'zstat1.nii': no intent code in the header; read as z"},
  };
  for (const Run &r : runs) {
    SCOPED_TRACE(r.map);
    // Each run gets an output folder named after its map, so the second run finds no results of
    // the first.
    RunResult run = runRunner(folder, {r.map, "--p", "0.001", "--fwhm", "2", "--iterations", "30", "--quiet",
                                       "--no-report", "--out", std::string("out-") + r.map});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(hasLine(run.out, r.summary)) << run.out;
    EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
  }
  // --type t settles the type, but neither the description "FSL5.0" nor the name zstat1 gives a
  // df, so the run ends with status 2 and asks for --df.
  RunResult refused = runRunner(folder, {"zstat1.nii", "--type", "t", "--p", "0.001", "--quiet", "--out", "t"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("pass --df N"), std::string::npos) << refused.err;
}

}  // namespace
