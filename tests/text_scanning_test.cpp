// Reading signed whole numbers from a text: the documented examples, texts without a number, runs
// beyond the int range, and the two search routines on their own.
#include "text_scanning.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

// A writable copy of a text with its terminating zero.
std::vector<char> textOf(const char *literal) { return std::vector<char>(literal, literal + std::strlen(literal) + 1); }

struct NumberCase {
  const char *name;
  const char *text;
  int start;
  int value;
  int end;
};

void PrintTo(const NumberCase &c, std::ostream *os) { *os << c.name; }

class ReadNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumber, ValueAndEndPosition) {
  const NumberCase &c = GetParam();
  std::vector<char> text = textOf(c.text);
  int end = -1;
  EXPECT_EQ(ASCII_Nr(c.start, end, text.data()), c.value);
  EXPECT_EQ(end, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadNumber,
    ::testing::Values(NumberCase{"minusBeforeDigits", "abc-42xyz", 0, -42, 6},
                      NumberCase{"blankAfterMinusResetsSign", "- 7", 0, 7, 3},
                      NumberCase{"twoMinusSigns", "--5", 0, -5, 3}, NumberCase{"leadingZeros", "0042", 0, 42, 4},
                      NumberCase{"startInsideRun", "x12", 2, 2, 3},
                      NumberCase{"minusBeforeStartIgnored", "-5", 1, 5, 2},
                      NumberCase{"digitsThenMore", "12 34", 0, 12, 2}, NumberCase{"secondNumber", "12 -34", 2, -34, 6},
                      NumberCase{"highByteBeforeMinus", "\xb5-3", 0, -3, 3},
                      // No digit before the terminating zero: 0, with the end at the terminator.
                      NumberCase{"noDigit", "abc", 0, 0, 3}, NumberCase{"emptyText", "", 0, 0, 0},
                      NumberCase{"minusThenEnd", "ab-", 0, 0, 3}, NumberCase{"startAtTerminator", "17", 2, 0, 2},
                      // The int limits are read exactly; beyond them the value saturates.
                      NumberCase{"largestInt", "2147483647", 0, INT_MAX, 10},
                      NumberCase{"smallestInt", "-2147483648", 0, INT_MIN, 11},
                      NumberCase{"justAboveLargest", "2147483648", 0, INT_MAX, 10},
                      NumberCase{"justBelowSmallest", "-2147483649", 0, INT_MIN, 11},
                      NumberCase{"longPositiveRun", "a99999999999999999999999999b", 0, INT_MAX, 27},
                      NumberCase{"longNegativeRun", "-18446744073709551616", 0, INT_MIN, 21}),
    [](const ::testing::TestParamInfo<NumberCase> &info) { return info.param.name; });

TEST(FindNr, SignFlagFollowsThePassedOverCharacters) {
  struct Case {
    const char *text;
    int start;
    int minusChar;
    bool flagBefore;
    int position;
    bool flagAfter;
  } cases[] = {
      {"5", 0, '-', false, 0, false},   // nothing passed over: the caller's flag stays
      {"-5", 0, '-', true, 1, false},   // minus right before the digit
      {"-a5", 0, '-', false, 2, true},  // another character after the minus
      {"~7", 0, '~', true, 1, false},   // any character can serve as the minus sign
      {"-x", 0, '-', false, 2, true},   // stops at the terminator after passing the x
      {"a-", 0, '-', true, 2, false},   // stops at the terminator after the minus
  };
  for (const Case &c : cases) {
    std::vector<char> text = textOf(c.text);
    bool positive = c.flagBefore;
    EXPECT_EQ(ASCII_FindNr(c.start, text.data(), positive, c.minusChar, '0', '9'), c.position) << c.text;
    EXPECT_EQ(positive, c.flagAfter) << c.text;
  }
}

TEST(FindNr, ComparesCharactersAsSigned) {
  // 0xe9 is -23 as a signed char: inside -128..-1, below every digit.
  std::vector<char> text = textOf(
      "ab\xe9"
      "9");
  bool positive = true;
  EXPECT_EQ(ASCII_FindNr(0, text.data(), positive, '-', -128, -1), 2);
  EXPECT_EQ(ASCII_FindNr(0, text.data(), positive, '-', '0', '9'), 3);
}

TEST(FindNotNr, EndOfTheRun) {
  struct Case {
    const char *text;
    int start, low, high, position;
  } cases[] = {
      {"12a", 0, '0', '9', 2},       {"a12", 0, '0', '9', 0},  // outside at the start: the start itself
      {"123", 0, '0', '9', 3},                                 // the run reaches the terminating zero
      {"123", 1, '0', '9', 3},       {"abc", 0, 0, 127, 3},    // a range that holds code 0 still ends at the terminator
      {"\xe9\xe9z", 0, -128, -1, 2},
  };
  for (const Case &c : cases) {
    std::vector<char> text = textOf(c.text);
    EXPECT_EQ(ASCII_FindNotNr(c.start, text.data(), c.low, c.high), c.position) << c.text;
  }
}

}  // namespace
