/*
 * Converts registry keys and values to and from the text of an export file, all in memory. Parsing
 * decodes the bytes, joins continued hex lines into logical lines, then walks them in order: a
 * header selects the current key, and the value lines after it pass through ParseValueLine and
 * ParseData into that key. Serializing picks the text form from the value's type and data, and
 * falls back to a hex list with the type number where the plain forms would lose something. Both
 * directions hold value data as raw little-endian bytes.
 */
#include "platform/posix/registry_file.h"

#include <cstdio>

#include "platform/platform.h"
#include "platform/name_matching.h"

namespace qtelrec::platform::posix {

namespace {

std::u16string DecodeFileText(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return text;
  }
  // Text without a UTF-16 mark is taken as UTF-8. Its own mark has to go, or it would become the
  // first character of the first line and hide a "[" there.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return Utf8ToUtf16(bytes);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Gives -1 for other characters; callers test for that before they use the digit as unsigned.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads a quoted text starting at s[*pos] == '"'; "\\" and "\"" are escapes.
bool ReadQuoted(std::u16string_view s, size_t* pos, std::u16string* out) {
  if (*pos >= s.size() || s[*pos] != u'"') return false;
  out->clear();
  for (size_t i = *pos + 1; i < s.size(); ++i) {
    // A backslash makes the next character literal, whichever it is, so "\n" stands for the letter
    // n. As the last character of the input it has nothing to escape and is taken as it stands.
    if (s[i] == u'\\' && i + 1 < s.size()) {
      out->push_back(s[++i]);
    } else if (s[i] == u'"') {
      *pos = i + 1;
      return true;
    } else {
      out->push_back(s[i]);
    }
  }
  // Without a closing quote *pos stays where it was, though *out already holds the text read so
  // far.
  return false;
}

// Comma-separated pairs of hexadecimal digits; blanks allowed around them.
bool ReadHexBytes(std::u16string_view s, std::string* out) {
  out->clear();
  s = Trim(s);
  // An empty list is valid and means data of zero bytes.
  if (s.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(u',', start);
    std::u16string_view item =
        Trim(s.substr(start, comma == std::u16string_view::npos ? s.npos : comma - start));
    // Each item needs exactly two digits: "0a, ff" gives the bytes 0A FF, while "1" or a comma at
    // the end fails the whole list.
    if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) return false;
    out->push_back(static_cast<char>(HexDigit(item[0]) * 16 + HexDigit(item[1])));
    if (comma == std::u16string_view::npos) return true;
    start = comma + 1;
  }
}

// The prefixes are matched in lower case only. On failure *value may be partly filled, so the
// caller must discard it, as ParseRegistryFile does.
bool ParseData(std::u16string_view data, RegistryValue* value) {
  data = Trim(data);
  if (!data.empty() && data[0] == u'"') {
    size_t pos = 0;
    std::u16string text;
    if (!ReadQuoted(data, &pos, &text) || !Trim(data.substr(pos)).empty()) return false;
    value->type = kRegSz;
    value->data.clear();
    // Text is stored as UTF-16LE with its terminating zero: "A" becomes 41 00 00 00.
    for (char16_t c : text) {
      value->data.push_back(static_cast<char>(c & 0xFF));
      value->data.push_back(static_cast<char>(c >> 8));
    }
    value->data.append(2, '\0');
    return true;
  }
  if (data.substr(0, 6) == u"dword:") {
    std::u16string_view digits = Trim(data.substr(6));
    // Eight digits at most, so that the number cannot overflow 32 bits.
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t number = 0;
    for (char16_t c : digits) {
      if (HexDigit(c) < 0) return false;
      number = number * 16 + static_cast<uint32_t>(HexDigit(c));
    }
    value->type = kRegDword;
    value->data.clear();
    // Lowest byte first: dword:00000102 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i)
      value->data.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    return true;
  }
  if (data.substr(0, 4) == u"hex:") {
    value->type = kRegBinary;
    return ReadHexBytes(data.substr(4), &value->data);
  }
  if (data.substr(0, 4) == u"hex(") {
    size_t close = data.find(u"):");
    // The type's digits run from index 4 to `close`, so these limits demand one to eight of them.
    // For "hex(7):" close is 5, the type is 7 and the data starts at index 7.
    if (close == std::u16string_view::npos || close == 4 || close > 12) return false;
    uint32_t type = 0;
    for (char16_t c : data.substr(4, close - 4)) {
      if (HexDigit(c) < 0) return false;
      type = type * 16 + static_cast<uint32_t>(HexDigit(c));
    }
    value->type = type;
    return ReadHexBytes(data.substr(close + 2), &value->data);
  }
  return false;
}

// REQUIRES: line is not empty, since line[0] is read at once. "@" gives the empty name, which
// SerializeRegistryFile writes as "@" again.
bool ParseValueLine(std::u16string_view line, RegistryValue* value) {
  size_t pos = 0;
  if (line[0] == u'@') {
    value->name.clear();
    pos = 1;
  } else if (!ReadQuoted(line, &pos, &value->name)) {
    return false;
  }
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != u'=') return false;
  return ParseData(line.substr(pos + 1), value);
}

// Searches the whole line, since the name comes first, and stops at "hex" to cover both "hex:" and
// "hex(2):".
bool StartsWithHexData(std::u16string_view line) {
  size_t eq = line.find(u"=hex");
  return eq != std::u16string_view::npos;
}

}  // namespace

