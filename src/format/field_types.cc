/*
 * Maps type names to field types and converts between hexadecimal text and bytes, reporting bad
 * input through kUnknown or zero bytes rather than an error.
 */
#include "format/field_types.h"

#include "env/text.h"

namespace qtelrec {

FieldType FieldTypeFromName(std::u16string_view name) {
  // Read for every field of every record encoded: told apart by length first.
  switch (name.size()) {
    case 3:
      if (name == u"bit") return FieldType::kBit;
      if (name == u"int") return FieldType::kInt;
      break;
    case 4:
      if (name == u"byte") return FieldType::kByte;
      break;
    case 5:
      if (name == u"short") return FieldType::kShort;
      if (name == u"int64") return FieldType::kInt64;
      break;
    case 6:
      if (name == u"string") return FieldType::kString;
      if (name == u"binary") return FieldType::kBinary;
      break;
    default:
      break;
  }
  return FieldType::kUnknown;
}

std::string HexTextToFieldBytes(std::u16string_view text) {
  size_t count = text.size() / 2;
  std::string bytes(count, '\0');
  if (text.size() % 2 != 0) return bytes;
  for (size_t i = 0; i < count; ++i) {
    int high = HexDigitValue(text[2 * i]);
    if (high < 0) break;
    // Stored before the low digit is checked, so a pair broken at its second character keeps its
    // first digit: "1g" gives 0x10, and "12zz34" gives 12 00 00.
    bytes[i] = static_cast<char>(high << 4);
    int low = HexDigitValue(text[2 * i + 1]);
    if (low < 0) break;
    bytes[i] = static_cast<char>((high << 4) | low);
  }
  return bytes;
}

// The unsigned view matters: HexText indexes its digit table with bytes[i] >> 4, which could be
// negative for a signed char.
std::u16string BytesToHex(std::string_view bytes) {
  return HexText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace qtelrec
