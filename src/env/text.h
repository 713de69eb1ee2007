// Small text helpers shared by the subsystems: ASCII case folding (the module's names fold
// only A-Z), white-space trimming and decimal conversion. Pure functions; thread-safe.
#ifndef QTELREC_ENV_TEXT_H_
#define QTELREC_ENV_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qtelrec {

inline char16_t AsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
}

std::u16string AsciiLowerCopy(std::u16string_view s);
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);

// The runtime's wide white-space test in the C locale: tab, line feed, vertical tab, form
// feed, carriage return and space.
inline bool IsWideSpace(char16_t c) { return c == u' ' || (c >= 0x09 && c <= 0x0D); }
std::u16string_view TrimWideSpace(std::u16string_view s);

// Decimal conversion: leading white space skipped, an optional sign, digits up to the first
// other character, 0 when there are none. Out-of-range numbers give the nearest limit.
int32_t ParseDecimal32(std::u16string_view s);
int64_t ParseDecimal64(std::u16string_view s);

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1.
inline int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Lower-case hexadecimal text, two digits per byte.
std::u16string HexText(const uint8_t* bytes, size_t count);

// Signed decimal text of a number.
std::u16string DecimalText(int64_t value);
// DecimalText appended to `out`.
void AppendDecimal(int64_t value, std::u16string* out);

// Text from a zero-terminated UTF-16 pointer; null gives the empty text.
std::u16string_view FromCString(const char16_t* s);

// Whether text whose lines must end with a carriage return has line feeds and none (so that it
// reads as one line): a line feed before its last byte, and no carriage return.
bool EndsLinesWithLineFeedOnly(std::string_view bytes);

// Every occurrence of `what` replaced, left to right; the replacement is not searched again.
// "YYYY-MM-DDTHH:MM:SSZ" of a count of seconds since 1970 in UTC, from the count alone (the
// civil calendar, no time-zone data).
std::string UtcTimestamp(int64_t seconds);

void ReplaceAll(std::u16string* text, std::u16string_view what, std::u16string_view with);
void RemoveAll(std::u16string* text, std::u16string_view what);

}  // namespace qtelrec

#endif  // QTELREC_ENV_TEXT_H_
