/*
 * Turns one environment variable into a range-checked whole number, telling apart three outcomes:
 * unset or empty, accepted, and refused with a message that quotes the value.
 */
#include "EnvironmentValues.h"

#include <cstdlib>

namespace runner {

bool wholeNumberFromEnvironment(const char *variable, long lowest, long highest, std::optional<long> &value,
                                std::string &error) {
  value.reset();
  const char *text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return true;
  const std::string shown = std::string(variable) + "='" + text + "'";
  const std::string range = "a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest);
  long long number = 0;
  const char *c = text;
  for (; *c >= '0' && *c <= '9'; c++) {
    number = number * 10 + (*c - '0');
    if (number > highest) break;  // stops before the number can overflow
  }
  // A stop on something other than a digit, or no digit at all, is a wrong form; a stop on a digit
  // means the loop broke off above highest. With a highest of 1024, "12x" is refused here and
  // "5000" by the range check below.
  if (c == text || (*c != '\0' && !(*c >= '0' && *c <= '9'))) {
    error = "the environment variable " + shown + " is not " + range + "; set it to one, or unset it";
    return false;
  }
  if (*c != '\0' || number > highest || number < lowest) {
    error = "the environment variable " + shown + " lies outside its range: it must be " + range +
            "; set it to one, or unset it";
    return false;
  }
  value = static_cast<long>(number);
  return true;
}

}  // namespace runner
