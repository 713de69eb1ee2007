/*
 * Feeds text, files and single values to the key/value store and compares what it then holds with
 * literal expectations. The parse tests hand over UTF-16 text directly and flatten the nested
 * entries into rows, while the lookup tests read one prepared section through the typed getters.
 * The file tests write raw bytes under a test root, so that byte order marks, encodings and size
 * limits pass through Load and Save. Parse adds to what a store already holds, so the table-driven
 * cases build a new store for each row.
 */
#include "env/key_value_store.h"

#include <gtest/gtest.h>

#include "support/test_root.h"

namespace qtelrec {
namespace {

using namespace std::literals;
using testing::TestRoot;
using testing::U16;

using Flat = std::vector<std::tuple<std::u16string, std::u16string, std::u16string>>;

// Rows come out in the store's own iteration order, and the comparison is order-sensitive, so
// expected lists must be sorted by section and then key. Section and key names are expected in
// lower case; values keep their case.
Flat Flatten(const KeyValueStore& store) {
  Flat out;
  for (const auto& [section, keys] : store.entries()) {
    for (const auto& [key, value] : keys) out.emplace_back(section, key, value);
  }
  return out;
}

// A line splits at its first equals sign, so "k=v=w" gives key "k" and value "v=w". A bad line
// makes Parse return false and stops it there: x=1 read before "words without equals" stays, y=2
// after it is not read. Blank lines are skipped, and a semicolon starts no comment.
TEST(KeyValueStoreParseTest, Syntax) {
  struct Case {
    std::u16string_view text;
    bool ok;
    Flat expected;
  } cases[] = {
      {u"[a]\rk=v=w\r"sv, true, {{u"a", u"k", u"v=w"}}},
      {u"[a]\rkey  =  value  \r"sv, true, {{u"a", u"key", u"value"}}},
      {u"[a]\rx=1\rwords without equals\ry=2\r"sv, false, {{u"a", u"x", u"1"}}},
      {u"[a]\rx=1\r[b]\ry=2\r[a]\rx=3\r"sv, true, {{u"a", u"x", u"3"}, {u"b", u"y", u"2"}}},
      // Line feeds alone do not end lines: the whole text is one header-like line.
      {u"[a]\nx=1\n"sv, true, {{u"", u"[a]\nx", u"1"}}},
      {u"junk before [S]\r\nK=V\r\n"sv, true, {{u"s", u"k", u"V"}}},
      {u"no bracket at all"sv, false, {}},
      {u"[ Name With Spaces ]\rk=\r"sv, true, {{u"name with spaces", u"k", u""}}},
      {u"[   ]\rk=v\r"sv, false, {}},
      {u"[]\rk=v\r"sv, false, {}},
      {u"[a]\r=v\r"sv, false, {}},
      {u"[a]\r;c=1\r"sv, true, {{u"a", u";c", u"1"}}},
      {u"[a]\r;comment\r"sv, false, {}},
      {u"[a]\r\t k = v\tx \r\r\r"sv, true, {{u"a", u"k", u"v\tx"}}},
      {u"[a]\rk=v\0[b]\rz=1\r"sv, true, {{u"a", u"k", u"v"}}},
  };
  for (const auto& c : cases) {
    // The literals carry their length, so the text with an inner zero reaches Parse whole, and it
    // is the store that has to stop at the zero.
    std::u16string text(c.text);
    KeyValueStore store;
    EXPECT_EQ(store.Parse(text), c.ok) << testing::U8(text);
    EXPECT_EQ(Flatten(store), c.expected) << testing::U8(text);
  }
}

// The current section is state of the store and not of one call. "[x=2" has no closing bracket, so
// it is read as key "[x" with value "2" under "first".
TEST(KeyValueStoreParseTest, CurrentSectionCarriesOverAndParseAdds) {
  KeyValueStore store;
  ASSERT_TRUE(store.Parse(u"[first]\ra=1\r"));
  // A text whose first line is not a header still belongs to the section read last.
  ASSERT_TRUE(store.Parse(u"[x=2\r"));
  EXPECT_EQ(store.GetString(u"FIRST", u"[X", u"?"), u"2");
  EXPECT_EQ(store.GetString(u"first", u"a", u"?"), u"1");
}

// The default is returned only when the section or key is absent. A value that is there but has no
// leading number, such as "abc", reads as 0.
TEST(KeyValueStoreTest, Lookups) {
  KeyValueStore store;
  ASSERT_TRUE(
      store.Parse(u"[s]\rn=12abc\rt=abc\rneg= -7\rhex=0aFF\rodd=0a0\rbad=0g\rempty=\r"
                  u"big=99999999999\r"));
  EXPECT_EQ(store.GetInt(u"S", u"N", 5), 12);
  EXPECT_EQ(store.GetInt(u"s", u"t", 5), 0);
  EXPECT_EQ(store.GetInt(u"s", u"neg", 5), -7);
  EXPECT_EQ(store.GetInt(u"s", u"missing", 5), 5);
  EXPECT_EQ(store.GetInt(u"nosection", u"n", 5), 5);
  EXPECT_EQ(store.GetInt(u"s", u"big", 5), 2147483647);
  EXPECT_EQ(store.GetString(u"s", u"missing", u"dflt"), u"dflt");

  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(store.GetBinary(u"s", u"hex", buffer, 2), 2u);
  EXPECT_EQ(buffer[0], 0x0A);
  EXPECT_EQ(buffer[1], 0xFF);
  uint8_t one[1] = {0xEE};
  // Four hex digits need 2 bytes. With room for 1 the call still returns 2, so a caller must
  // compare the result with its capacity before using the buffer.
  EXPECT_EQ(store.GetBinary(u"s", u"hex", one, 1), 2u);  // does not fit: untouched
  EXPECT_EQ(one[0], 0xEE);
  // Zero covers a digit that is not hex, an odd number of digits, an empty value and a missing key
  // alike; the result does not tell them apart.
  EXPECT_EQ(store.GetBinary(u"s", u"bad", buffer, 4), 0u);
  EXPECT_EQ(store.GetBinary(u"s", u"odd", buffer, 4), 0u);
  EXPECT_EQ(store.GetBinary(u"s", u"empty", buffer, 4), 0u);
  EXPECT_EQ(store.GetBinary(u"s", u"missing", buffer, 4), 0u);
}

TEST(KeyValueStoreTest, SetAndSetBinary) {
  KeyValueStore store;
  const uint8_t bytes[] = {0x00, 0xAB};
  // SetBinary takes no section: the value goes to "common", as two lower-case hex digits per byte.
  // Zero bytes store an empty value, which is still an entry.
  store.SetBinary(u"Key", bytes, 2);
  EXPECT_EQ(store.GetString(u"common", u"key", u"?"), u"00ab");
  store.SetBinary(u"none", nullptr, 0);
  EXPECT_EQ(store.GetString(u"common", u"none", u"?"), u"");
  store.Set(u"New", u"K", u"Mixed Case");
  store.Set(u"new", u"k", u"Replaced");
  EXPECT_EQ(
      Flatten(store),
      (Flat{{u"common", u"key", u"00ab"}, {u"common", u"none", u""}, {u"new", u"k", u"Replaced"}}));
}

class KeyValueStoreFileTest : public ::testing::Test {
 protected:
  TestRoot root_;
};

TEST_F(KeyValueStoreFileTest, LoadsEachEncoding) {
  root_.Write("u16.dat", testing::Utf16FileBytes(u"[Common]\r\nProduct = 3\r\n"));
  root_.Write("u8.dat", "\xEF\xBB\xBF[s]\rname=\xC3\xA9t\xC3\xA9\r");
  root_.Write("ansi.dat", "[s]\rname=\xE9t\xE9\r");
  // The extra byte 0x78 is half a UTF-16 unit. Load completes it with a zero high byte, which
  // gives "x" and so the value "vx".
  root_.Write("u16odd.dat", testing::Utf16FileBytes(u"[s]\rk=v") + "x");
  KeyValueStore store;
  ASSERT_TRUE(store.Load(root_.Wide("u16.dat"), TextEncoding::kUtf16));
  EXPECT_EQ(store.GetInt(u"COMMON", u"PRODUCT", 0), 3);
  ASSERT_TRUE(store.Load(root_.Wide("u8.dat"), TextEncoding::kUtf8));
  EXPECT_EQ(store.GetString(u"s", u"name", u""), u"\u00e9t\u00e9");
  ASSERT_TRUE(store.Load(root_.Wide("ansi.dat"), TextEncoding::kAnsi));
  EXPECT_EQ(store.GetString(u"s", u"name", u""), u"\u00e9t\u00e9");
  ASSERT_TRUE(store.Load(root_.Wide("u16odd.dat"), TextEncoding::kUtf16));
  EXPECT_EQ(store.GetString(u"s", u"k", u""), u"vx");
}

TEST_F(KeyValueStoreFileTest, BadFilesGiveFalseAndAnEmptyStore) {
  root_.Write("two.dat", "[a");
  root_.Write("three.dat", "[a]");
  root_.Write("big.dat", "[a]\rk=v\r" + std::string(0x200000, ' '));
  // "[a]\rk=v\r" is 8 bytes, so this file is exactly 0x200000 bytes long and is still taken; the
  // one above is 8 bytes longer and is refused.
  root_.Write("max.dat", "[a]\rk=v\r" + std::string(0x200000 - 8, ' '));
  root_.Write("zero.dat", std::string("\0[a]\rk=v\r", 9));
  root_.Write("u16zero.dat", std::string("\0\0[\0", 4));
  struct Case {
    const char* file;
    TextEncoding encoding;
    bool ok;
  } cases[] = {
      {"two.dat", TextEncoding::kAnsi, false},      {"big.dat", TextEncoding::kAnsi, false},
      {"missing.dat", TextEncoding::kAnsi, false},  {"zero.dat", TextEncoding::kUtf8, false},
      {"u16zero.dat", TextEncoding::kUtf16, false}, {"max.dat", TextEncoding::kAnsi, true},
  };
  for (const auto& c : cases) {
    KeyValueStore store;
    // The old entry shows that a failed Load also clears the store and does not leave earlier
    // contents behind.
    store.Set(u"old", u"k", u"v");
    EXPECT_EQ(store.Load(root_.Wide(c.file), c.encoding), c.ok) << c.file;
    EXPECT_EQ(store.entries().empty(), !c.ok) << c.file;
  }
  // The smallest file taken: 3 bytes, a section header alone (loaded, nothing in it).
  KeyValueStore store;
  store.Set(u"old", u"k", u"v");
  EXPECT_TRUE(store.Load(root_.Wide("three.dat"), TextEncoding::kAnsi));
  EXPECT_TRUE(store.entries().empty());
}

TEST_F(KeyValueStoreFileTest, SaveWritesCarriageReturnsInEachEncodingAndLoadsBack) {
  KeyValueStore store;
  ASSERT_TRUE(store.Parse(u"[a]\rx=1\r[b]\ry=2\r[a]\rx=3\r"));
  ASSERT_TRUE(store.Save(root_.Wide("out.ansi"), TextEncoding::kAnsi));
  // The repeated section [a] was merged while parsing, so it is written once, with the later
  // value.
  EXPECT_EQ(root_.Read("out.ansi"), "[a]\rx=3\r[b]\ry=2\r");
  ASSERT_TRUE(store.Save(root_.Wide("out.u8"), TextEncoding::kUtf8));
  EXPECT_EQ(root_.Read("out.u8"), "\xEF\xBB\xBF[a]\rx=3\r[b]\ry=2\r");
  ASSERT_TRUE(store.Save(root_.Wide("out.u16"), TextEncoding::kUtf16));
  EXPECT_EQ(root_.Read("out.u16"), testing::Utf16FileBytes(u"[a]\rx=3\r[b]\ry=2\r"));
  for (auto [file, encoding] : {std::pair{"out.ansi", TextEncoding::kAnsi},
                                {"out.u8", TextEncoding::kUtf8},
                                {"out.u16", TextEncoding::kUtf16}}) {
    KeyValueStore again;
    ASSERT_TRUE(again.Load(root_.Wide(file), encoding)) << file;
    EXPECT_EQ(Flatten(again), Flatten(store)) << file;
  }
  EXPECT_FALSE(store.Save(root_.Wide("no/such/folder/out"), TextEncoding::kAnsi));
}

}  // namespace
}  // namespace qtelrec
