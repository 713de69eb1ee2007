#include "env/text.h"

#include <limits>

namespace qtelrec {

std::u16string AsciiLowerCopy(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::u16string_view TrimWideSpace(std::u16string_view s) {
  while (!s.empty() && IsWideSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWideSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

template <typename T>
T ParseDecimal(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && IsWideSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  // Accumulate the magnitude as a negative number, which has the larger range.
  T value = 0;
  const T low = std::numeric_limits<T>::min();
  bool overflow = false;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    T digit = static_cast<T>(s[i] - u'0');
    if (overflow) continue;
    if (value < (low + digit) / 10) {
      overflow = true;
      continue;
    }
    value = static_cast<T>(value * 10 - digit);
  }
  if (overflow) return negative ? low : std::numeric_limits<T>::max();
  if (negative) return value;
  return value == low ? std::numeric_limits<T>::max() : static_cast<T>(-value);
}

}  // namespace

int32_t ParseDecimal32(std::u16string_view s) { return ParseDecimal<int32_t>(s); }
int64_t ParseDecimal64(std::u16string_view s) { return ParseDecimal<int64_t>(s); }

std::u16string HexText(const uint8_t* bytes, size_t count) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

void AppendDecimal(int64_t value, std::u16string* out) {
  char16_t digits[21];  // a sign and the most a 64-bit magnitude has
  size_t end = sizeof digits / sizeof digits[0];
  size_t n = end;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[--n] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--n] = u'-';
  out->append(digits + n, end - n);
}

std::u16string DecimalText(int64_t value) {
  std::u16string out;
  AppendDecimal(value, &out);
  return out;
}

std::u16string_view FromCString(const char16_t* s) {
  if (s == nullptr) return std::u16string_view();
  size_t n = 0;
  while (s[n] != 0) ++n;
  return std::u16string_view(s, n);
}

void ReplaceAll(std::u16string* text, std::u16string_view what, std::u16string_view with) {
  for (size_t pos = text->find(what); pos != std::u16string::npos;
       pos = text->find(what, pos + with.size())) {
    text->replace(pos, what.size(), with);
  }
}

void RemoveAll(std::u16string* text, std::u16string_view what) { ReplaceAll(text, what, u""); }

bool EndsLinesWithLineFeedOnly(std::string_view bytes) {
  size_t feed = bytes.find('\n');
  return bytes.find('\r') == std::string_view::npos && feed != std::string_view::npos &&
         feed + 1 < bytes.size();
}

}  // namespace qtelrec
