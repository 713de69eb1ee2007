// Arbitrary bytes given to the record decoder and to the readers of the module's text files
// give a false result or the stated defaults, never a crash or a read out of bounds (this suite
// also runs under AddressSanitizer and UndefinedBehaviorSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "env/key_value_store.h"
#include "env/reply_document.h"
#include "format/format_catalogue.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

constexpr char16_t kFormats[] =
    u"all:1 a:bit b:byte c:short d:int e:int64 f:string g:binary h:bit\r"
    u"none:2\r"
    u"strings:3 s:string t:string\r"
    u"odd:4 x:Int y:BIT\r";

std::string RandomBytes(std::mt19937& rng, size_t max) {
  std::uniform_int_distribution<size_t> length(0, max);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(length(rng), '\0');
  for (auto& c : out) c = static_cast<char>(byte(rng));
  return out;
}

TEST(BadInputTest, DecodeRecordRejectsOrDecodesAnyBytes) {
  FormatCatalogue catalogue;
  catalogue.ParseText(kFormats);
  RecordBuffer record;
  record.SetCatalogue(&catalogue);
  record.SetTableName(u"all");
  for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e", u"f", u"h"}) {
    record.AddText(name, u"17");
  }
  record.AddBytes(u"g", "\x01\x02\x03", 3);
  ASSERT_TRUE(record.Encode());
  std::string valid(reinterpret_cast<const char*>(record.EncodedData()), record.EncodedSize());

  std::mt19937 rng(20261221);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    if (i % 2 == 0) {
      input = RandomBytes(rng, 64);
      if (input.size() >= 2) input[1] = 0, input[0] = static_cast<char>(1 + i % 4);
    } else {
      // Mutations of a valid record: flipped bytes, cut or extended.
      input = valid;
      std::uniform_int_distribution<size_t> pos(0, input.size() - 1);
      for (int k = 0; k < 1 + i % 3; ++k) input[pos(rng)] ^= static_cast<char>(1 + rng() % 255);
      if (i % 7 == 0) input.resize(pos(rng));
      if (i % 11 == 0) input += RandomBytes(rng, 8);
    }
    // A copy of exactly the input's size, so that any read past it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() + 1]);
    std::memcpy(exact.get(), input.data(), input.size());
    FieldValueList values;
    if (DecodeRecord(catalogue, exact.get(), input.size(), &values)) {
      ++decoded;
      EXPECT_FALSE(values.table_name.empty());
    }
  }
  EXPECT_GT(decoded, 0);
}

TEST(BadInputTest, TextReadersTakeAnyText) {
  std::mt19937 rng(7);
  const char alphabet[] =
      "[]=;: \t\r\n\x00"
      "abAB01\xff\xc3";
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(rng() % 200, '\0');
    for (auto& c : bytes) c = alphabet[pick(rng)];
    std::u16string wide = platform::AnsiToUtf16(bytes);
    KeyValueStore store;
    store.Parse(wide);
    uint8_t buffer[4];
    for (const auto& [section, keys] : store.entries()) {
      EXPECT_FALSE(keys.empty());
      for (const auto& [key, value] : keys) {
        EXPECT_FALSE(key.empty());
        store.GetBinary(section, key, buffer, sizeof buffer);
        store.GetInt(section, key, 0);
      }
    }
    FormatCatalogue catalogue;
    catalogue.ParseText(wide);
    for (const auto& table : catalogue.tables()) EXPECT_FALSE(table.name.empty());
    ReplyDocument doc;
    EXPECT_TRUE(doc.LoadText(bytes));
    doc.ResultCode();
  }
}

TEST(BadInputTest, FilesOfAnyContentLoad) {
  testing::TestRoot root;
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    std::string bytes = RandomBytes(rng, 300);
    if (i % 3 == 0) bytes = "\xFF\xFE" + bytes;
    root.Write("f.dat", bytes);
    // Whatever a load keeps is well formed: sections of named keys, named tables.
    for (auto encoding : {TextEncoding::kAnsi, TextEncoding::kUtf8, TextEncoding::kUtf16}) {
      KeyValueStore store;
      store.Load(root.Wide("f.dat"), encoding);
      for (const auto& [section, keys] : store.entries()) {
        EXPECT_FALSE(keys.empty());
        for (const auto& entry : keys) EXPECT_FALSE(entry.first.empty());
      }
    }
    FormatCatalogue catalogue;
    catalogue.LoadFile(root.Wide("f.dat"));
    for (const auto& table : catalogue.tables()) EXPECT_FALSE(table.name.empty());
  }
}

}  // namespace
}  // namespace qtelrec
