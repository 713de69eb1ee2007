#include "env/text.h"

#include <gtest/gtest.h>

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

TEST(TextTest, CaseAndSpace) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase(u"2c14b686-5925-45E2", u"2C14B686-5925-45e2"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase(u"\u00e9", u"\u00c9"));  // only A-Z fold
  EXPECT_EQ(TrimWideSpace(u"\r\n\t\v\f x \r"), u"x");
  EXPECT_EQ(FromCString(nullptr), u"");
}

}  // namespace
}  // namespace qtelrec
