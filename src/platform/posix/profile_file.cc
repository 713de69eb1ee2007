/*
 * Works on the bytes of a settings file in memory and does no file access of its own. A lookup and
 * an update both decode the bytes to UTF-16, split them into lines and classify the lines with
 * HeaderName and KeyLine. FindProfileValue stops at the first match, while UpdateProfile brings
 * all lines to one form, applies the change and encodes the result as the input was encoded.
 * ProfileInteger is a separate step for a value already found. No state is kept between calls.
 */
#include "platform/posix/profile_file.h"

#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_paths.h"

namespace qtelrec::platform::posix {

namespace {

// The casts matter: where char is signed, a byte 0xFF reads as -1 and would not equal 0xFF.
bool IsUtf16(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xFE;
}

std::u16string Decode(std::string_view bytes) {
  if (!IsUtf16(bytes)) return AnsiToUtf16(bytes);
  std::u16string text;
  // Starts after the mark and takes whole pairs, low byte first: FF FE 41 00 42 gives "A", and the
  // odd last byte is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return text;
}

// Puts back the mark that Decode removed, so that the next read takes the same branch.
std::string Encode(std::u16string_view text, bool utf16) {
  if (!utf16) return Utf16ToAnsi(text);
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Leaves tabs alone, unlike TrimBlanks, which HeaderName applies to the names in the file: a
// section argument with an outer tab matches no header.
std::u16string_view TrimSpaces(std::u16string_view s) {
  while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  return s;
}

// The lines are copies, so they outlive the text. A break at the very end adds no empty last line;
// blank lines elsewhere come back as empty strings.
std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\r' && text[i] != u'\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// A section header's name, if the line is one.
std::optional<std::u16string_view> HeaderName(std::u16string_view line) {
  line = TrimBlanks(line);
  if (line.empty() || line.front() != u'[') return std::nullopt;
  // The first "]" closes the name and the rest of the line is ignored: "[ a ] x" gives "a".
  size_t close = line.find(u']');
  if (close == std::u16string_view::npos) return std::nullopt;
  return TrimBlanks(line.substr(1, close - 1));
}

// A key line's key and value, if the line is one (not a comment, holds "=").
bool KeyLine(std::u16string_view line, std::u16string_view* key, std::u16string_view* value) {
  std::u16string_view trimmed = TrimBlanks(line);
  if (trimmed.empty() || trimmed.front() == u';' || trimmed.front() == u'[') return false;
  // The first "=" divides the line, so "a=b=c" has the key "a" and the value "b=c".
  size_t eq = trimmed.find(u'=');
  if (eq == std::u16string_view::npos) return false;
  *key = TrimBlanks(trimmed.substr(0, eq));
  *value = TrimBlanks(trimmed.substr(eq + 1));
  return true;
}

std::u16string_view StripQuotes(std::u16string_view value) {
  // The length test keeps a lone quote character from counting as both ends of a pair.
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// A line as a rewrite of the file writes it: blank lines go, a header is "[name]", a key line
// is "key=value" without the blanks around either, other lines lose their outer blanks.
std::u16string RewrittenLine(std::u16string_view line) {
  if (auto name = HeaderName(line)) return u"[" + std::u16string(*name) + u"]";
  std::u16string_view key, value;
  if (KeyLine(line, &key, &value)) return std::u16string(key) + u"=" + std::u16string(value);
  return std::u16string(TrimBlanks(line));
}

}  // namespace

std::optional<std::u16string> FindProfileValue(std::string_view bytes, std::u16string_view section,
                                               std::u16string_view key, bool strip_quotes) {
  section = TrimSpaces(section);
  bool seen_section = false;
  bool in_section = false;
  for (const auto& line : SplitLines(Decode(bytes))) {
    if (auto name = HeaderName(line)) {
      if (in_section) return std::nullopt;  // only the first block of a section is searched
      in_section = !seen_section && EqualsIgnoreCase(*name, section);
      seen_section = seen_section || in_section;
      continue;
    }
    std::u16string_view k, v;
    if (in_section && KeyLine(line, &k, &v) && EqualsIgnoreCase(k, key)) {
      // A key with nothing after "=" gives an empty string, which the caller can tell from the
      // nullopt of a missing key.
      return std::u16string(strip_quotes ? StripQuotes(v) : v);
    }
  }
  return std::nullopt;
}

std::string UpdateProfile(const std::string* bytes, std::u16string_view section,
                          std::optional<std::u16string_view> key,
                          std::optional<std::u16string_view> value) {
  bool utf16 = bytes != nullptr && IsUtf16(*bytes);
  // The whole file is rewritten from its lines, as the Windows functions rewrite it.
  std::vector<std::u16string> lines;
  if (bytes != nullptr) {
    for (const auto& line : SplitLines(Decode(*bytes))) {
      std::u16string rewritten = RewrittenLine(line);
      if (!rewritten.empty()) lines.push_back(std::move(rewritten));
    }
  }
  section = TrimSpaces(section);

  // The first block of the section: its header line and the line after its last key line.
  size_t header = lines.size(), end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = HeaderName(lines[i]);
    if (!name) continue;
    if (header != lines.size()) {
      end = i;
      break;
    }
    if (EqualsIgnoreCase(*name, section)) header = i;
  }
  if (!key) {
    if (header != lines.size()) {
      // The block reaches to the next header of whatever name, so its comment lines are erased
      // with it.
      size_t stop = header + 1;
      while (stop < lines.size() && !HeaderName(lines[stop])) ++stop;
      lines.erase(lines.begin() + static_cast<long>(header),
                  lines.begin() + static_cast<long>(stop));
    }
  } else {
    bool done = false;
    if (header != lines.size()) {
      for (size_t i = header + 1; i < end; ++i) {
        std::u16string_view k, v;
        if (!KeyLine(lines[i], &k, &v) || !EqualsIgnoreCase(k, *key)) continue;
        if (value) {
          // The new text is complete before it replaces lines[i], the storage that k points into.
          lines[i] = std::u16string(k) + u"=" + std::u16string(*value);  // keeps the key's case
        } else {
          lines.erase(lines.begin() + static_cast<long>(i));
        }
        // Only the first matching key changes, the one FindProfileValue would return. After an
        // erase, `end` is one too high, so the loop must not go on.
        done = true;
        break;
      }
    }
    if (!done && value) {
      std::u16string line = std::u16string(*key) + u"=" + std::u16string(*value);
      if (header == lines.size()) {
        lines.push_back(u"[" + std::u16string(section) + u"]");
        lines.push_back(line);
      } else {
        // The new key goes right before the next header, or last in the file when no header
        // follows.
        lines.insert(lines.begin() + static_cast<long>(end), line);
      }
    }
  }
  std::u16string text;
  for (const auto& line : lines) text += line + u"\r\n";
  std::string out = Encode(text, utf16);
  if (!utf16 && out.size() >= 2 && IsUtf16(out)) {
    // ANSI text that starts as the UTF-16 byte-order mark would be read back as UTF-16: an
    // empty first line keeps it ANSI.
    out.insert(0, "\r\n");
  }
  return out;
}

uint32_t ProfileInteger(std::u16string_view value) {
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) negative = value[i++] == u'-';
  uint32_t n = 0;
  for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    n = n * 10u + static_cast<uint32_t>(value[i] - u'0');
  }
  // Subtracting from unsigned zero wraps: "-12ab" stops at "a" with n = 12 and gives 4294967284.
  return negative ? 0u - n : n;
}

}  // namespace qtelrec::platform::posix
