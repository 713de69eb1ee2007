/*
 * Collects named values, lays them out as one binary record in the order the table's format gives,
 * and reads such records back. Values wait as text or bytes until Encode finds the table and each
 * field's value by name and converts it by the field's type. Adding a value, changing the table
 * name or clearing sets state_ to -1; otherwise Encode returns its earlier result. Decoding keeps
 * no state between calls: it finds the table by the leading id and walks the same format over the
 * input.
 */
#include "format/record_buffer.h"

#include <cstring>

#include "build_settings.h"
#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec {

ByteBuffer::ByteBuffer() : data_(new uint8_t[kInitialCapacity]), capacity_(kInitialCapacity) {}

// `bytes` is not read when n is 0, though the call still counts in appends_. Growth replaces the
// block, so a pointer taken from data() before an Append may dangle after it.
void ByteBuffer::Append(const void* bytes, size_t n) {
  if (capacity_ < length_ + n) {
    // With 1000 of 1024 bytes used, appending 100 allocates 1024 + 100 + 1024 = 2148 bytes.
    size_t capacity = capacity_ + n + 1024;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (length_ > 0) std::memcpy(grown.get(), data_.get(), length_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  if (n > 0) std::memcpy(data_.get() + length_, bytes, n);
  length_ += n;
  ++appends_;
}

void ByteBuffer::Reset() {
  length_ = 0;
  appends_ = 0;
}

uint8_t RecordBuffer::StringMask() { return settings::kStringMask; }

// Reuses a slot left by an earlier record before growing the list, which is why text and bytes
// must be emptied here. The reference holds only until the next call, as growing the list can move
// its elements. Names are not checked for duplicates.
FieldValue& RecordBuffer::NewValue(std::u16string_view name, ValueKind kind) {
  if (count_ == values_.size()) values_.emplace_back();
  FieldValue& value = values_[count_++];
  value.name.assign(name.data(), name.size());
  value.kind = kind;
  value.text.clear();
  value.bytes.clear();
  state_ = -1;
  return value;
}

void RecordBuffer::AddText(std::u16string_view name, std::u16string_view text) {
  NewValue(name, ValueKind::kString).text.assign(text.data(), text.size());
}

// The number is stored as decimal text, so EncodeFields parses it the same way as a number given
// through AddText.
void RecordBuffer::AddNumber(std::u16string_view name, int64_t value) {
  AppendDecimal(value, &NewValue(name, ValueKind::kNumber).text);
}

// A null pointer or a zero count still adds a value, an empty one, so a binary field given it
// encodes with length 0 rather than failing for want of a value.
void RecordBuffer::AddBytes(std::u16string_view name, const void* bytes, size_t count) {
  FieldValue& value = NewValue(name, ValueKind::kBinary);
  if (bytes != nullptr && count > 0) value.bytes.assign(static_cast<const char*>(bytes), count);
}

void RecordBuffer::Clear() {
  // A writer reset for each record fills the list again: the values stay, so that a record of
  // the same shape meets strings of its own sizes. Large strings and values past a bound are
  // let go, so that one large record does not keep its memory for all that follow.
  constexpr size_t kMaxKept = 64;
  constexpr size_t kMaxKeptChars = 256;
  if (values_.size() > kMaxKept) values_.resize(kMaxKept);
  // Only the slots this record used need the check; later ones were trimmed by the Clear that
  // followed their own use. The second bound matters when the resize cut the list below count_.
  // Swapping with an empty string gives the memory back, which clear() need not do.
  for (size_t i = 0; i < count_ && i < values_.size(); ++i) {
    FieldValue& v = values_[i];
    if (v.name.capacity() > kMaxKeptChars) std::u16string().swap(v.name);
    if (v.text.capacity() > kMaxKeptChars) std::u16string().swap(v.text);
    if (v.bytes.capacity() > kMaxKeptChars) std::string().swap(v.bytes);
  }
  count_ = 0;
  table_name_.clear();
  encoded_.Reset();
  bits_.clear();
  state_ = -1;
}

namespace {

// Writes the low `width` bytes, at most 8, lowest first. A negative value is sign-extended by the
// cast, so -2 at width 2 becomes FE FF; a value too large for the width loses its high bytes, so
// 300 at width 1 becomes 2C.
template <typename T>
void AppendLittleEndian(ByteBuffer* out, T value, int width) {
  uint8_t bytes[8];
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  out->Append(bytes, static_cast<size_t>(width));
}

// A 16-bit length and the bytes, each XORed with `mask`; false (nothing appended) when the
// length does not fit.
bool AppendCounted(ByteBuffer* out, const std::string& bytes, uint8_t mask) {
  if (bytes.size() > 0xFFFF) return false;
  AppendLittleEndian(out, bytes.size(), 2);
  // An offset, not a pointer, since the Append below may replace the block. Masking is done on the
  // copy in the buffer, which leaves the caller's bytes and the length prefix unmasked.
  size_t start = out->size();
  out->Append(bytes.data(), bytes.size());
  if (mask != 0) {
    uint8_t* appended = out->data() + start;
    for (size_t i = 0; i < bytes.size(); ++i) appended[i] ^= mask;
  }
  return true;
}

}  // namespace

bool RecordBuffer::Encode() {
  // A failure is remembered like a success: the call returns false again without another attempt
  // until the state goes back to -1.
  if (state_ != -1) return state_ == 1;
  bool ok = EncodeFields();
  state_ = ok ? 1 : 0;
  return ok;
}

// Stops at the first field that fails, in field order, and leaves the bytes written so far in
// encoded_. They form a record only when this returns true.
bool RecordBuffer::EncodeFields() {
  encoded_.Reset();
  bits_.clear();
  failure_ = Failure::kNone;
  if (catalogue_ == nullptr) return Fail(Failure::kNoCatalogue, 0);
  const TableFormat* table = catalogue_->FindTableByName(table_name_);
  if (table == nullptr) return Fail(Failure::kNoTable, 0);
  AppendLittleEndian(&encoded_, table->id, 2);
  // Rounds up to whole bytes: 9 bit fields take 2 bytes, none take 0.
  size_t block = (BitFieldCount(*table) + 7) / 8;
  // The block precedes the regular fields but its bits are gathered during the walk over all
  // fields, so zeros hold its place and are filled in at the end. The offset stays valid when the
  // buffer grows.
  size_t block_offset = encoded_.size();
  const uint8_t zeros[8] = {};
  for (size_t left = block; left > 0;) {
    size_t n = left < sizeof zeros ? left : sizeof zeros;
    encoded_.Append(zeros, n);
    left -= n;
  }

  for (size_t i = 0; i < FieldCount(*table); ++i) {
    const FieldFormat& field = FieldAt(*table, i);
    const FieldValue* value = nullptr;
    // The first value with a matching name wins; later duplicates, and values whose name matches
    // no field, are ignored without an error.
    for (size_t k = 0; k < count_; ++k) {
      if (EqualsIgnoreAsciiCase(values_[k].name, field.name)) {
        value = &values_[k];
        break;
      }
    }
    if (value == nullptr) return Fail(Failure::kNoValue, i);  // every field needs a value
    FieldType type = FieldTypeFromName(field.type);
    if (type == FieldType::kUnknown) return Fail(Failure::kUnknownType, i);
    // Number and string fields read text; bytes given for them have no text to read. A binary
    // field reads bytes or hexadecimal text, not a number.
    if ((type != FieldType::kBinary && value->kind == ValueKind::kBinary) ||
        (type == FieldType::kBinary && value->kind == ValueKind::kNumber)) {
      return Fail(Failure::kWrongKind, i);
    }
    switch (type) {
      case FieldType::kBit:
        // Only the low byte decides: 2 sets the bit, while 256 has a low byte of 0 and leaves it
        // clear.
        bits_.push_back(static_cast<uint8_t>(ParseDecimal32(value->text) & 0xFF));
        break;
      case FieldType::kByte:
        AppendLittleEndian(&encoded_, ParseDecimal32(value->text), 1);
        break;
      case FieldType::kShort:
        AppendLittleEndian(&encoded_, ParseDecimal32(value->text), 2);
        break;
      case FieldType::kInt:
        AppendLittleEndian(&encoded_, ParseDecimal32(value->text), 4);
        break;
      case FieldType::kInt64:
        AppendLittleEndian(&encoded_, ParseDecimal64(value->text), 8);
        break;
      case FieldType::kString:
        utf8_.clear();
        platform::AppendUtf8(value->text, &utf8_);
        if (!AppendCounted(&encoded_, utf8_, StringMask())) return Fail(Failure::kTooLong, i);
        break;
      case FieldType::kBinary:
        if (!AppendCounted(
                &encoded_,
                value->kind == ValueKind::kBinary ? value->bytes : HexTextToFieldBytes(value->text),
                0)) {
          return Fail(Failure::kTooLong, i);
        }
        break;
      case FieldType::kUnknown:
        return Fail(Failure::kUnknownType, i);
    }
  }
  // Bit field 9 goes to byte 1 of the block with mask 0x02.
  for (size_t k = 0; k < bits_.size(); ++k) {
    if (bits_[k] != 0) encoded_.data()[block_offset + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
  return true;
}

// Looks the table up again from its name, since only the kind of failure and the field's position
// were kept. The field text is built up front but used only by the failures that concern a field.
std::string RecordBuffer::EncodeProblem() const {
  if (state_ != 0) return std::string();
  std::string table = platform::Utf16ToUtf8(table_name_);
  const TableFormat* format =
      catalogue_ != nullptr ? catalogue_->FindTableByName(table_name_) : nullptr;
  std::string field, type;
  if (format != nullptr && failure_field_ < FieldCount(*format)) {
    field = platform::Utf16ToUtf8(FieldAt(*format, failure_field_).name);
    type = platform::Utf16ToUtf8(FieldAt(*format, failure_field_).type);
  }
  std::string of = "field " + field + " (" + type + ") of table " + table;
  switch (failure_) {
    case Failure::kNoCatalogue:
      return "no table formats are loaded";
    case Failure::kNoTable:
      return table.empty() ? std::string("no table was set")
                           : "no table " + table + " in the formats file";
    case Failure::kNoValue:
      return of + " has no value";
    case Failure::kUnknownType:
      return of +
             ": the type is not one the encoder knows (byte, short, int, int64, string, "
             "binary, bit; letter case counts)";
    case Failure::kWrongKind:
      // The type alone tells which kind was refused: a binary field rejects only numbers, the
      // other types only bytes.
      return of + " was given " + (type == "binary" ? "a number" : "bytes") +
             ", which it cannot take";
    case Failure::kTooLong:
      return of + " holds more than 65535 bytes";
    case Failure::kNone:
      break;
  }
  return "the record does not encode";
}

namespace {

// A bounds-checked cursor over bytes it does not own, so the input must outlive it and the
// pointers it hands out. A read that fails does not move the position.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t count) : bytes_(bytes), count_(count) {}
  bool Take(size_t n, const uint8_t** out) {
    // pos_ never passes count_, so the subtraction cannot wrap, whereas pos_ + n could. Taking 0
    // bytes succeeds, as a table without bit fields needs.
    if (count_ - pos_ < n) return false;
    *out = bytes_ + pos_;
    pos_ += n;
    return true;
  }
  bool Unsigned(int width, uint64_t* out) {
    const uint8_t* p = nullptr;
    if (!Take(static_cast<size_t>(width), &p)) return false;
    *out = 0;
    for (int i = 0; i < width; ++i) *out |= static_cast<uint64_t>(p[i]) << (8 * i);
    return true;
  }
  bool Done() const { return pos_ == count_; }
  size_t position() const { return pos_; }

 private:
  const uint8_t* bytes_;
  size_t count_;
  size_t pos_ = 0;
};

}  // namespace

bool DecodeRecord(const FormatCatalogue& catalogue, const uint8_t* bytes, size_t count,
                  FieldValueList* out) {
  size_t used = 0;
  return DecodeRecordPrefix(catalogue, bytes, count, out, &used) && used == count;
}

bool DecodeRecordPrefix(const FormatCatalogue& catalogue, const uint8_t* bytes, size_t count,
                        FieldValueList* out, size_t* used) {
  if (bytes == nullptr || count < 2) return false;
  Reader reader(bytes, count);
  uint64_t id = 0;
  // The result can be ignored because count is at least 2 here.
  reader.Unsigned(2, &id);
  const TableFormat* table = catalogue.FindTableById(static_cast<uint16_t>(id));
  if (table == nullptr) return false;
  *out = FieldValueList();
  out->table_name = table->name;
  out->table_id = table->id;
  const uint8_t* block = nullptr;
  size_t block_size = (BitFieldCount(*table) + 7) / 8;
  if (!reader.Take(block_size, &block)) return false;

  for (const FieldFormat& field : table->regular_fields) {
    FieldValue value{field.name, ValueKind::kNumber, std::u16string(), std::string()};
    uint64_t raw = 0;
    switch (FieldTypeFromName(field.type)) {
      case FieldType::kByte:
        if (!reader.Unsigned(1, &raw)) return false;
        // A byte is read as unsigned, while short and int are narrowed to their signed type first:
        // FF gives 255, but FF FF as a short gives -1.
        value.text = DecimalText(static_cast<int64_t>(raw));
        break;
      case FieldType::kShort:
        if (!reader.Unsigned(2, &raw)) return false;
        value.text = DecimalText(static_cast<int16_t>(raw));
        break;
      case FieldType::kInt:
        if (!reader.Unsigned(4, &raw)) return false;
        value.text = DecimalText(static_cast<int32_t>(raw));
        break;
      case FieldType::kInt64:
        if (!reader.Unsigned(8, &raw)) return false;
        value.text = DecimalText(static_cast<int64_t>(raw));
        break;
      case FieldType::kString:
      case FieldType::kBinary: {
        const uint8_t* data = nullptr;
        // The length must be read first, as it says how many bytes to take; a length beyond the
        // remaining input fails the whole record.
        if (!reader.Unsigned(2, &raw) || !reader.Take(static_cast<size_t>(raw), &data)) {
          return false;
        }
        std::string payload(reinterpret_cast<const char*>(data), static_cast<size_t>(raw));
        if (FieldTypeFromName(field.type) == FieldType::kBinary) {
          value.kind = ValueKind::kBinary;
          value.bytes = std::move(payload);
        } else {
          // XOR with the same mask undoes the encoder's masking. It has to come before the
          // conversion below, which stops at the first zero byte of the plain text.
          for (auto& b : payload)
            b = static_cast<char>(static_cast<uint8_t>(b) ^ RecordBuffer::StringMask());
          value.kind = ValueKind::kString;
          value.text = platform::Utf8ToUtf16(std::string_view(payload.c_str()));
        }
        break;
      }
      default:
        return false;
    }
    out->values.push_back(std::move(value));
  }
  // The bits were read before the regular fields but are listed after them, to follow field order.
  // `block` still points into the input.
  for (size_t k = 0; k < table->bit_fields.size(); ++k) {
    if (FieldTypeFromName(table->bit_fields[k].type) != FieldType::kBit) return false;
    bool set = (block[k / 8] >> (k % 8)) & 1;
    out->values.push_back(FieldValue{table->bit_fields[k].name, ValueKind::kNumber,
                                     set ? u"1" : u"0", std::string()});
  }
  *used = reader.position();
  return true;
}

// A table T with id 7, a number a of 1 and a binary b of bytes 0A FF gives "T:7&a=1&b=0aff".
std::u16string DecodedText(const FieldValueList& values) {
  std::u16string text = values.table_name + u":" + DecimalText(values.table_id);
  for (const auto& value : values.values) {
    text += u"&" + value.name + u"=";
    text += value.kind == ValueKind::kBinary ? BytesToHex(value.bytes) : value.text;
  }
  return text;
}

}  // namespace qtelrec
