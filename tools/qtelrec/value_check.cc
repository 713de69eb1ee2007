#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "env/text.h"
#include "format/field_types.h"
#include "format/format_catalogue.h"
#include "host.h"
#include "platform/utf8.h"

namespace qtelrec::host {

namespace {

struct Range {
  long long low, high;
};

bool RangeOf(FieldType type, Range* range) {
  switch (type) {
    case FieldType::kBit:
      *range = {0, 1};
      return true;
    case FieldType::kByte:
      *range = {0, 255};
      return true;
    case FieldType::kShort:
      *range = {-32768, 32767};
      return true;
    case FieldType::kInt:
      *range = {INT32_MIN, INT32_MAX};
      return true;
    case FieldType::kInt64:
      *range = {INT64_MIN, INT64_MAX};
      return true;
    default:
      return false;
  }
}

bool IsHex(const std::string& text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Checks one value given as text (`kind` "--int", "--string", "--binary" or "--fields").
void CheckOne(const TableFormat& table, const std::string& kind, const std::string& name,
              const std::string& value) {
  const FieldFormat* field = nullptr;
  for (size_t i = 0; i < FieldCount(table); ++i) {
    if (EqualsIgnoreAsciiCase(FieldAt(table, i).name, platform::Utf8ToUtf16(name))) {
      field = &FieldAt(table, i);
    }
  }
  std::string table_name = platform::Utf16ToUtf8(table.name);
  if (field == nullptr) {
    std::string fields;
    for (size_t i = 0; i < FieldCount(table); ++i) {
      fields += (i > 0 ? ", " : "") + platform::Utf16ToUtf8(FieldAt(table, i).name);
    }
    FailUsage("table " + table_name + " has no field " + name + " (its fields: " + fields + ")");
  }
  std::string type = platform::Utf16ToUtf8(field->type);
  FieldType t = FieldTypeFromName(field->type);
  std::string what = "field " + name + " of table " + table_name + " is " + type;
  Range range{};
  if (RangeOf(t, &range)) {
    if (kind == "--string" || kind == "--binary") FailUsage(what + ": give it with --int");
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno == ERANGE || n < range.low || n > range.high) {
      FailUsage(what + ", " + std::to_string(range.low) + " to " + std::to_string(range.high) +
                ": not " + (value.empty() ? std::string("empty") : value));
    }
  } else if (t == FieldType::kString) {
    if (kind == "--int" || kind == "--binary") FailUsage(what + ": give it with --string");
  } else if (t == FieldType::kBinary) {
    if (kind == "--int" || kind == "--string") FailUsage(what + ": give it with --binary");
    if (!IsHex(value)) FailUsage(what + ": hexadecimal digits in pairs, not " + value);
  } else {
    FailUsage(what + ", a type the encoder does not know");
  }
}

}  // namespace

void CheckValues(const Module& module, const Args& args) {
  if (args.lenient || args.values.empty() || args.positional.size() < 2) return;
  FormatCatalogue catalogue;
  catalogue.LoadFile(platform::Utf8ToUtf16(module.folder() + "qfmt.dat"));
  const TableFormat* table = catalogue.FindTableByName(platform::Utf8ToUtf16(args.positional[1]));
  if (table == nullptr) {
    FailUsage("no table " + args.positional[1] + " in " + module.folder() + "qfmt.dat");
  }
  for (const auto& [kind, text] : args.values) {
    if (kind == "--fields") {
      size_t at = 0;
      while (at <= text.size()) {
        size_t amp = text.find('&', at);
        std::string piece = text.substr(at, amp == std::string::npos ? amp : amp - at);
        size_t eq = piece.find('=');
        if (!piece.empty() && eq != std::string::npos) {
          // Name and value lose white space at both ends, as the module reads them.
          auto trim = [](const std::string& s) {
            size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
          };
          CheckOne(*table, kind, trim(piece.substr(0, eq)), trim(piece.substr(eq + 1)));
        }
        if (amp == std::string::npos) break;
        at = amp + 1;
      }
      continue;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) FailUsage(kind + " takes NAME=VALUE, not " + text);
    CheckOne(*table, kind, text.substr(0, eq), text.substr(eq + 1));
  }
}

}  // namespace qtelrec::host
