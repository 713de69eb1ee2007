#include "env/text.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace qtelrec {
namespace {

TEST(TextTest, DecimalConversionSaturates) {
  struct Case {
    const char16_t* text;
    int32_t v32;
    int64_t v64;
  } cases[] = {
      {u"", 0, 0},
      {u"abc", 0, 0},
      {u"  \t42xyz", 42, 42},
      {u"+7", 7, 7},
      {u"-", 0, 0},
      {u"- 5", 0, 0},
      {u"2147483646", 2147483646, 2147483646},
      {u"-2147483647", -2147483647, -2147483647},
      {u"2147483647", 2147483647, 2147483647},
      {u"2147483648", 2147483647, 2147483648LL},
      {u"-2147483648", INT32_MIN, -2147483648LL},
      {u"-2147483649", INT32_MIN, -2147483649LL},
      {u"4294967295", 2147483647, 4294967295LL},
      {u"9223372036854775808", 2147483647, INT64_MAX},
      {u"-9223372036854775808", INT32_MIN, INT64_MIN},
      {u"-99999999999999999999999", INT32_MIN, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDecimal32(c.text), c.v32);
    EXPECT_EQ(ParseDecimal64(c.text), c.v64);
  }
  EXPECT_EQ(DecimalText(INT64_MIN), u"-9223372036854775808");
  EXPECT_EQ(DecimalText(0), u"0");
  EXPECT_EQ(DecimalText(-15), u"-15");
}

// Log lines are stamped in UTC from the seconds alone, on every platform alike.
TEST(TextTest, UtcTimestamps) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // a leap day of a year divisible by 400
      {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is no leap year
      {4107542400, "2100-03-01T00:00:00Z"}, {1700000000, "2023-11-14T22:13:20Z"},
      {4294967295, "2106-02-07T06:28:15Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(UtcTimestamp(c.seconds), c.text) << c.seconds;
}

TEST(TextTest, CaseAndSpace) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase(u"2c14b686-5925-45E2", u"2C14B686-5925-45e2"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase(u"\u00e9", u"\u00c9"));  // only A-Z fold
  EXPECT_EQ(TrimWideSpace(u"\r\n\t\v\f x \r"), u"x");
  EXPECT_EQ(FromCString(nullptr), u"");
}

// Text from outside reaches a log line or a terminal with every control character escaped:
// C0, DEL and C1 (in UTF-8, U+0080 to U+009F), and bytes that are not UTF-8 at all.
TEST(TextTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, \\ and %", "plain text, \\ and %"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u0080 \\u0085 \\u009b \\u009f"},
      {"kept: \xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
       "kept: \xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      {"stray \x85 and \xff", "stray \\x85 and \\xff"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"overlong \xc0\x8a \xe0\x80\x8a", "overlong \\xc0\\x8a \\xe0\\x80\\x8a"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"too high \xf4\x90\x80\x80", "too high \\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::EscapeControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qtelrec
