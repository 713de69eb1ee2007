/*
 * Turns a file's bytes into a two-level map of texts and back. Load empties the map, ReadText
 * decodes the bytes, and Parse hands the text to Walk, whose callback stores each entry through
 * Set. Set and Find lower-case section and key in the same way, so the getters match whatever the
 * letter case asked for. Save goes the other way: SavedText builds the lines, then a switch
 * encodes them. The encoding is the caller's choice and is not detected from the file, so writer
 * and reader must name the same one.
 */
#include "env/key_value_store.h"

#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec {

namespace {

std::u16string_view UpToZero(std::u16string_view s) {
  size_t zero = s.find(u'\0');
  return zero == std::u16string_view::npos ? s : s.substr(0, zero);
}

}  // namespace

bool KeyValueStore::ReadText(std::u16string_view path, TextEncoding encoding, std::u16string* text,
                             FileOrigin origin) {
  text->clear();
  std::string bytes;
  platform::Platform* p = platform::Current();
  platform::Status read = origin == FileOrigin::kInstalled
                              ? p->ReadInstalledFile(path, kMaxFileSize, &bytes)
                              : p->ReadFile(path, kMaxFileSize, &bytes);
  if (read != platform::Status::kOk || bytes.size() < kMinFileSize) {
    return false;
  }
  switch (encoding) {
    // The view is built from c_str(), so the text ends at the first zero byte, just as the UTF-16
    // branch ends at the first zero unit.
    case TextEncoding::kAnsi:
      *text = platform::AnsiToUtf16(std::string_view(bytes.c_str()));
      break;
    case TextEncoding::kUtf8:
      *text = platform::Utf8ToUtf16(std::string_view(bytes.c_str()));
      break;
    case TextEncoding::kUtf16: {
      // Little-endian units; an odd final byte pairs with the zero that ends the buffer.
      bytes.append(2, '\0');
      text->reserve(bytes.size() / 2);
      // Five bytes have become seven here and give three units, the last one pairing byte 4 with
      // an added zero. A byte order mark stays in the text as its first unit; Walk passes over it
      // because it stands before the first "[".
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8));
        if (unit == 0) break;
        text->push_back(unit);
      }
      break;
    }
    default:
      return false;
  }
  return true;
}

bool KeyValueStore::Load(std::u16string_view path, TextEncoding encoding, FileOrigin origin) {
  // Emptied before the read, so a file that cannot be read leaves an empty store, not the entries
  // of an earlier file.
  entries_.clear();
  std::u16string text;
  if (!ReadText(path, encoding, &text, origin) || text.empty()) return false;
  return Parse(text);
}

// The views in a Line do not own their text: key and value point into `text`, section into
// `*section`, which the next header overwrites. A callback must copy what it keeps. Lines before a
// bad one have already been handed over when Walk returns false.
bool KeyValueStore::Walk(std::u16string_view text, std::u16string* section,
                         const std::function<void(const Line&)>& each, size_t* bad_line) {
  text = UpToZero(text);
  size_t open = text.find(u'[');
  if (open == std::u16string_view::npos) {
    if (bad_line != nullptr) *bad_line = 1;
    return false;
  }
  // What comes before the first "[" is not read; its lines still count.
  size_t number = 1;
  for (char16_t c : text.substr(0, open)) number += c == u'\r' ? 1 : 0;
  text.remove_prefix(open);
  auto bad = [&] {
    if (bad_line != nullptr) *bad_line = number;
    return false;
  };
  while (true) {
    size_t cr = text.find(u'\r');
    std::u16string_view line = TrimWideSpace(text.substr(0, cr));
    if (!line.empty()) {
      Line entry;
      entry.number = number;
      // This test comes before the search for "=", so "[x]=[y]" is a header named "x]=[y", not an
      // entry. A lone "[" goes to the entry branch and fails there for want of "=".
      if (line.front() == u'[' && line.back() == u']' && line.size() >= 2) {
        std::u16string_view name = line.substr(1, line.size() - 2);
        while (!name.empty() && name.front() == u' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
        if (name.empty()) return bad();
        *section = std::u16string(name);
        entry.header = true;
        entry.section = *section;
      } else {
        size_t eq = line.find(u'=');
        // The first "=" splits the line: "a = b=c" gives key "a" and value "b=c". An empty value
        // is valid, an empty key is not.
        if (eq == std::u16string_view::npos) return bad();
        std::u16string_view key = line.substr(0, eq);
        std::u16string_view value = line.substr(eq + 1);
        while (!key.empty() && key.back() == u' ') key.remove_suffix(1);
        while (!value.empty() && value.front() == u' ') value.remove_prefix(1);
        if (key.empty()) return bad();
        entry.section = *section;
        entry.key = key;
        entry.value = value;
      }
      each(entry);
    }
    // The last line needs no carriage return; a text that ends in one just yields a final empty
    // line, which is skipped.
    if (cr == std::u16string_view::npos) return true;
    text.remove_prefix(cr + 1);
    ++number;
  }
}

bool KeyValueStore::Parse(std::u16string_view text) {
  return Walk(text, &current_section_, [this](const Line& line) {
    // Headers store nothing, so a section without entries never reaches the map and a later Save
    // drops it. A repeated key keeps its last value.
    if (!line.header) Set(line.section, line.key, line.value);
  });
}

std::u16string KeyValueStore::SavedText() const {
  std::u16string text;
  // The maps iterate in sorted order, so a loaded file is written back with sections and keys
  // sorted and lower-cased, not in its former order.
  for (const auto& [section, keys] : entries_) {
    text += u"[" + section + u"]\r";
    for (const auto& [key, value] : keys) text += key + u"=" + value + u"\r";
  }
  return text;
}

bool KeyValueStore::Save(std::u16string_view path, TextEncoding encoding) const {
  std::u16string text = SavedText();
  std::string bytes;
  switch (encoding) {
    case TextEncoding::kUtf8:
      // The byte order mark does not hinder reading back, since Walk starts at the first "[". An
      // empty store can be saved, but Load then fails on the file because it holds no "[".
      bytes = "\xEF\xBB\xBF" + platform::Utf16ToUtf8(text);
      break;
    case TextEncoding::kUtf16:
      bytes = "\xFF\xFE";
      for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
      }
      break;
    case TextEncoding::kAnsi:
      bytes = platform::Utf16ToAnsi(text);
      break;
    default:
      return false;
  }
  return platform::Current()->WriteFile(path, bytes.data(), bytes.size()) == platform::Status::kOk;
}

