/*
 * Folds, trims, converts and replaces short texts without keeping state between calls.
 * TrimWideSpace and FromCString return views into the caller's memory, which must outlive them;
 * the other conversions build new strings or append to one. Both decimal parsers share one
 * template, which clamps instead of failing, so a result of 0 or a limit does not prove the input
 * was well formed.
 */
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
  // One sign at most is consumed, so "+-5" stops at the minus and gives 0.
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  // Accumulate the magnitude as a negative number, which has the larger range.
  T value = 0;
  const T low = std::numeric_limits<T>::min();
  bool overflow = false;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    T digit = static_cast<T>(s[i] - u'0');
    if (overflow) continue;
    // Tests before multiplying, because signed overflow is undefined. For 32 bits and value
    // -214748364, digit 8 gives the bound -214748364 and passes, reaching exactly the minimum;
    // digit 9 gives -214748363 and counts as overflow.
    if (value < (low + digit) / 10) {
      overflow = true;
      continue;
    }
    value = static_cast<T>(value * 10 - digit);
  }
  if (overflow) return negative ? low : std::numeric_limits<T>::max();
  if (negative) return value;
  // The minimum has no positive counterpart, so "2147483648" read as 32 bits gives 2147483647.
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
  // Negating in unsigned arithmetic keeps the lowest 64-bit value defined, where -value would
  // overflow.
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

std::string UtcTimestamp(int64_t seconds) {
  // The civil date of a day number, counted in 400-year eras that start on 1 March.
  int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  int64_t rest = seconds - days * 86400;
  // Moves day 0 from 1 January 1970 to 1 March of year 0. With years starting in March the leap
  // day comes last, so month lengths follow one formula. For seconds = -1, days is -1 and rest
  // 86399; then z = 719467, era = 4, yoe = 369, doy = 305 and mp = 9, giving 1969-12-31T23:59:59Z.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string out = std::to_string(year);
  if (year >= 0 && year < 1000) out.insert(0, 4 - out.size(), '0');
  auto two = [&out](char before, int64_t n) {
    out.push_back(before);
    out.push_back(static_cast<char>('0' + n / 10));
    out.push_back(static_cast<char>('0' + n % 10));
  };
  two('-', month);
  two('-', day);
  two('T', rest / 3600);
  two(':', rest / 60 % 60);
  two(':', rest % 60);
  out.push_back('Z');
  return out;
}

// `what` must not be empty, since an empty text is found at every position and the loop would not
// end. Neither view may point into *text, which changes during the loop.
void ReplaceAll(std::u16string* text, std::u16string_view what, std::u16string_view with) {
  for (size_t pos = text->find(what); pos != std::u16string::npos;
       pos = text->find(what, pos + with.size())) {
    text->replace(pos, what.size(), with);
  }
}

// The search goes on from the point of removal, so a match formed by the join can remain: "aabb"
// without "ab" leaves "ab".
void RemoveAll(std::u16string* text, std::u16string_view what) { ReplaceAll(text, what, u""); }

bool EndsLinesWithLineFeedOnly(std::string_view bytes) {
  size_t feed = bytes.find('\n');
  return bytes.find('\r') == std::string_view::npos && feed != std::string_view::npos &&
         feed + 1 < bytes.size();
}

}  // namespace qtelrec
