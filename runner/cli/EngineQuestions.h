// The engine's questions at the terminal (--interactive with --method engine), in the
// researcher's words: each shows its default and limits; an empty answer takes the default, an
// answer out of range or unreadable is asked again, end of input keeps the default.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace runner {

struct QuestionTerminal {
  std::FILE *in = stdin;
  std::FILE *prompts = stderr;
};

// A number in [lowest, highest] (open at the low end when lowIsOpen).
double askNumber(const QuestionTerminal &terminal, const std::string &question, double shownDefault, double lowest,
                 double highest, bool lowIsOpen);

// A whole number in [lowest, highest].
int askWhole(const QuestionTerminal &terminal, const std::string &question, int shownDefault, int lowest, int highest);

// The smoothness: one FWHM for every axis or three separated by commas, each above 0 and at most
// highest.
std::array<double, 3> askFwhm(const QuestionTerminal &terminal, const std::array<double, 3> &shownDefault,
                              double highest);

}  // namespace runner