// The pointer refers into the map: it holds until that entry is set again or Load empties the
// store.
const std::u16string* KeyValueStore::Find(std::u16string_view section,
                                          std::u16string_view key) const {
  auto s = entries_.find(AsciiLowerCopy(section));
  if (s == entries_.end()) return nullptr;
  auto k = s->second.find(AsciiLowerCopy(key));
  return k == s->second.end() ? nullptr : &k->second;
}

std::u16string KeyValueStore::GetString(std::u16string_view section, std::u16string_view key,
                                        std::u16string_view default_value) const {
  const std::u16string* value = Find(section, key);
  return value != nullptr ? *value : std::u16string(default_value);
}

int32_t KeyValueStore::GetInt(std::u16string_view section, std::u16string_view key,
                              int32_t default_value) const {
  const std::u16string* value = Find(section, key);
  // The default stands in only for a missing key; a value that is present but not numeric does not
  // bring it back.
  return value != nullptr ? ParseDecimal32(*value) : default_value;
}

uint32_t KeyValueStore::GetUnsigned(std::u16string_view section, std::u16string_view key,
                                    uint32_t default_value) const {
  const std::u16string* value = Find(section, key);
  if (value == nullptr) return default_value;
  // Read as 64 bits so that the upper half of the unsigned range survives: "3000000000" stays as
  // it is, "4294967296" is held to 4294967295 and "-5" gives 0.
  int64_t n = ParseDecimal64(*value);
  return n < 0 ? 0u : n > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(n);
}

uint32_t KeyValueStore::GetBinary(std::u16string_view section, std::u16string_view key,
                                  uint8_t* buffer, uint32_t capacity) const {
  const std::u16string* value = Find(section, key);
  if (value == nullptr) return 0;
  size_t n = value->size() / 2;
  // Tested before the digits are looked at, so a result above `capacity` tells the size needed,
  // not that the value is valid. A call with capacity 0 can thus ask for the size.
  if (n > capacity) return static_cast<uint32_t>(n > UINT32_MAX ? UINT32_MAX : n);
  if (value->size() % 2 != 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    int high = HexDigitValue((*value)[2 * i]);
    int low = HexDigitValue((*value)[2 * i + 1]);
    // Bytes before a bad digit are already in the buffer, so only the returned count says whether
    // its content counts. For "0aff" the bytes are 10 and 255 and the result is 2.
    if (high < 0 || low < 0) return 0;
    buffer[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return static_cast<uint32_t>(n);
}

void KeyValueStore::Set(std::u16string_view section, std::u16string_view key,
                        std::u16string_view value) {
  // Creates the section and key when missing, else replaces the value. Both names must be
  // lower-cased here, or Find would miss them.
  entries_[AsciiLowerCopy(section)][AsciiLowerCopy(key)] = std::u16string(value);
}

void KeyValueStore::SetBinary(std::u16string_view key, const uint8_t* bytes, size_t count) {
  Set(u"common", key, HexText(bytes, count));
}

}  // namespace qtelrec
