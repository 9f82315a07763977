// Taking a posted form apart, and the UTF-8 rule of the JSON writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CgiInternal.h"
#include "Escape.h"
#include "Percent.h"
#include "Printable.h"
#include "Utf8.h"

namespace {

// Unlike the fixed pattern of a query string, pairs may come in any order here, and the body is
// split before it is decoded: in "query=a%26b%3Dc&user=x" the escaped & and = belong to the value
// "a&b=c".
TEST(CgiTakeFormFields, DecodesAsBrowsersEncode) {
  const std::string u62(62, 'u');
  const struct {
    const char* name;
    std::string body;
    const char* user;
    const char* pass;
    char mode;
    std::string query;  // "(none)": no query field
  } cases[] = {
      {"in order", "user=al&pass=pw&mode=t&query=SELECT+1", "al", "pw", 't', "SELECT 1"},
      {"any order", "query=q&mode=j&pass=pw&user=al", "al", "pw", 'j', "q"},
      {"plus is a space, %2B a plus", "user=a&query=1+%2B+1", "a", "", '\0', "1 + 1"},
      {"escapes of both cases; a stray % stays", "query=%41%6a%zz%4", "", "", '\0', "Aj%zz%4"},
      {"escaped & and = stay in the value", "query=a%26b%3Dc&user=x", "x", "", '\0', "a&b=c"},
      {"the first of each field counts", "user=a&user=b&query=1&query=2", "a", "", '\0', "1"},
      {"unknown fields and a pair without =", "x=1&user&mode=c&query=", "", "", 'c', ""},
      {"escaped names", "%75ser=al&query=q", "al", "", '\0', "q"},
      {"no query field", "user=a&pass=b", "a", "b", '\0', "(none)"},
      {"an empty body", "", "", "", '\0', "(none)"},
      {"a %00 stays in the query", "query=a%00b", "", "", '\0', std::string("a\0b", 3)},
      {"credentials cut as the server keeps them", "user=al+x&pass=p%03q", "al", "p", '\0',
       "(none)"},
      {"credentials keep 62 bytes", "user=" + u62 + "xyz", u62.c_str(), "", '\0', "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    // The body is changed in place, so the test works on a copy. This NUL lies just past the
    // length passed in, leaving room to terminate a value that runs to the end of the body.
    body.push_back('\0');
    CgiFields f;
    memset(&f, 0x7f, sizeof f);
    // Starts at a wrong value so that an empty "query=" has to store 0.
    size_t queryLength = 99;
    CgiTakeFormFields(body.data(), c.body.size(), &f, &queryLength);
    EXPECT_STREQ(f.user, c.user);
    EXPECT_STREQ(f.pass, c.pass);
    EXPECT_EQ(f.mode, c.mode);
    if (c.query == "(none)") {
      EXPECT_EQ(f.queryAt, -1);
    } else {
      ASSERT_GE(f.queryAt, 0);
      // Compared by length, since a decoded query can hold a NUL: "a%00b" gives three bytes, and a
      // C string comparison would stop after the 'a'.
      EXPECT_EQ(Printable(std::string(body.data() + f.queryAt, queryLength)), Printable(c.query));
      EXPECT_EQ(body[f.queryAt + queryLength], '\0');
    }
  }
}

TEST(PercentDecode, TwoDigitEscapesAndPlusByFlag) {
  const struct {
    std::string in;
    bool plusIsSpace;
    std::string out;
  } cases[] = {
      {"a%41b", false, "aAb"}, {"%2f%2F", false, "//"},
      {"a+b", false, "a+b"},   {"a+b", true, "a b"},
      {"%4", true, "%4"},      {"%G1", false, "%G1"},
      {"50%", false, "50%"},   {"%00x", false, std::string("\0x", 2)},
      {"%2B", true, "+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    text.resize(PercentDecode(text.data(), text.size(), c.plusIsSpace));
    EXPECT_EQ(text, c.out);
  }
}

TEST(Utf8Decode, TakesOnlyWellFormedSequences) {
  const struct {
    std::string bytes;
    size_t length;
    char32_t cp;
  } cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xe2\x82", 0, 0},  // cut off
      {"\xc3(", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.bytes));
    char32_t cp = 0;
    EXPECT_EQ(
        Utf8Decode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), &cp),
        c.length);
    EXPECT_EQ(cp, c.cp);
  }
}

}  // namespace
