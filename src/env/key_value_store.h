// KeyValueStore: the sectioned key-value files of the module (default values, common data,
// control and schedule files) and the text part of collection-server replies.
//
// Section names and keys are stored lower-cased (A-Z only); values exactly as given. Lines
// end with a carriage return alone, there are no comments, and one malformed line ends a
// parse with failure (the entries before it stay). A store has no lock: its owner serialises
// access.
#ifndef QTELREC_ENV_KEY_VALUE_STORE_H_
#define QTELREC_ENV_KEY_VALUE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qtelrec {

enum class TextEncoding { kAnsi = 1, kUtf8 = 2, kUtf16 = 3 };

// Whose folder a file lies in, which decides whether a link at its name is followed.
enum class FileOrigin {
  kShared,     // a data folder that others may write: a link at the name is refused
  kInstalled,  // beside the module, in the installation's own folder: a link is followed
};

class KeyValueStore {
 public:
  using Section = std::map<std::u16string, std::u16string>;
  using Entries = std::map<std::u16string, Section>;

  // Files of this size range are loaded; others fail.
  static constexpr uint64_t kMinFileSize = 3;
  static constexpr uint64_t kMaxFileSize = 0x200000;

  // Empties the entries, reads and decodes the file, and parses it. True only when the file
  // was read and every line was valid.
  bool Load(std::u16string_view path, TextEncoding encoding,
            FileOrigin origin = FileOrigin::kShared);
  // Adds the entries of `text` without emptying the store. True when every line was valid.
  bool Parse(std::u16string_view text);

  // Reads and decodes a file as Load does, without parsing it. False when it cannot be read
  // or is out of the size range.
  static bool ReadText(std::u16string_view path, TextEncoding encoding, std::u16string* text,
                       FileOrigin origin = FileOrigin::kShared);
  // One entry of a text as Parse reads it, with its line (1 on, counted from the text's start;
  // lines end with a carriage return), its section and key as written, and its value.
  struct Line {
    size_t number = 0;
    std::u16string_view section, key, value;
    bool header = false;  // a "[section]" line (key and value empty)
  };
  // Calls `line` for every section header and entry of `text` in order, as Parse reads them,
  // starting in section `section` (which it leaves at the last one). True when every line was
  // valid; otherwise *bad_line (when given) is the first line that is not.
  static bool Walk(std::u16string_view text, std::u16string* section,
                   const std::function<void(const Line&)>& line, size_t* bad_line = nullptr);
  // Writes every entry, replacing the file (written aside and moved into place: a failed
  // write leaves the old file as it was).
  bool Save(std::u16string_view path, TextEncoding encoding) const;
  // The text that Save writes, before encoding.
  std::u16string SavedText() const;

  std::u16string GetString(std::u16string_view section, std::u16string_view key,
                           std::u16string_view default_value) const;
  // The value as a decimal integer (0 when not numeric); the default when missing.
  int32_t GetInt(std::u16string_view section, std::u16string_view key, int32_t default_value) const;
  // The value read as an unsigned 32-bit number: decimal digits as GetInt reads them, held to 0
  // to 4294967295 (a negative number gives 0), or the default when the key is missing.
  uint32_t GetUnsigned(std::u16string_view section, std::u16string_view key,
                       uint32_t default_value) const;
  // Decodes a hexadecimal value into `buffer`. Returns the value's byte count n; when n is
  // above `capacity` the buffer is untouched. 0 for a missing, empty or malformed value.
  uint32_t GetBinary(std::u16string_view section, std::u16string_view key, uint8_t* buffer,
                     uint32_t capacity) const;

  void Set(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  // Stores the bytes as lower-case hexadecimal under section "common".
  void SetBinary(std::u16string_view key, const uint8_t* bytes, size_t count);

  const Entries& entries() const { return entries_; }

 private:
  const std::u16string* Find(std::u16string_view section, std::u16string_view key) const;

  Entries entries_;
  std::u16string current_section_;
};

}  // namespace qtelrec

#endif  // QTELREC_ENV_KEY_VALUE_STORE_H_
