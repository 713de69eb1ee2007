// The record buffer: named values for one table, checked against the table's format and
// encoded into the module's one binary record format; and the reverse decoding.
//
// Encoded record (little-endian): table id (2 bytes); the bit block, ceil(bit fields / 8)
// bytes, bit k of the block for bit field k; then each regular field in field order: byte 1,
// short 2, int 4, int64 8 bytes; string and binary a 16-bit length L and L bytes (string bytes
// are UTF-8 XORed with the string mask). No names, no padding, nothing after the last field.
//
// A RecordBuffer has no lock; its owner uses it from one thread. It only reads the catalogue.
#ifndef QTELREC_FORMAT_RECORD_BUFFER_H_
#define QTELREC_FORMAT_RECORD_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/field_types.h"
#include "format/format_catalogue.h"

namespace qtelrec {

// A growable byte array. Appending n bytes beyond the capacity replaces the block with one of
// capacity + n + 1024 bytes.
class ByteBuffer {
 public:
  static constexpr size_t kInitialCapacity = 1024;

  ByteBuffer();
  void Append(const void* bytes, size_t n);
  void Reset();
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return length_; }
  size_t capacity() const { return capacity_; }
  size_t appends() const { return appends_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_;
  size_t length_ = 0;
  size_t appends_ = 0;
};

// One value as a caller gave it: text for kinds "string" and "number", bytes for "binary".
struct FieldValue {
  std::u16string name;
  ValueKind kind = ValueKind::kString;
  std::u16string text;
  std::string bytes;
};

struct FieldValueList {
  std::u16string table_name;
  uint16_t table_id = 0;
  std::vector<FieldValue> values;
};

class RecordBuffer {
 public:
  // The string mask of the build (see build_settings.h).
  static uint8_t StringMask();

  void SetCatalogue(const FormatCatalogue* catalogue) { catalogue_ = catalogue; }
  // Sets the table. A different table makes the record "changed": its encoding follows the
  // table set now, never an earlier one's.
  void SetTableName(std::u16string_view name) {
    if (table_name_ != name) state_ = -1;
    table_name_.assign(name.data(), name.size());
  }
  const std::u16string& table_name() const { return table_name_; }

  void AddText(std::u16string_view name, std::u16string_view text);
  void AddNumber(std::u16string_view name, int64_t value);
  void AddBytes(std::u16string_view name, const void* bytes, size_t count);

  // True when every field of the table has a value of a usable kind and the encoding is in the
  // encoded buffer. A string or binary value over 65,535 bytes (more than its 16-bit length
  // can state), given as bytes or as hexadecimal text, fails. An unchanged record is not
  // encoded again.
  bool Encode();
  const uint8_t* EncodedData() const { return encoded_.data(); }
  size_t EncodedSize() const { return encoded_.size(); }

  // Empties table name, values and encoding; the state becomes "not encoded". The room of
  // the values' texts is kept for the next record's (up to a bound).
  void Clear();

  // -1: changed since the last encoding; 0: it failed; 1: it succeeded.
  int state() const { return state_; }

  // Why the last encoding failed, in words (UTF-8), naming the table or the field and its type:
  // for the log. Empty unless it failed.
  std::string EncodeProblem() const;

 private:
  // A value appended to the list, named and of the kind given, its text and bytes empty.
  FieldValue& NewValue(std::u16string_view name, ValueKind kind);
  bool EncodeFields();
  // Why EncodeFields stopped: the first thing that failed, and at which field.
  enum class Failure {
    kNone,
    kNoCatalogue,
    kNoTable,
    kNoValue,
    kUnknownType,
    kWrongKind,
    kTooLong
  };
  bool Fail(Failure failure, size_t field) {
    failure_ = failure;
    failure_field_ = field;
    return false;
  }

  int state_ = -1;
  Failure failure_ = Failure::kNone;
  size_t failure_field_ = 0;
  const FormatCatalogue* catalogue_ = nullptr;
  std::u16string table_name_;
  // The values given are the first `count_`; those after them are earlier records' values,
  // kept by Clear so that their strings' room serves again.
  std::vector<FieldValue> values_;
  size_t count_ = 0;
  ByteBuffer encoded_;
  std::vector<uint8_t> bits_;
  // A string value's UTF-8 while it is encoded.
  std::string utf8_;
};

// Decodes one encoded record: every field of its table once, in field order. False for input
// shorter than 2 bytes, an unknown table id, a field cut short, an unknown type, or bytes left
// over; `out` is then unspecified.
bool DecodeRecord(const FormatCatalogue& catalogue, const uint8_t* bytes, size_t count,
                  FieldValueList* out);

// Like DecodeRecord, for a record followed by others: decodes one record from the start of the
// bytes and gives the number of bytes it took.
bool DecodeRecordPrefix(const FormatCatalogue& catalogue, const uint8_t* bytes, size_t count,
                        FieldValueList* out, size_t* used);

// The decoder's text for a decoded record: "%s:%d" with the table's name and id, then
// "&name=value" for every value, binary values in lower-case hexadecimal. Nothing is escaped.
std::u16string DecodedText(const FieldValueList& values);

}  // namespace qtelrec

#endif  // QTELREC_FORMAT_RECORD_BUFFER_H_
