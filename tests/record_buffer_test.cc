#include "format/record_buffer.h"

#include <gtest/gtest.h>

#include "format/field_types.h"

namespace qtelrec {
namespace {

using Bytes = std::vector<uint8_t>;

uint8_t M(char c) { return static_cast<uint8_t>(c) ^ RecordBuffer::StringMask(); }

Bytes Encoded(const RecordBuffer& r) {
  return Bytes(r.EncodedData(), r.EncodedData() + r.EncodedSize());
}

class RecordBufferTest : public ::testing::Test {
 protected:
  RecordBufferTest() {
    catalogue_.ParseText(
        u"b:1 v:byte\r"
        u"s:2 v:short\r"
        u"i:3 v:int\r"
        u"l:4 v:int64\r"
        u"str:5 v:string\r"
        u"bin:6 v:binary\r"
        u"bits:7 v:bit\r"
        u"mixed:8 n:int s:string\r"
        u"nine:9 a:bit b:bit c:bit d:bit e:bit f:bit g:bit h:bit k:bit\r"
        u"empty:10\r"
        u"caps:11 v:Int\r"
        u"capbit:12 v:BIT\r"
        u"all:13 f:bit n:int s:string b:binary x:byte\r");
    record_.SetCatalogue(&catalogue_);
  }

  // Encodes one text value for table `table`; empty when the encoding fails.
  Bytes EncodeText(const char16_t* table, const char16_t* text) {
    record_.Clear();
    record_.SetTableName(table);
    record_.AddText(u"v", text);
    return record_.Encode() ? Encoded(record_) : Bytes{};
  }

  // Decodes and gives the text of the first value.
  std::u16string DecodeFirst(const Bytes& bytes) {
    FieldValueList values;
    if (!DecodeRecord(catalogue_, bytes.data(), bytes.size(), &values) || values.values.empty()) {
      return u"<fail>";
    }
    const FieldValue& v = values.values[0];
    return v.kind == ValueKind::kBinary ? u"hex:" + BytesToHex(v.bytes) : v.text;
  }

