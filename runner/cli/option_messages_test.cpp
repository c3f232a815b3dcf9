// Messages about the numbers of the command line quote them as the user typed them: a p of
// -1e-30 is refused as "-1e-30", not as a rounded "-0.000000".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner_test_support.h"

using namespace runnertest;

namespace {

TEST(OptionMessages, QuoteTheNumbersAsTyped) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  RunResult demo = runRunner(folder, {"--demo", "--iterations", "10", "--quiet", "--no-report", "--out", "demo"});
  ASSERT_EQ(demo.status, 0) << demo.err;
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {{"--p", "-1e-30"}, "orvalis-run: error: --p -1e-30: a p must lie between 0 and 1"},
      {{"--p", "1.0000"}, "orvalis-run: error: --p 1.0000: a p must lie between 0 and 1"},
      {{"--threshold", "1e999"}, "orvalis-run: error: --threshold 1e999: not a finite number"},
      {{"--threshold", "3.5e38"}, "orvalis-run: error: --threshold 3.5e38: beyond the range"},
      {{"--p", "0.001", "--fwhm", "0.00"}, "orvalis-run: error: --fwhm 0.00: the smoothness must lie above 0"},
      {{"--p", "0.001", "--vmax", "-0.0"}, "orvalis-run: error: --vmax -0.0: the colour range's end must be"},
      // Past parsing: the statistic's own checks quote the number too.
      {{"--threshold", "-0.50"}, "orvalis-run: error: --threshold -0.50: the threshold"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"demo/demo_tmap.nii.gz", "--method", "desktop", "--quiet", "--out", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    RunResult run = runRunner(folder, args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
