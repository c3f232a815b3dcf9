/*
 * Answers a host's dialogs, either from a prepared plan or by prompting at a terminal, and records
 * what was answered. Each dialog is matched by kind and prompt to a known question, then goes down
 * the batch path or the interactive one. Both give an empty optional when no answer is possible,
 * after adding a message to the record's problems. The answered values are noted only once an
 * answer exists, so a refusal leaves them unset. The plugin's logged estimate has to be in the
 * record before the smoothness dialog arrives, because the choice of value depends on it.
 */
#include "Dialogs.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "RunnerOptions.h"

namespace runner {

// A line shorter than the prefix compares unequal, so the pointer past the prefix is formed only
// when those characters exist. Text after the number is ignored, and an infinity also comes back
// as NaN, which leaves callers one case to test.
std::optional<double> pluginEstimateOfLogLine(const std::string &line) {
  const std::size_t n = std::strlen(kPluginEstimatePrefix);
  if (line.compare(0, n, kPluginEstimatePrefix) != 0) return std::nullopt;
  const char *text = line.c_str() + n;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  // "%f" of a NaN prints "nan" or "-nan"; anything unreadable is not a number either.
  if (end == text || !std::isfinite(value)) return std::nan("");
  return value;
}

namespace {

constexpr int kMapChoice = 1;  // the runner lays out a single map

using standin::Answer;
using standin::Dialog;
using standin::DialogKind;

// Text made of blanks alone becomes empty, which the prompts take as choosing the default.
std::string trimmed(const std::string &text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Six significant digits, so 2.3456789 is shown as 2.34568; use it for messages, not for values
// that are read back.
std::string formatted(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The whole text must be consumed, so "12x" and "3.5" fail. errno is cleared first because strtol
// sets it on overflow but does not reset it on success. value may be overwritten even when the
// result is false.
bool parseInteger(const std::string &text, long &value) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

// Same rules as for whole numbers, and it also turns down "nan" and "inf", which strtod itself
// reads without complaint.
bool parseReal(const std::string &text, double &value) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(value);
}

// Float dialogs compare in the host's single precision.
bool withinFloatLimits(double value, const Dialog &dialog) {
  // Narrowing both sides lets a limit that began as a float admit the same decimal typed by the
  // user: 0.1f widened is 0.10000000149, above the double 0.1, yet both narrow to one float. A NaN
  // fails both comparisons.
  float v = static_cast<float>(value);
  return v >= static_cast<float>(dialog.minValue) && v <= static_cast<float>(dialog.maxValue);
}

enum class Question { MapChoice, Fwhm, MaskQuestion, MaskFile, Iterations, Alpha, Unknown };

// Kind and prompt must both match, the prompt exactly and with its blanks; a known prompt under
// another kind of dialog is Unknown.
Question questionOf(const Dialog &dialog) {
  switch (dialog.kind) {
    case DialogKind::Integer:
      if (dialog.prompt == kMapChoicePrompt) return Question::MapChoice;
      if (dialog.prompt == kIterationsPrompt) return Question::Iterations;
      break;
    case DialogKind::Float:
      if (dialog.prompt == kFwhmPrompt) return Question::Fwhm;
      if (dialog.prompt == kAlphaPrompt) return Question::Alpha;
      break;
    case DialogKind::YesNo:
      if (dialog.prompt == kMaskQuestion) return Question::MaskQuestion;
      break;
    case DialogKind::FileName:
      if (dialog.prompt == kMaskCaption) return Question::MaskFile;
      break;
  }
  return Question::Unknown;
}

// getline allocates with malloc, so its buffer has to go back through free rather than delete.
struct LineFree {
  void operator()(char *line) const { std::free(line); }
};

// One line from the terminal without its line end; false at end of input.
bool readLine(std::FILE *in, std::string &line) {
  char *buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t length = ::getline(&buffer, &capacity, in);
  // Ownership is taken before the length is tested, because getline may have allocated the buffer
  // even when it reports failure.
  std::unique_ptr<char, LineFree> owner(buffer);
  if (length < 0) return false;
  line = trimmed(std::string(buffer, static_cast<std::size_t>(length)));
  return true;
}

class Responder {
 public:
  Responder(const AnswerPlan &plan, AnswerRecord &record, MaskPreparer prepareMask, Terminal terminal)
      : plan_(plan), record_(record), prepareMask_(std::move(prepareMask)), terminal_(terminal) {}

  std::optional<Answer> operator()(const Dialog &dialog) {
    const Question question = questionOf(dialog);
    // Noted before an answer is chosen, so the plugin's offer is on record even when the question
    // is then refused.
    if (question == Question::Fwhm) record_.fwhmEstimate = static_cast<float>(dialog.defaultValue);
    std::optional<Answer> answer = plan_.interactive ? ask(dialog, question) : fromPlan(dialog, question);
    if (answer) note(question, *answer);
    return answer;
  }

 private:
  // Numbers are stored in the narrowed type that the answer has. The mask counts as used only once
  // a file has been supplied, not after a mere yes to the mask question.
  void note(Question question, const Answer &answer) {
    switch (question) {
      case Question::Fwhm: record_.fwhm = static_cast<float>(answer.number); break;
      case Question::Iterations: record_.iterations = static_cast<int>(answer.number); break;
      case Question::Alpha: record_.alpha = static_cast<float>(answer.number); break;
      case Question::MaskFile: record_.maskUsed = true; break;
      default: break;
    }
  }

  // A null stream silences the echo. The separating space is added only when a non-empty prompt
  // lacks one at its end, so "Alpha" with 0.05 prints "? Alpha 0.05".
  void echo(const Dialog &dialog, const std::string &answer) {
    if (terminal_.echo == nullptr) return;
    std::fprintf(terminal_.echo, "? %s%s%s\n", dialog.prompt.c_str(),
                 dialog.prompt.empty() || dialog.prompt.back() == ' ' ? "" : " ", answer.c_str());
    std::fflush(terminal_.echo);
  }

  std::optional<Answer> refuse(const std::string &problem) {
    record_.problems.push_back(problem);
    return std::nullopt;
  }

  std::optional<Answer> fromPlan(const Dialog &dialog, Question question) {
    switch (question) {
      case Question::MapChoice: echo(dialog, std::to_string(kMapChoice)); return standin::integerAnswer(kMapChoice);
      case Question::Fwhm: {
        // A value the user gave explicitly is refused when it is out of range, never moved; only
        // estimates are moved to a limit further down.
        if (plan_.fwhm && !withinFloatLimits(*plan_.fwhm, dialog))
          return refuse("--fwhm " + formatted(*plan_.fwhm) + ": the smoothness must lie from " +
                        formatted(dialog.minValue) + " to " + formatted(dialog.maxValue) + " voxels");
        // This test has to precede batchFwhm, which without an estimate would fall back to the
        // dialog's default although the plugin logged a NaN.
        if (!plan_.fwhm && pluginEstimateIsNaN() && !plan_.estimate)
          return refuse(
              "the plugin's smoothness estimate is not a number (the map may hold values too large for its "
              "sums) and the runner has no estimate of its own; give the smoothness with --fwhm F");
        double fwhm = batchFwhm(dialog);
        // With limits 1 to 20, an estimate of 25 is answered as 20 and leaves a warning, so the
        // run goes on and the change stays visible.
        if (!plan_.fwhm && !withinFloatLimits(fwhm, dialog)) {
          double kept = keptWithin(fwhm, dialog);
          char text[256];
          std::snprintf(text, sizeof text,
                        "the estimated FWHM %g lies outside the dialog's limits %g to %g; %g is used (set it with "
                        "--fwhm, or use --method engine, which takes any smoothness)",
                        fwhm, dialog.minValue, dialog.maxValue, kept);
          record_.warnings.push_back(text);
          if (terminal_.prompts != nullptr) std::fprintf(terminal_.prompts, "orvalis-run: warning: %s\n", text);
          fwhm = kept;
        }
        echo(dialog, formatted(static_cast<float>(fwhm)));
        return standin::floatAnswer(static_cast<float>(fwhm));
      }
      case Question::MaskQuestion: {
        int yes = plan_.maskPath.empty() ? 0 : 1;
        echo(dialog, yes ? "yes" : "no");
        return standin::yesNoAnswer(yes);
      }
      case Question::MaskFile: {
        std::string hostPath, error;
        if (plan_.maskPath.empty()) return refuse("the plugin asked for a mask file, but no --mask was given");
        // The preparer may be an empty function, and calling that would throw, so it is tested
        // first.
        if (!prepareMask_ || !prepareMask_(plan_.maskPath, hostPath, error)) return refuse("--mask: " + error);
        // The echo shows the path the user named, while the answer carries the prepared one.
        echo(dialog, plan_.maskPath);
        return standin::fileAnswer(hostPath);
      }
      case Question::Iterations: {
        int iterations = plan_.iterations.value_or(kDefaultIterations);
        if (iterations < dialog.minValue || iterations > dialog.maxValue)
          return refuse("--iterations " + std::to_string(iterations) + ": the number of iterations must lie from " +
                        formatted(dialog.minValue) + " to " + formatted(dialog.maxValue));
        echo(dialog, std::to_string(iterations));
        return standin::integerAnswer(iterations);
      }
      case Question::Alpha: {
        double alpha = plan_.alpha.value_or(kDefaultAlpha);
        if (!withinFloatLimits(alpha, dialog))
          return refuse("--alpha " + formatted(alpha) + ": the maximum alpha must lie from " +
                        formatted(static_cast<float>(dialog.minValue)) + " to " +
                        formatted(static_cast<float>(dialog.maxValue)));
        echo(dialog, formatted(alpha));
        return standin::floatAnswer(static_cast<float>(alpha));
      }
      case Question::Unknown: break;
    }
    return refuse("the plugin asked a question the runner cannot answer: '" + dialog.prompt + "'");
  }

  // An estimate that was never logged counts as not NaN, so the dialog's default is then trusted
  // as the plugin's value.
  bool pluginEstimateIsNaN() const { return record_.pluginEstimate && std::isnan(*record_.pluginEstimate); }

  // Call it only with a value already found outside the limits: whatever is neither NaN nor below
  // the minimum becomes the maximum. With limits 1 to 20, 0.4 and NaN give 1, and 25 gives 20.
  static double keptWithin(double fwhm, const Dialog &dialog) {
    return std::isnan(fwhm) || fwhm < dialog.minValue ? dialog.minValue : dialog.maxValue;
  }

  // The FWHM a batch run answers with: --fwhm, else the runner's estimate where it is asked for
  // or stands in for a plugin estimate that is not a number, else the plugin's estimate.
  double batchFwhm(const Dialog &dialog) {
    if (plan_.fwhm) return *plan_.fwhm;
    if (plan_.estimate && (plan_.answerWithEstimate || pluginEstimateIsNaN())) {
      // Only an estimate standing in for a NaN is flagged and warned about; one the plan asked for
      // is returned quietly.
      if (!plan_.answerWithEstimate) {
        record_.estimateForNaN = true;
        char text[256];
        std::snprintf(text, sizeof text,
                      "the plugin's smoothness estimate is not a number; the runner's estimate %.2f voxels is used "
                      "instead (set it with --fwhm)",
                      *plan_.estimate);
        record_.warnings.push_back(text);
        if (terminal_.prompts != nullptr) std::fprintf(terminal_.prompts, "orvalis-run: warning: %s\n", text);
      }
      return *plan_.estimate;
    }
    return dialog.defaultValue;
  }

  // The default offered at the terminal: the command line's value, else what a batch run would
  // answer (kept within the dialog's limits), else the plugin's.
  double offeredNumber(const Dialog &dialog, Question question) {
    // Picks the smoothness by the same rule as batchFwhm but records and prints nothing, since a
    // single round of ask can call it twice, for the hint and for an empty line.
    switch (question) {
      case Question::Fwhm: {
        // Offered as given, even outside the limits; an empty line then fails the range test in
        // ask and the question is put again.
        if (plan_.fwhm) return *plan_.fwhm;
        double fwhm = plan_.estimate && (plan_.answerWithEstimate || pluginEstimateIsNaN()) ? *plan_.estimate
                                                                                            : dialog.defaultValue;
        return withinFloatLimits(fwhm, dialog) ? fwhm : keptWithin(fwhm, dialog);
      }
      case Question::Iterations: return plan_.iterations.value_or(kDefaultIterations);
      case Question::Alpha: return plan_.alpha ? *plan_.alpha : dialog.defaultValue;
      default: return dialog.defaultValue;
    }
  }

  std::optional<Answer> ask(const Dialog &dialog, Question question) {
    std::FILE *out = terminal_.prompts;
    const std::string prompt = trimmed(dialog.prompt);
    // Each continue inside the switches below restarts this loop, so a rejected line prints its
    // reason and then the full prompt again. The prompts stream must not be null on this path.
    for (;;) {
      std::string hint;
      switch (dialog.kind) {
        case DialogKind::Integer:
        case DialogKind::Float:
          hint = "[default " + formatted(static_cast<float>(offeredNumber(dialog, question))) + "; " +
                 formatted(static_cast<float>(dialog.minValue)) + " to " +
                 formatted(static_cast<float>(dialog.maxValue)) + "]";
          break;
        case DialogKind::YesNo:
          hint = std::string("[y/n; default ") + (plan_.maskPath.empty() ? "n" : "y") + "]";
          break;
        case DialogKind::FileName:
          hint = "[NIfTI or .msk" + (plan_.maskPath.empty() ? std::string("") : "; default " + plan_.maskPath) + "]";
          break;
      }
      std::fprintf(out, "%s %s: ", prompt.c_str(), hint.c_str());
      std::fflush(out);
      std::string line;
      if (!readLine(terminal_.in, line)) {
        std::fprintf(out, "\n");
        // Returning here is what ends the loop on a closed input, which could otherwise never
        // supply an acceptable line.
        return refuse("no answer to '" + prompt + "' (end of input)");
      }
      switch (dialog.kind) {
        case DialogKind::Integer: {
          long value = 0;
          // The offered number is a double, so it is rounded to the nearest whole one (4.6 becomes
          // 5) and still has to pass the limits below.
          if (line.empty())
            value = std::lround(offeredNumber(dialog, question));
          else if (!parseInteger(line, value)) {
            std::fprintf(out, "  please enter a whole number\n");
            continue;
          }
          // Compared before the narrowing to int, so with limits that fit an int a huge typed
          // number is turned down instead of being cut to another value.
          if (value < dialog.minValue || value > dialog.maxValue) {
            std::fprintf(out, "  please enter a number from %g to %g\n", dialog.minValue, dialog.maxValue);
            continue;
          }
          return standin::integerAnswer(static_cast<int>(value));
        }
        case DialogKind::Float: {
          double value = 0;
          if (line.empty())
            value = offeredNumber(dialog, question);
          else if (!parseReal(line, value)) {
            std::fprintf(out, "  please enter a number\n");
            continue;
          }
          if (!withinFloatLimits(value, dialog)) {
            std::fprintf(out, "  please enter a number from %g to %g\n", static_cast<float>(dialog.minValue),
                         static_cast<float>(dialog.maxValue));
            continue;
          }
          return standin::floatAnswer(static_cast<float>(value));
        }
        case DialogKind::YesNo: {
          // An empty line is replaced by the default's spelling, so the tests below handle both
          // cases. Other spellings, such as "YES", are asked again.
          if (line.empty()) line = plan_.maskPath.empty() ? "n" : "y";
          if (line == "y" || line == "yes" || line == "Y") return standin::yesNoAnswer(1);
          if (line == "n" || line == "no" || line == "N") return standin::yesNoAnswer(0);
          std::fprintf(out, "  please answer y or n\n");
          continue;
        }
        case DialogKind::FileName: {
          // Without a planned mask the line stays empty, and the next test asks again.
          if (line.empty()) line = plan_.maskPath;
          if (line.empty()) {
            std::fprintf(out, "  please name a mask file\n");
            continue;
          }
          std::string hostPath, error;
          // Unlike the batch path, a mask that cannot be prepared is no refusal here: the message
          // is shown and another name can be typed.
          if (!prepareMask_ || !prepareMask_(line, hostPath, error)) {
            std::fprintf(out, "  %s\n", error.c_str());
            continue;
          }
          return standin::fileAnswer(hostPath);
        }
      }
    }
  }

  // A copy, so later changes to the caller's plan have no effect on the answers.
  AnswerPlan plan_;
  // Held by reference and written while dialogs are answered, so the caller's record must outlive
  // every copy of the responder.
  AnswerRecord &record_;
  MaskPreparer prepareMask_;
  Terminal terminal_;
};

}  // namespace

standin::Responder makeResponder(const AnswerPlan &plan, AnswerRecord &record, MaskPreparer prepareMask,
                                 Terminal terminal) {
  // Shared ownership keeps the object alive inside the returned callable, and copies of that
  // callable all use the same plan and record.
  auto responder = std::make_shared<Responder>(plan, record, std::move(prepareMask), terminal);
  return [responder](const Dialog &dialog) { return (*responder)(dialog); };
}

}  // namespace runner
