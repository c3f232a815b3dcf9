// Scanning a text for signed decimal whole numbers.
#include "text_scanning.h"

#include <climits>

namespace {

constexpr int kMinusSign = 45;  // '-'
constexpr int kDigitLow = 48;   // '0'
constexpr int kDigitHigh = 57;  // '9'
constexpr int kRadix = 10;
// Largest magnitude a digit run can stand for in an int: that of INT_MIN. Accumulation stops
// growing there, so a long run can neither overflow nor wrap.
constexpr long long kMagnitudeCap = -static_cast<long long>(INT_MIN);

// Character codes compare as signed, whatever the platform's plain char is.
inline int code(const char text[], int position) { return static_cast<signed char>(text[position]); }

inline bool inRange(int c, int low, int high) { return c >= low && c <= high; }

}  // namespace

int ASCII_FindNr(int start, char text[], bool &positive, int minusChar, int low, int high) {
  int position = start;
  for (;;) {
    int c = code(text, position);
    if (inRange(c, low, high) || c == 0) return position;
    positive = c != minusChar;
    position++;
  }
}

int ASCII_FindNotNr(int start, char text[], int low, int high) {
  int position = start;
  for (;;) {
    int c = code(text, position);
    if (!inRange(c, low, high) || c == 0) return position;
    position++;
  }
}

int ASCII_Nr(int start, int &end, char text[]) {
  bool positive = true;
  int first = ASCII_FindNr(start, text, positive, kMinusSign, kDigitLow, kDigitHigh);
  int stop = ASCII_FindNotNr(first, text, kDigitLow, kDigitHigh);
  end = stop;
  long long magnitude = 0;
  for (int position = first; position < stop; position++) {
    magnitude = magnitude * kRadix + (code(text, position) - kDigitLow);
    if (magnitude > kMagnitudeCap) magnitude = kMagnitudeCap;
  }
  if (positive) return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
  return static_cast<int>(-magnitude);
}
