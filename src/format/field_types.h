// The seven field types of a table format, the value kinds callers add, and the conversions
// between them. Pure functions; thread-safe.
#ifndef QTELREC_FORMAT_FIELD_TYPES_H_
#define QTELREC_FORMAT_FIELD_TYPES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qtelrec {

// Field types, matched exactly (letter case included) against a field's type name.
enum class FieldType { kBit, kByte, kShort, kInt, kInt64, kString, kBinary, kUnknown };

FieldType FieldTypeFromName(std::u16string_view name);

// The kind of a value as a caller added it.
enum class ValueKind { kString, kNumber, kBinary };

// Hexadecimal text to bytes as a "binary" field reads text: the byte count is half the text's
// length (rounded down; the encoder refuses a count its 16-bit length cannot state); digit
// pairs decode from the start until the first character that is not a hexadecimal digit, and
// not at all when the length is odd; bytes not reached stay zero.
std::string HexTextToFieldBytes(std::u16string_view text);

// Lower-case hexadecimal, two digits per byte.
std::u16string BytesToHex(std::string_view bytes);

}  // namespace qtelrec

#endif  // QTELREC_FORMAT_FIELD_TYPES_H_