// Drops empty components, so outer and doubled backslashes vanish: "\a\\b\" becomes "a\b". Letter
// case is kept.
std::u16string NormalizeKeyPath(std::u16string_view path) {
  std::u16string out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == u'\\') {
      if (i > start) {
        if (!out.empty()) out.push_back(u'\\');
        out.append(path.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return out;
}

namespace {

// The inverse of ReadQuoted: the two characters that it treats specially get a backslash in front.
std::u16string Quote(std::u16string_view text) {
  std::u16string out = u"\"";
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  return out + u"\"";
}

std::string HexList(const std::string& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Without the cast a byte from 0x80 up could be negative and index before the table.
    out.push_back(kDigits[static_cast<unsigned char>(data[i]) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(data[i]) & 0x0F]);
  }
  return out;
}

// The text of REG_SZ data that is plain text with exactly one terminating zero.
bool PlainText(const std::string& data, std::u16string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  text->clear();
  // The bound leaves out the last pair, which must be the terminating zero and is checked at the
  // end.
  for (size_t i = 0; i + 2 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                       (static_cast<unsigned char>(data[i + 1]) << 8));
    // A line break would split the quoted text when the file is read back; such data is written as
    // a hex list instead.
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    text->push_back(c);
  }
  return data[data.size() - 2] == 0 && data[data.size() - 1] == 0;
}

}  // namespace

std::string SerializeRegistryFile(const RegistryFile& file, std::u16string_view root_name) {
  std::string out = "Windows Registry Editor Version 5.00\r\n";
  for (const auto& key : file.keys) {
    // An empty path is the root key itself and gets no backslash after the root name.
    out += "\r\n[" + Utf16ToUtf8(root_name) + (key.path.empty() ? "" : "\\") +
           Utf16ToUtf8(key.path) + "]\r\n";
    for (const auto& value : key.values) {
      out += value.name.empty() ? std::string("@") : Utf16ToUtf8(Quote(value.name));
      out += "=";
      std::u16string text;
      if (value.type == kRegSz && PlainText(value.data, &text)) {
        out += Utf16ToUtf8(Quote(text));
      } else if (value.type == kRegDword && value.data.size() == 4) {
        char buffer[16];
        uint32_t n = 0;
        // Goes from the highest byte down, undoing the order ParseData stores: 02 01 00 00 gives
        // 00000102.
        for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(value.data[i]);
        snprintf(buffer, sizeof buffer, "dword:%08x", n);
        out += buffer;
      } else if (value.type == kRegBinary) {
        out += "hex:" + HexList(value.data);
      } else {
        // Also takes dword values that are not four bytes long, so their data survives as it is.
        // The longest prefix, "hex(ffffffff):", needs 15 bytes with its zero.
        char buffer[16];
        snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
        out += buffer + HexList(value.data);
      }
      out += "\r\n";
    }
  }
  return out;
}

RegistryFile ParseRegistryFile(std::string_view bytes, std::u16string_view root_name) {
  RegistryFile file;
  std::u16string text = DecodeFileText(bytes);
  // Split into logical lines: CR LF, CR or LF end a line; a hex value whose line ends in "\"
  // continues on the next line.
  std::vector<std::u16string> lines;
  std::u16string pending;
  size_t start = 0;
  // Runs one step past the last character so that a final line without a line break is handled
  // too.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u'\r' && text[i] != u'\n') continue;
    std::u16string_view raw = std::u16string_view(text).substr(start, i - start);
    if (i < text.size() && text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
    std::u16string_view line = pending.empty() ? raw : Trim(raw);
    pending.append(line);
    std::u16string_view joined = Trim(pending);
    if (!joined.empty() && joined.back() == u'\\' && StartsWithHexData(joined)) {
      pending.assign(joined.substr(0, joined.size() - 1));
      continue;
    }
    // `joined` points into `pending`, so it must be copied before the clear.
    lines.emplace_back(joined);
    pending.clear();
  }

  RegistryKeyData* current = nullptr;
  for (const auto& stored : lines) {
    std::u16string_view line = Trim(stored);
    if (line.empty() || line[0] == u';') continue;
    if (line.front() == u'[' && line.back() == u']') {
      // Cleared before the checks below, so that values under a deletion section or another root
      // are skipped instead of landing in the previous key.
      current = nullptr;
      std::u16string_view inner = line.substr(1, line.size() - 2);
      if (!inner.empty() && inner[0] == u'-') continue;  // a deletion section
      size_t sep = inner.find(u'\\');
      std::u16string_view root = inner.substr(0, sep);
      if (!EqualsIgnoreCase(root, root_name)) continue;
      file.keys.push_back(RegistryKeyData{
          NormalizeKeyPath(sep == std::u16string_view::npos ? std::u16string_view()
                                                            : inner.substr(sep + 1)),
          {}});
      // The pointer holds until the next push_back into file.keys, and that comes only after a new
      // header has cleared it.
      current = &file.keys.back();
      continue;
    }
    if (current == nullptr || (line[0] != u'"' && line[0] != u'@')) continue;
    RegistryValue value;
    // A line that does not parse, such as "a"=-, is left out and reading goes on with the next.
    if (ParseValueLine(line, &value)) current->values.push_back(std::move(value));
  }
  return file;
}

}  // namespace qtelrec::platform::posix
