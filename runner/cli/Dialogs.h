// Answering the plugin's dialogs: from the command line, or by asking at the terminal.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PluginDialogue.h"
#include "StandInHost.h"

namespace runner {

// The plugin's dialogs, recognised by their prompts.
using dialogue::kAlphaPrompt;
using dialogue::kFwhmPrompt;
using dialogue::kIterationsPrompt;
using dialogue::kMapChoicePrompt;
using dialogue::kMaskCaption;
using dialogue::kMaskQuestion;
// The plugin's log line that gives its own smoothness estimate, up to the number.
using dialogue::kPluginEstimatePrefix;

// The plugin's estimate from its log line (NaN when the plugin logged one that is not a number);
// empty for any other line.
std::optional<double> pluginEstimateOfLogLine(const std::string &line);

// Turns a mask the user named into a file the stand-in host loads; false with a message.
using MaskPreparer = std::function<bool(const std::string &userPath, std::string &hostPath, std::string &error)>;

// The answers asked for on the command line. Interactive, a value given here is the default
// offered at its prompt; one not given offers the plugin's own default.
struct AnswerPlan {
  std::optional<double> fwhm;       // --fwhm; absent: the estimate below, or the plugin's
  std::optional<double> estimate;   // the runner's own smoothness estimate, when it made one
  bool answerWithEstimate = false;  // answer with `estimate`; else with the plugin's (a NaN: `estimate`)
  std::string maskPath;             // empty: no mask
  std::optional<int> iterations;    // absent: kDefaultIterations
  std::optional<double> alpha;      // absent: kDefaultAlpha
  bool interactive = false;
};

// What was answered (for the progress display and the summary) and what went wrong.
struct AnswerRecord {
  std::optional<float> fwhm;
  std::optional<float> fwhmEstimate;     // the plugin's own estimate, offered as the default
  std::optional<double> pluginEstimate;  // noted by the caller from the plugin's log line
  bool estimateForNaN = false;           // the runner's estimate stood in for a plugin estimate that is not a number
  std::optional<int> iterations;
  std::optional<float> alpha;
  bool maskUsed = false;
  std::vector<std::string> problems;  // messages naming the option or the question
  std::vector<std::string> warnings;  // what the answers assumed (printed too), for the page and the record
};

struct Terminal {
  std::FILE *in = stdin;        // answers typed by the user
  std::FILE *prompts = stderr;  // questions, so that standard output keeps the log
  std::FILE *echo = stdout;     // non-interactive answers, beside the log
};

// A responder for the stand-in host. Non-interactive, it answers every dialog the run asks from
// the plan (the map choice with 1, the FWHM with --fwhm or an estimate kept within the dialog's
// limits, the mask question and file, the iterations, the alpha) and echoes each question with
// its answer. A plugin estimate that is not a number (record.pluginEstimate NaN) is never taken:
// the runner's estimate stands in, or without one the question is refused naming --fwhm.
// Interactive, it shows each prompt with its default (for the iterations the runner's 1000, for
// the FWHM the estimate the batch answer would take) and limits and reads a line:
// empty takes the default, an unreadable or out-of-range answer is asked again, end of input
// leaves the dialog unanswered (the plugin then ends the run). An answer outside the dialog's
// limits or a question the runner does not know is recorded in record.problems and left
// unanswered.
standin::Responder makeResponder(const AnswerPlan &plan, AnswerRecord &record, MaskPreparer prepareMask,
                                 Terminal terminal = Terminal{});

}  // namespace runner
