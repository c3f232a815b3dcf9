// The texts and numbers of the plugin's dialogue with its host are settled: the runner and the
// tests recognise the plugin's questions and endings by them, and users know them. Each one
// here against its words as the host shows them.
#include "PluginDialogue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Holds the dialogue constants against literal copies, in one table for texts and one for numbers.
// Each row pairs a constant with its expected value and a label, and a loop at the end of each
// test compares them. A deliberate change to a constant therefore needs the same change in its row
// here.
TEST(PluginDialogue, TextsAreWordForWord) {
  struct Text {
    const char *name;
    // Held as std::string so that the comparison is by content; two const char pointers would be
    // compared by address.
    std::string actual, expected;
  };
  // Spacing counts: the leading space of the iterations prompt, the double spaces in the iteration
  // line and the trailing spaces of the prompts are all part of the match. The two format macros
  // are compared unexpanded, with their % fields. Each prefix row repeats the start of its format,
  // so a printed line can be recognised by the prefix; change both together.
  const Text texts[] = {
      {"map choice", dialogue::kMapChoicePrompt, "Please select the VMP to consider:"},
      {"FWHM", dialogue::kFwhmPrompt, "Full width at half maximum (FWHM, in unit of functional voxels): "},
      {"mask question", dialogue::kMaskQuestion, "Do you like to apply a mask to the random 3d images?"},
      {"mask caption", dialogue::kMaskCaption, "Choose a mask file:"},
      {"mask start folder", dialogue::kMaskStartFolder, ""},
      {"mask filter", dialogue::kMaskFilter, "*.msk"},
      {"iterations", dialogue::kIterationsPrompt,
       " Enter Number of Iterations for simulation (1000 adviced but try first 10 for correct ouput): "},
      {"too few iterations", dialogue::kTooFewIterationsBox,
       "Too few iterations. Alpha extrapolation may not be reliable!"},
      {"alpha", dialogue::kAlphaPrompt, "Please enter the maximum alpha level : "},
      {"table file", dialogue::kTableFileName, "Cluster Table.txt"},
      {"saved maps", dialogue::kSavedMapsFileName, "ClusterLevelCorrected.vmp"},
      {"estimate line", ORVALIS_ESTIMATE_LINE_FORMAT, "Orvalis> Estimated FWHM (in unit of functional voxels) : %f"},
      {"estimate prefix", dialogue::kPluginEstimatePrefix, "Orvalis> Estimated FWHM (in unit of functional voxels) : "},
      {"simulation start", dialogue::kSimulationStartLine, "Orvalis> Starting Montecarlo simulations..."},
      {"iteration line", ORVALIS_ITERATION_LINE_FORMAT,
       "Orvalis> Iteration: %i   Variance: %f   Act. Voxels: %i   Max Cluster size: %i"},
      {"iteration prefix", dialogue::kIterationLinePrefix, "Orvalis> Iteration: "},
      {"completed", dialogue::kCompletedLine, "Plugin> Orvalis plugin completed!"},
      {"no clusters", dialogue::kNoClustersLine,
       "Orvalis> No functional clusters found in the current map. Please try a lower threshold."},
      {"mask not valid", dialogue::kMaskNotValidLine, "Orvalis> Mask not valid! Exiting plugin..."},
      {"too few false positives", dialogue::kTooFewFalsePositivesLine,
       "Orvalis>> Exiting plugin! Incorrect map, mask too small or threshold too high. Please try with a lower "
       "threshold ..."},
      {"too many false positives", dialogue::kTooManyFalsePositivesLine,
       "Orvalis>> Too many false positive voxels. Exiting plugin! Please try with a higher threshold ..."},
      {"too few entries", dialogue::kTooFewEntriesLine,
       "Orvalis> Warning. Too few entries in the table! Please use more iterations ..."},
  };
  // EXPECT rather than ASSERT, so one run reports every row that differs, each with its label.
  for (const Text &t : texts) EXPECT_EQ(t.actual, t.expected) << t.name;
}

TEST(PluginDialogue, DefaultsLimitsAndCodes) {
  struct Number {
    const char *name;
    // A double represents the small integers and the widened floats here exactly, so one type
    // serves all rows without rounding.
    double actual, expected;
  };
  // The alpha limits are floats widened to double. 0.05f widened is about 0.0500000007 and differs
  // from the double 0.05, so the expected side has to go through float as well. Two separate
  // codes, 2 and 3, both stand for a correlation map.
  const Number numbers[] = {
      {"map choice default", dialogue::kMapChoiceDefault, 1},
      {"map choice lowest", dialogue::kMapChoiceLowest, 1},
      {"FWHM lowest", dialogue::kFwhmLowest, 1.0},
      {"FWHM highest", dialogue::kFwhmHighest, 8.0},
      {"mask yes", dialogue::kMaskAnswerYes, 1},
      {"iterations default", dialogue::kIterationsDefault, 10},
      {"iterations lowest", dialogue::kIterationsLowest, 10},
      {"iterations highest", dialogue::kIterationsHighest, 10000},
      {"iterations advised", dialogue::kIterationsAdvised, 500},
      {"alpha default", dialogue::kAlphaDefault, static_cast<double>(0.05f)},
      {"alpha lowest", dialogue::kAlphaLowest, static_cast<double>(0.00045f)},
      {"alpha highest", dialogue::kAlphaHighest, static_cast<double>(0.05f)},
      {"t map", dialogue::kMapTypeT, 1},
      {"correlation map", dialogue::kMapTypeCorrelation, 2},
      {"correlation map, other code", dialogue::kMapTypeCorrelationAlt, 3},
      {"F map", dialogue::kMapTypeF, 4},
  };
  // Exact equality is intended, with no tolerance: a constant that changed from float to double
  // precision would show up here.
  for (const Number &n : numbers) EXPECT_EQ(n.actual, n.expected) << n.name;
}

}  // namespace