  FormatCatalogue catalogue_;
  RecordBuffer record_;
};

TEST_F(RecordBufferTest, NumberTypesConvertTextWithTheirRangeRules) {
  struct Case {
    const char16_t* table;
    const char16_t* text;
    Bytes encoded;
    const char16_t* decoded;
  } cases[] = {
      {u"b", u"300", {1, 0, 0x2C}, u"44"},
      {u"b", u"-1", {1, 0, 0xFF}, u"255"},
      {u"b", u"", {1, 0, 0x00}, u"0"},
      {u"s", u"32768", {2, 0, 0x00, 0x80}, u"-32768"},
      {u"s", u"65535", {2, 0, 0xFF, 0xFF}, u"-1"},
      {u"i", u"4294967295", {3, 0, 0xFF, 0xFF, 0xFF, 0x7F}, u"2147483647"},
      {u"i", u"-2147483649", {3, 0, 0x00, 0x00, 0x00, 0x80}, u"-2147483648"},
      {u"i", u"  12abc", {3, 0, 12, 0, 0, 0}, u"12"},
      {u"l", u"-1", {4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, u"-1"},
      {u"l",
       u"9223372036854775808",
       {4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       u"9223372036854775807"},
      {u"bits", u"256", {7, 0, 0x00}, u"0"},
      {u"bits", u"2", {7, 0, 0x01}, u"1"},
      {u"bits", u"", {7, 0, 0x00}, u"0"},
      {u"bits", u"-1", {7, 0, 0x01}, u"1"},
  };
  for (const auto& c : cases) {
    Bytes encoded = EncodeText(c.table, c.text);
    EXPECT_EQ(encoded, c.encoded) << testing::PrintToString(std::u16string(c.text));
    EXPECT_EQ(DecodeFirst(encoded), c.decoded);
  }
}

TEST_F(RecordBufferTest, StringsAndBinaries) {
  struct Case {
    const char16_t* table;
    const char16_t* text;
    Bytes encoded;
    const char16_t* decoded;
  } cases[] = {
      {u"str", u"ab", {5, 0, 2, 0, M('a'), M('b')}, u"ab"},
      {u"str", u"", {5, 0, 0, 0}, u""},
      {u"str",
       u"\u00e9",
       {5, 0, 2, 0, static_cast<uint8_t>(0xC3 ^ RecordBuffer::StringMask()),
        static_cast<uint8_t>(0xA9 ^ RecordBuffer::StringMask())},
       u"\u00e9"},
      {u"bin", u"0A0b", {6, 0, 2, 0, 0x0A, 0x0B}, u"hex:0a0b"},
      {u"bin", u"0A0", {6, 0, 1, 0, 0x00}, u"hex:00"},
      {u"bin", u"zz", {6, 0, 1, 0, 0x00}, u"hex:00"},
      {u"bin", u"1z34", {6, 0, 2, 0, 0x10, 0x00}, u"hex:1000"},  // first digit of a bad pair kept
      {u"bin", u"", {6, 0, 0, 0}, u"hex:"},
  };
  for (const auto& c : cases) {
    Bytes encoded = EncodeText(c.table, c.text);
    EXPECT_EQ(encoded, c.encoded) << testing::PrintToString(std::u16string(c.text));
    EXPECT_EQ(DecodeFirst(encoded), c.decoded);
  }

  record_.Clear();
  record_.SetTableName(u"bin");
  record_.AddBytes(u"v", nullptr, 0);
  ASSERT_TRUE(record_.Encode());
  EXPECT_EQ(Encoded(record_), (Bytes{6, 0, 0, 0}));
  EXPECT_EQ(DecodeFirst(Encoded(record_)), u"hex:");

  // A string holding a zero is encoded whole and decodes up to its first zero byte.
  record_.Clear();
  record_.SetTableName(u"mixed");
  record_.AddNumber(u"n", 1);
  record_.AddText(u"s", std::u16string(u"a\0b", 3));
  ASSERT_TRUE(record_.Encode());
  EXPECT_EQ(Encoded(record_), (Bytes{8, 0, 1, 0, 0, 0, 3, 0, M('a'), M('\0'), M('b')}));
  FieldValueList values;
  ASSERT_TRUE(DecodeRecord(catalogue_, record_.EncodedData(), record_.EncodedSize(), &values));
  EXPECT_EQ(DecodedText(values), u"mixed:8&n=1&s=a");
}

// A value's length field holds 16 bits: a longer value fails the encoding instead of being
// cached as a record that no decoder can read.
TEST_F(RecordBufferTest, ValuesOver65535BytesFailTheEncoding) {
  for (size_t n : {size_t{65535}, size_t{65536}, size_t{70000}}) {
    SCOPED_TRACE(n);
    bool fits = n <= 0xFFFF;
    record_.Clear();
    record_.SetTableName(u"str");
    record_.AddText(u"v", std::u16string(n, u'x'));
    ASSERT_EQ(record_.Encode(), fits);
    if (fits) {
      ASSERT_EQ(record_.EncodedSize(), 4 + n);
      FieldValueList values;
      ASSERT_TRUE(DecodeRecord(catalogue_, record_.EncodedData(), record_.EncodedSize(), &values));
      EXPECT_EQ(values.values[0].text.size(), n);
    }

    record_.Clear();
    record_.SetTableName(u"bin");
    std::string bytes(n, '\x7F');
    record_.AddBytes(u"v", bytes.data(), bytes.size());
    ASSERT_EQ(record_.Encode(), fits);
    if (fits) {
      EXPECT_EQ(record_.EncodedSize(), 4 + n);
    }

    // The same bytes given as hexadecimal text: two digits a byte.
    record_.Clear();
    record_.SetTableName(u"bin");
    std::u16string hex;
    for (size_t i = 0; i < n; ++i) hex += u"7f";
    record_.AddText(u"v", hex);
    ASSERT_EQ(record_.Encode(), fits);
    if (fits) {
      ASSERT_EQ(record_.EncodedSize(), 4 + n);
      EXPECT_EQ(record_.EncodedData()[4 + n - 1], 0x7F);
    }
  }
  // Counted in UTF-8 bytes: 30,000 three-byte characters are 90,000 bytes.
  record_.Clear();
  record_.SetTableName(u"str");
  record_.AddText(u"v", std::u16string(30000, u'\u20AC'));
  EXPECT_FALSE(record_.Encode());
}

TEST_F(RecordBufferTest, RecordLayoutAndFieldOrder) {
  record_.SetTableName(u"MIXED");
  record_.AddText(u"s", u"ab");
  record_.AddNumber(u"N", 5);
  ASSERT_TRUE(record_.Encode());
  EXPECT_EQ(Encoded(record_), (Bytes{8, 0, 5, 0, 0, 0, 2, 0, M('a'), M('b')}));

  // Nine bit fields take two bytes; the ninth is bit 0 of the second.
  record_.Clear();
  record_.SetTableName(u"nine");
  for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h"}) {
    record_.AddText(name, name[0] == u'b' ? u"1" : u"0");
  }
  record_.AddNumber(u"k", 1);
  ASSERT_TRUE(record_.Encode());
  EXPECT_EQ(Encoded(record_), (Bytes{9, 0, 0x02, 0x01}));

  record_.Clear();
  record_.SetTableName(u"empty");
  ASSERT_TRUE(record_.Encode());
  EXPECT_EQ(Encoded(record_), (Bytes{10, 0}));
  FieldValueList values;
  ASSERT_TRUE(DecodeRecord(catalogue_, record_.EncodedData(), 2, &values));
  EXPECT_EQ(values.table_name, u"empty");
  EXPECT_TRUE(values.values.empty());
}

TEST_F(RecordBufferTest, FirstValueWinsAndReencodingStartsAfresh) {
  record_.SetTableName(u"all");
  record_.AddNumber(u"n", 1);
  record_.AddNumber(u"N", 2);  // same field in other letters: ignored
  record_.AddText(u"s", u"x");
  record_.AddBytes(u"b", "\x01", 1);
  record_.AddText(u"f", u"1");
  record_.AddText(u"unrelated", u"ignored");
  EXPECT_FALSE(record_.Encode());  // x is missing
  EXPECT_EQ(record_.state(), 0);
  EXPECT_FALSE(record_.Encode());  // remembered
  record_.AddNumber(u"x", 200);
  EXPECT_EQ(record_.state(), -1);
  ASSERT_TRUE(record_.Encode());
  Bytes first = Encoded(record_);
  EXPECT_EQ(first, (Bytes{13, 0, 0x01, 1, 0, 0, 0, 1, 0, M('x'), 1, 0, 0x01, 200}));
  record_.AddText(u"more", u"1");
  ASSERT_TRUE(record_.Encode());
  EXPECT_EQ(Encoded(record_), first);  // the bit list started empty again
  // The encoding follows the table set now: a table that does not exist fails at once, and
  // one whose fields the values do not fill fails too.
  record_.SetTableName(u"nosuch");
  EXPECT_EQ(record_.state(), -1);
  EXPECT_FALSE(record_.Encode());
  record_.SetTableName(u"all");
  EXPECT_TRUE(record_.Encode());
  EXPECT_EQ(Encoded(record_), first);
  record_.SetTableName(u"all");  // the same table again: the result stays
  EXPECT_EQ(record_.state(), 1);
}

// A cleared record keeps the room of its values for the next one: nothing of an earlier
// record's values (longer texts, bytes, values past the next one's count, large ones over the
// bound that is kept) may show in a later encoding.
TEST_F(RecordBufferTest, AClearedRecordEncodesAsAFreshOne) {
  const std::u16string large(300, u'L');
  const std::string many_bytes(300, '\x7f');
  auto fill_all = [&](RecordBuffer* r, int n, const std::u16string& s, const std::string& b) {
    r->SetTableName(u"all");
    r->AddText(u"f", n % 2 != 0 ? u"1" : u"0");
    r->AddNumber(u"n", n);
    r->AddText(u"s", s);
    r->AddBytes(u"b", b.data(), b.size());
    r->AddNumber(u"x", n);
  };
  // Records that shrink, grow and change shape in turn, each against a buffer never used.
  fill_all(&record_, -123456789, large, many_bytes);
  for (int k = 0; k < 70; ++k)
    record_.AddText(u"extra" + std::u16string(1, char16_t(u'a' + k % 26)), large);
  ASSERT_TRUE(record_.Encode());
  struct Step {
    int n;
    std::u16string text;
    std::string bytes;
  } steps[] = {{7, u"ab", "\x01"}, {42, u"", ""}, {-1, large, many_bytes}, {3, u"xyz", "\x02\x03"}};
  for (const auto& step : steps) {
    record_.Clear();
    EXPECT_EQ(record_.state(), -1);
    EXPECT_EQ(record_.EncodedSize(), 0u);
    EXPECT_FALSE(record_.Encode());  // no table, no values
    record_.Clear();
    fill_all(&record_, step.n, step.text, step.bytes);
    RecordBuffer fresh;
    fresh.SetCatalogue(&catalogue_);
    fill_all(&fresh, step.n, step.text, step.bytes);
    ASSERT_TRUE(record_.Encode());
    ASSERT_TRUE(fresh.Encode());
    EXPECT_EQ(Encoded(record_), Encoded(fresh)) << step.n;
  }
  // Fewer values than before: the kept ones past them are no values.
  record_.Clear();
  record_.SetTableName(u"all");
  record_.AddText(u"f", u"1");
  record_.AddNumber(u"n", 1);
  EXPECT_FALSE(record_.Encode());  // s, b and x are missing
}

TEST_F(RecordBufferTest, EncodingFailures) {
  struct Case {
    const char* what;
    const char16_t* table;
    ValueKind kind;
  } cases[] = {
      {"unknown table", u"nosuch", ValueKind::kString},
      {"type name in other letters", u"caps", ValueKind::kString},
      {"bit type in capitals", u"capbit", ValueKind::kString},
      {"bytes for an int field", u"i", ValueKind::kBinary},
      {"bytes for a string field", u"str", ValueKind::kBinary},
      {"bytes for a bit field", u"bits", ValueKind::kBinary},
      {"a number for a binary field", u"bin", ValueKind::kNumber},
  };
  for (const auto& c : cases) {
    record_.Clear();
    record_.SetTableName(c.table);
    if (c.kind == ValueKind::kBinary) record_.AddBytes(u"v", "12", 2);
    if (c.kind == ValueKind::kNumber) record_.AddNumber(u"v", 12);
    if (c.kind == ValueKind::kString) record_.AddText(u"v", u"1");
    EXPECT_FALSE(record_.Encode()) << c.what;
  }
  RecordBuffer no_catalogue;
  no_catalogue.SetTableName(u"i");
  no_catalogue.AddText(u"v", u"1");
  EXPECT_FALSE(no_catalogue.Encode());
}

TEST_F(RecordBufferTest, DecodingFailures) {
  Bytes good = {13, 0, 0x01, 1, 0, 0, 0, 1, 0, M('x'), 1, 0, 0x01, 200};
  FieldValueList values;
  ASSERT_TRUE(DecodeRecord(catalogue_, good.data(), good.size(), &values));
  ASSERT_EQ(values.values.size(), 5u);
  EXPECT_EQ(values.values[4].name, u"f");  // bit fields come last
  EXPECT_EQ(values.values[4].text, u"1");
  // Every cut of the record, and one byte too many.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DecodeRecord(catalogue_, good.data(), n, &values)) << n;
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(DecodeRecord(catalogue_, longer.data(), longer.size(), &values));
  Bytes unknown = {99, 0};
  EXPECT_FALSE(DecodeRecord(catalogue_, unknown.data(), unknown.size(), &values));
  Bytes caps = {11, 0, 1, 0, 0, 0};
  EXPECT_FALSE(DecodeRecord(catalogue_, caps.data(), caps.size(), &values));
  Bytes bit_caps = {12, 0, 1};
  EXPECT_FALSE(DecodeRecord(catalogue_, bit_caps.data(), bit_caps.size(), &values));
  Bytes length_past_end = {5, 0, 5, 0, M('a')};
  EXPECT_FALSE(DecodeRecord(catalogue_, length_past_end.data(), length_past_end.size(), &values));
  EXPECT_FALSE(DecodeRecord(catalogue_, nullptr, 0, &values));
}

TEST(ByteBufferTest, GrowsByTheRequestPlus1024AndResetKeepsCapacity) {
  ByteBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 1024u);
  std::string chunk(1000, 'a');
  buffer.Append(chunk.data(), chunk.size());
  buffer.Append(chunk.data(), 24);
  EXPECT_EQ(buffer.capacity(), 1024u);
  buffer.Append("b", 1);
  EXPECT_EQ(buffer.capacity(), 1024u + 1 + 1024u);
  buffer.Append(nullptr, 0);
  EXPECT_EQ(buffer.appends(), 4u);
  EXPECT_EQ(buffer.size(), 1025u);
  EXPECT_EQ(buffer.data()[1024], 'b');
  EXPECT_EQ(buffer.data()[999], 'a');
  buffer.Reset();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.appends(), 0u);
  EXPECT_EQ(buffer.capacity(), 2049u);
}

}  // namespace
}  // namespace qtelrec
