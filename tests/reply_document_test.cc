/*
 * Runs short reply texts through ReplyDocument and reads back the result code and the time, which
 * are 0 and empty when the text gives none. One table covers the syntax the parser forgives; a
 * second test looks at the stored entries themselves.
 */
#include "env/reply_document.h"

#include <gtest/gtest.h>

namespace qtelrec {
namespace {

TEST(ReplyDocumentTest, LenientSyntax) {
  // Of a repeated key the first value counts, also across two [common] headers. A semicolon drops
  // the rest of its line, so "re;sult=5" has no equals sign left, while "result=5;x" still gives
  // 5.
  struct Case {
    const char* text;
    int result;
    const char16_t* time;
  } cases[] = {
      {"[common]\nresult=1\ntime=2013-01-01", 1, u"2013-01-01"},
      {"[common]\r\n\r\nresult = 1 \r\n", 1, u""},
      {"result=1\n[common]\n", 1, u""},  // before the first header: first section
      {"result=1\n", 0, u""},            // no header at all: nothing stored
      {"[common]\nresult=1\n[common]\nresult=2\n", 1, u""},
      {"[common]\nresult=1\nresult=2\n", 1, u""},
      {"[common]\n;result=5\n", 0, u""},
      {"[common]\nre;sult=5\n", 0, u""},
      {"[common]\nresult=5;x\n", 5, u""},
      {"[ Common ]\nresult=1\n", 0, u""},
      {"[COMMON]\nRESULT=3\nTime=x y\n", 3, u"x y"},
      {"[common]\nno equals here\nresult= -4x\n", -4, u""},
      {"", 0, u""},
      {"[other]\nresult=1\n[]\nresult=2\n", 0, u""},
  };
  for (const auto& c : cases) {
    ReplyDocument doc;
    EXPECT_TRUE(doc.LoadText(c.text)) << c.text;
    EXPECT_EQ(doc.ResultCode(), c.result) << c.text;
    EXPECT_EQ(doc.ReplyTime(), c.time) << c.text;
  }
}

TEST(ReplyDocumentTest, EmptySectionNameAndNotLoaded) {
  ReplyDocument unloaded;
  EXPECT_EQ(unloaded.ResultCode(), 0);
  ReplyDocument doc;
  ASSERT_TRUE(doc.LoadText("[]\nk=v\n"));
  ASSERT_EQ(doc.entries().count(u""), 1u);
  EXPECT_EQ(doc.entries().at(u"").at(u"k"), u"v");
}

}  // namespace
}  // namespace qtelrec
