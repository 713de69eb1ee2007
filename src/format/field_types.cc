#include "format/field_types.h"

namespace qtelrec {

FieldType FieldTypeFromName(std::u16string_view name) {
  if (name == u"bit") return FieldType::kBit;
  if (name == u"byte") return FieldType::kByte;
  if (name == u"short") return FieldType::kShort;
  if (name == u"int") return FieldType::kInt;
  if (name == u"int64") return FieldType::kInt64;
  if (name == u"string") return FieldType::kString;
  if (name == u"binary") return FieldType::kBinary;
  return FieldType::kUnknown;
}

namespace {

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

std::string HexTextToFieldBytes(std::u16string_view text) {
  size_t count = (text.size() / 2) & 0xFFFF;
  std::string bytes(count, '\0');
  if (text.size() % 2 != 0) return bytes;
  for (size_t i = 0; i < count; ++i) {
    int high = HexValue(text[2 * i]);
    if (high < 0) break;
    bytes[i] = static_cast<char>(high << 4);
    int low = HexValue(text[2 * i + 1]);
    if (low < 0) break;
    bytes[i] = static_cast<char>((high << 4) | low);
  }
  return bytes;
}

std::u16string BytesToHex(std::string_view bytes) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace qtelrec
