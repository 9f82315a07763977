/*
 * Checks ScanPattern, a reader in the style of sscanf, by comparing both the count it returns and
 * what reached the targets. The count covers stored conversions, and %n is not among them even
 * when it stores a position. A scan that fails partway keeps the targets it has filled and leaves
 * later ones alone, so the tests give theirs known starting values.
 */
#include "Scan.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>

namespace {

struct IntCase {
  const char* text;
  int stored;  // conversions the pattern "%i.%i" stores
  int a, b;
};

TEST(ScanPattern, ReadsIntegersTheWayPercentIDoes) {
  const IntCase cases[] = {
      {"10.20", 2, 10, 20},
      {"0x1f.0X10", 2, 31, 16},
      {"010.08", 2, 8, 0},  // octal; the 8 stops the second number after its 0
      {"-5.+7", 2, -5, 7},
      {"  3. 4", 2, 3, 4},  // %i skips white space before a number
      {"0x.1", 1, 0, 0},    // "0x" without a hex digit reads the 0, then 'x' stops
      {"x.1", 0, 0, 0},
      {"", 0, 0, 0},
      {"7", 1, 7, 0},
      {"99999999999.1", 2, INT_MAX, 1},
      {"-99999999999.1", 2, INT_MIN, 1},
      {"2147483647.-2147483648", 2, INT_MAX, INT_MIN},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Zero is also what an unfilled target shows in the table, so it is the stored count that
    // tells 0x.1, which did read a 0, from x.1, which read nothing.
    int a = 0, b = 0;
    EXPECT_EQ(ScanPattern(c.text, "%i.%i", &a, &b), c.stored);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
}

TEST(ScanPattern, WhiteSpaceInPatternMatchesAnyRunOrNone) {
  int n = -1, v = 0;
  EXPECT_EQ(ScanPattern(":PPRAGMA USELEVEL 31", ":PPRAGMA USELEVEL %i", &v), 1);
  EXPECT_EQ(v, 31);
  EXPECT_EQ(ScanPattern(":PPRAGMA \t USELEVEL7", ":PPRAGMA USELEVEL %i", &v), 1);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ScanPattern("ab  cd", "ab %n", &n), 0);
  EXPECT_EQ(n, 4);
  n = -1;
  EXPECT_EQ(ScanPattern("ab", "ab %n", &n), 0);  // none at the end still matches
  EXPECT_EQ(n, 2);
}

TEST(ScanPattern, StopsAtFirstMismatchLeavingLaterTargetsAlone) {
  int a = -1, b = -1, n = -1;
  EXPECT_EQ(ScanPattern(":H1;2 x", ":H%i:%i %n", &a, &b, &n), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, -1);
  EXPECT_EQ(n, -1);
}

TEST(ScanPattern, StringsAreBoundedByWidthAndWhiteSpace) {
  char s[5] = "????";
  char t[5] = "????";
  // The width counts characters without the closing NUL, so %4s fills all five bytes of the
  // buffer.
  EXPECT_EQ(ScanPattern("u=abcdefg", "u=%4s", s), 1);
  EXPECT_STREQ(s, "abcd");
  EXPECT_EQ(ScanPattern("u= ab cd", "u=%4s %4s", s, t), 2);
  EXPECT_STREQ(s, "ab");
  EXPECT_STREQ(t, "cd");
  EXPECT_EQ(ScanPattern("u=  ", "u=%4s", s), 0);
  EXPECT_STREQ(s, "ab");
}

TEST(ScanPattern, CharTakesTheNextByteWithoutSkippingSpace) {
  char c = '?';
  EXPECT_EQ(ScanPattern("m= x", "m=%c", &c), 1);
  EXPECT_EQ(c, ' ');
  c = '?';
  EXPECT_EQ(ScanPattern("m=", "m=%c", &c), 0);
  EXPECT_EQ(c, '?');
}

}  // namespace
