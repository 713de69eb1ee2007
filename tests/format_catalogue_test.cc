/*
 * Tests how FormatCatalogue turns the formats text into tables with regular and bit fields, how
 * tables are then found by name or id, and which files LoadFile accepts. Parsed catalogues are
 * flattened to strings by Describe, so one comparison covers names, ids, types and field order.
 */
#include "format/format_catalogue.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::TestRoot;

// "name:id" per table, with "(regular fields|bit fields)" in field order.
std::vector<std::u16string> Describe(const FormatCatalogue& catalogue) {
  std::vector<std::u16string> out;
  for (const auto& t : catalogue.tables()) {
    std::u16string s = t.name + u":" + platform::Utf8ToUtf16(std::to_string(t.id)) + u"(";
    for (const auto& f : t.regular_fields) s += f.name + u"=" + f.type + u" ";
    s += u"|";
    for (const auto& f : t.bit_fields) s += f.name + u"=" + f.type + u" ";
    out.push_back(s + u")");
  }
  return out;
}

TEST(FormatCatalogueTest, ParsesTablesAndStopsAtTheFirstBadLine) {
  // A carriage return ends a line; a line feed alone does not, so in the last row it becomes part
  // of a field's type. Ids keep 16 bits: 65536 becomes 0 and -1 becomes 65535. A field splits at
  // its first colon, so a:b:c is field a of type b:c. Tables before a bad line are kept, and those
  // after it are dropped, even when well formed.
  struct Case {
    const char16_t* text;
    std::vector<std::u16string> tables;
  } cases[] = {
      {u"t:5 flag:bit n:int k:BIT\r\n", {u"t:5(n=int |flag=bit k=BIT )"}},
      {u"a:1\r\nb:1 x:int\r\nc:3\r\n", {u"a:1(|)"}},  // duplicate id
      {u"Abc:1\r\nabC:2\r\n", {u"Abc:1(|)"}},         // duplicate name
      {u"t:65536\r", {u"t:0(|)"}},
      {u"t:-1\r", {u"t:65535(|)"}},
      {u"t:x\r", {u"t:0(|)"}},
      {u"t:1 a:b:c\r", {u"t:1(a=b:c |)"}},
      {u"t:1     a:int    b:string  \r\r\r u:2\r", {u"t:1(a=int b=string |)", u"u:2(|)"}},
      {u"t:1\tn:int\r", {u"t:1(|)"}},          // a tab does not split
      {u"a:1\rb:2 :int\rc:3\r", {u"a:1(|)"}},  // empty field name
      {u"a:1\rb:2 n:\rc:3\r", {u"a:1(|)"}},    // empty type
      {u":1\r", {}},
      {u"t:\r", {}},
      {u"t\r", {}},
      {u"t:1 n:int\nu:2 m:int\n", {u"t:1(n=int\nu:2 m=int |)"}},  // line feeds only
  };
  for (const auto& c : cases) {
    FormatCatalogue catalogue;
    catalogue.ParseText(c.text);
    EXPECT_EQ(Describe(catalogue), c.tables) << testing::U8(c.text);
  }
}

TEST(FormatCatalogueTest, LookupsAndFieldOrder) {
  FormatCatalogue catalogue;
  catalogue.ParseText(u"Events:12 flag:bit n:int k:bit s:string\rother:13\r");
  const TableFormat* t = catalogue.FindTableByName(u"EVENTS");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(catalogue.FindTableById(12), t);
  EXPECT_EQ(catalogue.FindTableById(14), nullptr);
  EXPECT_EQ(catalogue.FindTableByName(u"event"), nullptr);
  ASSERT_EQ(FieldCount(*t), 4u);
  EXPECT_EQ(BitFieldCount(*t), 2u);
  // FieldAt counts the regular fields first and the bit fields after them, so flag, first in the
  // text, comes third.
  const char16_t* order[] = {u"n", u"s", u"flag", u"k"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(FieldAt(*t, i).name, order[i]);
}

TEST(FormatCatalogueTest, FileLimitsAndEncoding) {
  TestRoot root;
  root.Write("ok.dat", "t:1 caf\xE9:int\r\n");
  // The explicit length of 11 keeps the zero byte and what follows it in the file; u:2 after that
  // byte adds no table.
  root.Write("zero.dat", std::string("t:1\r\n\0u:2\r\n", 11));
  // The table line takes 5 bytes, so this file is 0x200001 bytes long and is refused, while
  // max.dat, at exactly 0x200000, still loads.
  root.Write("big.dat", "t:1\r\n" + std::string(0x200000 - 4, ' '));
  root.Write("max.dat", "t:1\r\n" + std::string(0x200000 - 5, ' '));
  struct Case {
    const char* file;
    size_t tables;
  } cases[] = {{"ok.dat", 1}, {"zero.dat", 1}, {"big.dat", 0}, {"max.dat", 1}, {"none.dat", 0}};
  for (const auto& c : cases) {
    FormatCatalogue catalogue;
    catalogue.LoadFile(root.Wide(c.file));
    EXPECT_EQ(catalogue.tables().size(), c.tables) << c.file;
  }
  FormatCatalogue catalogue;
  catalogue.LoadFile(root.Wide("ok.dat"));
  // The single byte E9 is read as one character, not as UTF-8.
  EXPECT_EQ(catalogue.tables()[0].regular_fields[0].name, u"caf\u00e9");
}

}  // namespace
}  // namespace qtelrec
