/*
 * Asks for numbers at a terminal, repeating each question with its range and default until a line
 * passes the checks. An empty line and the end of input both return the shown default, so a caller
 * gets a value in every case and closed input cannot loop. That default is returned without a
 * range check, so the caller must pass a suitable one.
 */
#include "EngineQuestions.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace runner {
namespace {

// One line of the answer without its line end; false at the end of input.
bool readAnswer(std::FILE *in, std::string &line) {
  line.clear();
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  // A last line without a line end still counts; only an end of input with nothing read gives
  // false. A blank line gives true with empty text.
  if (c == EOF && line.empty()) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && line[start] == ' ') start++;
  line.erase(0, start);
  return true;
}

// Trailing text such as "1.5x" fails, and so does 1e999, which strtod turns into an infinity.
bool numberOf(const std::string &text, double &value) {
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && end != text.c_str() && *end == '\0' && std::isfinite(value);
}

std::string shown(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

double askNumber(const QuestionTerminal &terminal, const std::string &question, double shownDefault, double lowest,
                 double highest, bool lowIsOpen) {
  while (true) {
    std::fprintf(terminal.prompts, "%s (%s %s to %s) [%s]: ", question.c_str(), lowIsOpen ? "above" : "from",
                 shown(lowest).c_str(), shown(highest).c_str(), shown(shownDefault).c_str());
    std::fflush(terminal.prompts);
    std::string line;
    if (!readAnswer(terminal.in, line)) {
      std::fprintf(terminal.prompts, "\n");
      return shownDefault;
    }
    if (line.empty()) return shownDefault;
    double value = 0;
    // With lowest 0, an answer of 0 passes only when lowIsOpen is false; the upper limit is always
    // included.
    if (numberOf(line, value) && (lowIsOpen ? value > lowest : value >= lowest) && value <= highest) return value;
    std::fprintf(terminal.prompts, "  '%s' is not a number in that range\n", line.c_str());
  }
}

int askWhole(const QuestionTerminal &terminal, const std::string &question, int shownDefault, int lowest, int highest) {
  while (true) {
    std::fprintf(terminal.prompts, "%s (%d to %d) [%d]: ", question.c_str(), lowest, highest, shownDefault);
    std::fflush(terminal.prompts);
    std::string line;
    if (!readAnswer(terminal.in, line)) {
      std::fprintf(terminal.prompts, "\n");
      return shownDefault;
    }
    if (line.empty()) return shownDefault;
    double value = 0;
    // All tests run on the double before the cast, so the conversion stays within int. "1e3" is
    // accepted as 1000, while "2.5" is not.
    if (numberOf(line, value) && value == std::floor(value) && value >= lowest && value <= highest)
      return static_cast<int>(value);
    std::fprintf(terminal.prompts, "  '%s' is not a whole number in that range\n", line.c_str());
  }
}

std::array<double, 3> askFwhm(const QuestionTerminal &terminal, const std::array<double, 3> &shownDefault,
                              double highest) {
  // Equal axes are offered as one number: 3,3,3 shows "3", but 3,3,2.5 shows all three.
  const bool same = shownDefault[0] == shownDefault[1] && shownDefault[1] == shownDefault[2];
  const std::string offered =
      same ? shown(shownDefault[0])
           : shown(shownDefault[0]) + "," + shown(shownDefault[1]) + "," + shown(shownDefault[2]);
  while (true) {
    std::fprintf(terminal.prompts,
                 "Smoothness of the map: FWHM in voxels, one for every axis or x,y,z (above 0 to %s) [%s]: ",
                 shown(highest).c_str(), offered.c_str());
    std::fflush(terminal.prompts);
    std::string line;
    if (!readAnswer(terminal.in, line)) {
      std::fprintf(terminal.prompts, "\n");
      return shownDefault;
    }
    if (line.empty()) return shownDefault;
    std::vector<double> axes;
    bool readable = true;
    std::size_t start = 0;
    // For "6,6,5" the pieces start at 0, 2 and 4. An empty piece, as in "6,,5" or "6,", is
    // unreadable and ends the loop.
    while (readable) {
      const std::size_t comma = line.find(',', start);
      double value = 0;
      readable = numberOf(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start), value) &&
                 value > 0 && value <= highest;
      axes.push_back(value);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Two values, or more than three, match neither count and fall through to the message.
    if (readable && axes.size() == 1) return {axes[0], axes[0], axes[0]};
    if (readable && axes.size() == 3) return {axes[0], axes[1], axes[2]};
    std::fprintf(terminal.prompts, "  '%s' is not one FWHM or three in that range\n", line.c_str());
  }
}

}  // namespace runner
