#include "format/record_buffer.h"

#include <cstring>

#include "build_settings.h"
#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec {

ByteBuffer::ByteBuffer() : data_(new uint8_t[kInitialCapacity]), capacity_(kInitialCapacity) {}

void ByteBuffer::Append(const void* bytes, size_t n) {
  if (capacity_ < length_ + n) {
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

void RecordBuffer::AddText(std::u16string_view name, std::u16string_view text) {
  values_.values.push_back(
      FieldValue{std::u16string(name), ValueKind::kString, std::u16string(text), std::string()});
  state_ = -1;
}

void RecordBuffer::AddNumber(std::u16string_view name, int64_t value) {
  values_.values.push_back(
      FieldValue{std::u16string(name), ValueKind::kNumber, DecimalText(value), std::string()});
  state_ = -1;
}

void RecordBuffer::AddBytes(std::u16string_view name, const void* bytes, size_t count) {
  FieldValue value{std::u16string(name), ValueKind::kBinary, std::u16string(), std::string()};
  if (bytes != nullptr && count > 0) value.bytes.assign(static_cast<const char*>(bytes), count);
  values_.values.push_back(std::move(value));
  state_ = -1;
}

void RecordBuffer::Clear() {
  // The value list keeps its room: a writer reset for each record fills it again.
  values_.table_name.clear();
  values_.table_id = 0;
  values_.values.clear();
  encoded_.Reset();
  bits_.clear();
  state_ = -1;
}

namespace {

template <typename T>
void AppendLittleEndian(ByteBuffer* out, T value, int width) {
  uint8_t bytes[8];
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  out->Append(bytes, static_cast<size_t>(width));
}

// A 16-bit length and the bytes; false (nothing appended) when the length does not fit.
bool AppendCounted(ByteBuffer* out, const std::string& bytes, uint8_t mask) {
  if (bytes.size() > 0xFFFF) return false;
  AppendLittleEndian(out, bytes.size(), 2);
  if (mask == 0) {
    out->Append(bytes.data(), bytes.size());
    return true;
  }
  std::string masked(bytes);
  for (auto& b : masked) b = static_cast<char>(static_cast<uint8_t>(b) ^ mask);
  out->Append(masked.data(), masked.size());
  return true;
}

}  // namespace

bool RecordBuffer::Encode() {
  if (state_ != -1) return state_ == 1;
  bool ok = EncodeFields();
  state_ = ok ? 1 : 0;
  return ok;
}

bool RecordBuffer::EncodeFields() {
  encoded_.Reset();
  bits_.clear();
  if (catalogue_ == nullptr) return false;
  const TableFormat* table = catalogue_->FindTableByName(values_.table_name);
  if (table == nullptr) return false;
  AppendLittleEndian(&encoded_, table->id, 2);
  size_t block = (BitFieldCount(*table) + 7) / 8;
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
    for (const auto& v : values_.values) {
      if (EqualsIgnoreAsciiCase(v.name, field.name)) {
        value = &v;
        break;
      }
    }
    if (value == nullptr) return false;  // every field needs a value
    FieldType type = FieldTypeFromName(field.type);
    if (type == FieldType::kUnknown) return false;
    // Number and string fields read text; bytes given for them have no text to read. A binary
    // field reads bytes or hexadecimal text, not a number.
    if (type != FieldType::kBinary && value->kind == ValueKind::kBinary) return false;
    if (type == FieldType::kBinary && value->kind == ValueKind::kNumber) return false;
    switch (type) {
      case FieldType::kBit:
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
        if (!AppendCounted(&encoded_, platform::Utf16ToUtf8(value->text), StringMask())) {
          return false;
        }
        break;
      case FieldType::kBinary:
        if (!AppendCounted(
                &encoded_,
                value->kind == ValueKind::kBinary ? value->bytes : HexTextToFieldBytes(value->text),
                0)) {
          return false;
        }
        break;
      case FieldType::kUnknown:
        return false;
    }
  }
  for (size_t k = 0; k < bits_.size(); ++k) {
    if (bits_[k] != 0) encoded_.data()[block_offset + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
  return true;
}

namespace {

class Reader {
 public:
  Reader(const uint8_t* bytes, size_t count) : bytes_(bytes), count_(count) {}
  bool Take(size_t n, const uint8_t** out) {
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
        if (!reader.Unsigned(2, &raw) || !reader.Take(static_cast<size_t>(raw), &data)) {
          return false;
        }
        std::string payload(reinterpret_cast<const char*>(data), static_cast<size_t>(raw));
        if (FieldTypeFromName(field.type) == FieldType::kBinary) {
          value.kind = ValueKind::kBinary;
          value.bytes = std::move(payload);
        } else {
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
  for (size_t k = 0; k < table->bit_fields.size(); ++k) {
    if (FieldTypeFromName(table->bit_fields[k].type) != FieldType::kBit) return false;
    bool set = (block[k / 8] >> (k % 8)) & 1;
    out->values.push_back(FieldValue{table->bit_fields[k].name, ValueKind::kNumber,
                                     set ? u"1" : u"0", std::string()});
  }
  *used = reader.position();
  return true;
}

std::u16string DecodedText(const FieldValueList& values) {
  std::u16string text = values.table_name + u":" + DecimalText(values.table_id);
  for (const auto& value : values.values) {
    text += u"&" + value.name + u"=";
    text += value.kind == ValueKind::kBinary ? BytesToHex(value.bytes) : value.text;
  }
  return text;
}

}  // namespace qtelrec
