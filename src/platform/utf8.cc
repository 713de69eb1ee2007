// UTF-8 and UTF-16 conversion: the one copy that the module, the HTTP helper and the host use.
#include "platform/utf8.h"

namespace qtelrec::platform {

namespace {

// The valid UTF-8 sequence of two to four bytes at the start of s[0..n) (n > 0): its length,
// with its code point in *cp; 0 when there is none there, with *start the length of its longest
// valid start (1 to 3). The range of the second byte rules out overlong forms, surrogates and
// values above U+10FFFF.
size_t DecodeSequence(const unsigned char* s, size_t n, char32_t* cp, size_t* start) {
  unsigned char c = s[0];
  size_t extra = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, *cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, *cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *start = 1;
    return 0;
  }
  size_t taken = 0;
  while (taken < extra && 1 + taken < n) {
    unsigned char next = s[1 + taken];
    bool ok = taken == 0 ? (next >= lo && next <= hi) : (next & 0xC0) == 0x80;
    if (!ok) break;
    *cp = (*cp << 6) | (next & 0x3F);
    ++taken;
  }
  *start = 1 + taken;
  return taken < extra ? 0 : 1 + extra;
}

void AppendHexByte(const char* prefix, unsigned value, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  out->append(prefix);
  out->push_back(kDigits[(value >> 4) & 0xF]);
  out->push_back(kDigits[value & 0xF]);
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  // Names and paths are mostly ASCII: a run of it is widened at once.
  size_t i = 0;
  while (i < n && s[i] < 0x80) ++i;
  std::u16string out(s, s + i);
  if (i == n) return out;
  out.reserve(n);
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t start = 0;
    size_t length = DecodeSequence(s + i, n - i, &cp, &start);
    if (length == 0) {
      // One replacement for the longest valid start of a sequence.
      out.push_back(0xFFFD);
      i += start;
      continue;
    }
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void AppendUtf8(std::u16string_view text, std::string* out) {
  // Paths and names are mostly ASCII: a run of it is copied at once, in one pass.
  size_t start = out->size();
  out->resize(start + text.size());
  char* dest = &(*out)[start];
  size_t ascii = 0;
  for (; ascii < text.size() && text[ascii] < 0x80; ++ascii) {
    dest[ascii] = static_cast<char>(text[ascii]);
  }
  out->resize(start + ascii);
  if (ascii == text.size()) return;
  out->reserve(out->size() + (text.size() - ascii) * 3);
  for (size_t i = ascii; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  AppendUtf8(text, &out);
  return out;
}

std::string EscapeControls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    unsigned char lead = s[i];
    char32_t cp = lead;
    size_t start = 0;
    size_t length = lead < 0x80 ? 1 : DecodeSequence(s + i, n - i, &cp, &start);
    if (length == 0 || lead < 0x20 || lead == 0x7F) {
      AppendHexByte("\\x", lead, &out);  // a control character, or a byte that is not UTF-8
      length = 1;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      AppendHexByte("\\u00", static_cast<unsigned>(cp), &out);  // C1
    } else {
      out.append(utf8.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace qtelrec::platform
