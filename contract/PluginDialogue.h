// The plugin's dialogue with its host, word for word: the questions it asks with their defaults
// and limits, the files it has written, the log lines and message boxes that tell how a run went,
// and the map type codes it reads. The plugin asks and writes exactly these; whoever answers or
// reads them (the command-line runner, the tests) recognises them by the same texts, so a text
// changed here changes on both sides at once.
#pragma once

namespace dialogue {

// --- Questions, with the defaults and limits the plugin hands to the host --------------------

// hmGetIntegerInput: which map of the VMR to work on, from 1 to the number of maps.
inline constexpr char kMapChoicePrompt[] = "Please select the VMP to consider:";
constexpr int kMapChoiceDefault = 1;
constexpr int kMapChoiceLowest = 1;

// hmGetFloatInput: the smoothness, offered at the estimate.
inline constexpr char kFwhmPrompt[] = "Full width at half maximum (FWHM, in unit of functional voxels): ";
constexpr float kFwhmLowest = 1.0f;
constexpr float kFwhmHighest = 8.0f;

// hmYesNoMessageBox: whether to mask the simulated fields; the answer kMaskAnswerYes means yes.
inline constexpr char kMaskQuestion[] = "Do you like to apply a mask to the random 3d images?";
constexpr int kMaskAnswerYes = 1;
// hmGetOpenFileName: the mask file, from no particular folder, filtered to mask files.
inline constexpr char kMaskCaption[] = "Choose a mask file:";
inline constexpr char kMaskStartFolder[] = "";
inline constexpr char kMaskFilter[] = "*.msk";

// hmGetIntegerInput: the number of simulated fields.
inline constexpr char kIterationsPrompt[] =
    " Enter Number of Iterations for simulation (1000 adviced but try first 10 for correct ouput): ";
constexpr int kIterationsDefault = 10;
constexpr int kIterationsLowest = 10;
constexpr int kIterationsHighest = 10000;
// Below this many iterations the alpha values are too coarse to extrapolate; the run says so
// in a message box and goes on.
constexpr int kIterationsAdvised = 500;
inline constexpr char kTooFewIterationsBox[] = "Too few iterations. Alpha extrapolation may not be reliable!";

// hmGetFloatInput: the largest cluster-level alpha accepted.
inline constexpr char kAlphaPrompt[] = "Please enter the maximum alpha level : ";
constexpr float kAlphaDefault = 0.05f;
constexpr float kAlphaLowest = 0.00045f;
constexpr float kAlphaHighest = 0.05f;

// --- Files, in the host process's current folder --------------------------------------------

inline constexpr char kTableFileName[] = "Cluster Table.txt";              // written by the plugin
inline constexpr char kSavedMapsFileName[] = "ClusterLevelCorrected.vmp";  // saved by the host

// --- Log lines that mark the course of a run ------------------------------------------------

// The plugin's own smoothness estimate, before it asks for the FWHM. A macro, so that the
// formatted print can check its arguments.
#define ORVALIS_ESTIMATE_LINE_FORMAT "Orvalis> Estimated FWHM (in unit of functional voxels) : %f"
inline constexpr char kPluginEstimatePrefix[] = "Orvalis> Estimated FWHM (in unit of functional voxels) : ";

inline constexpr char kSimulationStartLine[] = "Orvalis> Starting Montecarlo simulations...";
// One line per simulated field. A macro, so that the formatted print can check its arguments.
#define ORVALIS_ITERATION_LINE_FORMAT "Orvalis> Iteration: %i   Variance: %f   Act. Voxels: %i   Max Cluster size: %i"
inline constexpr char kIterationLinePrefix[] = "Orvalis> Iteration: ";
inline constexpr char kCompletedLine[] = "Plugin> Orvalis plugin completed!";

// The lines of the runs that end without a result.
inline constexpr char kNoClustersLine[] =
    "Orvalis> No functional clusters found in the current map. Please try a lower threshold.";
inline constexpr char kMaskNotValidLine[] = "Orvalis> Mask not valid! Exiting plugin...";
inline constexpr char kTooFewFalsePositivesLine[] =
    "Orvalis>> Exiting plugin! Incorrect map, mask too small or threshold too high. Please try with a lower "
    "threshold ...";
inline constexpr char kTooManyFalsePositivesLine[] =
    "Orvalis>> Too many false positive voxels. Exiting plugin! Please try with a higher threshold ...";
inline constexpr char kTooFewEntriesLine[] =
    "Orvalis> Warning. Too few entries in the table! Please use more iterations ...";

// --- Map type codes of the map's parameter record (MapType) ---------------------------------

constexpr int kMapTypeT = 1;
constexpr int kMapTypeCorrelation = 2;
constexpr int kMapTypeCorrelationAlt = 3;  // also a correlation map
constexpr int kMapTypeF = 4;

namespace detail {
constexpr bool startsWith(const char *text, const char *prefix) {
  return *prefix == '\0' || (*text == *prefix && startsWith(text + 1, prefix + 1));
}
}  // namespace detail
static_assert(detail::startsWith(ORVALIS_ITERATION_LINE_FORMAT, kIterationLinePrefix),
              "the iteration lines are recognised by their prefix");
static_assert(detail::startsWith(ORVALIS_ESTIMATE_LINE_FORMAT, kPluginEstimatePrefix),
              "the estimate line is recognised by its prefix");

}  // namespace dialogue
