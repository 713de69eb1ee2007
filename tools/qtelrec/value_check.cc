/*
 * Checks a command's values against the table formats in qfmt.dat before they reach the module,
 * and explains afterwards why a record was not valid. CheckValues loads the formats, finds the
 * table and hands each name and value to CheckOne, with WalkPieces splitting the "name=value&..."
 * texts. The first misfit ends the check, since FailUsage throws a Failure with status 2.
 * WhyNotValid goes through the same values but returns its finding as text.
 */
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "env/text.h"
#include "format/field_types.h"
#include "format/format_catalogue.h"
#include "host.h"
#include "platform/utf8.h"

namespace qtelrec::host {

namespace {

// Both ends belong to the range.
struct Range {
  long long low, high;
};

// False for a type that is not a number, leaving *range alone; CheckOne then tries string and
// binary.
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
  // The loop goes on after a match, so of two names that differ only in letter case the later
  // field is used.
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
    // A --fields value has no kind of its own, so it passes here and is judged by its text.
    if (kind == "--string" || kind == "--binary") FailUsage(what + ": give it with --int");
    // strtoll does not clear errno on success, so an old ERANGE would reject a good number.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    // *end rejects trailing text such as "12x". ERANGE matters for int64: 9223372036854775808
    // comes back as INT64_MAX, which is within the range, and only errno tells that it did not
    // fit.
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
    FailUsage(SeeCheck(what + ", a type the encoder does not know"));
  }
}

// Calls `piece` with the name and value of every piece of "name=value&..." text, both without
// white space at their ends, as the module reads them; false at the first piece without "=".
bool WalkPieces(const std::string& text,
                const std::function<void(const std::string&, const std::string&)>& piece) {
  auto trim = [](const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n\v\f"), b = s.find_last_not_of(" \t\r\n\v\f");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  // For "a = 1&&b=x=y" the calls are (a, 1) and (b, x=y): an empty piece is skipped and only the
  // first "=" divides. Pieces before one without "=" have already been handed on when false is
  // returned.
  size_t at = 0;
  // After a final "&" the position equals the size; substr then gives an empty piece and the loop
  // ends.
  while (at <= text.size()) {
    size_t amp = text.find('&', at);
    std::string one = text.substr(at, amp == std::string::npos ? amp : amp - at);
    if (!one.empty()) {
      size_t eq = one.find('=');
      if (eq == std::string::npos) return false;
      piece(trim(one.substr(0, eq)), trim(one.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return true;
}

// The table a command names, from the formats beside the module; a usage error when missing.
const TableFormat& KnownTable(const Module& module, const FormatCatalogue& catalogue,
                              const std::string& name) {
  const TableFormat* table = catalogue.FindTableByName(platform::Utf8ToUtf16(name));
  if (table == nullptr) FailUsage(SeeCheck("no table " + name + " in " + FormatsPath(module)));
  return *table;
}

}  // namespace

std::string FormatsPath(const Module& module) { return module.folder() + "qfmt.dat"; }

void LoadFormats(const Module& module, FormatCatalogue* catalogue) {
  catalogue->LoadFile(platform::Utf8ToUtf16(FormatsPath(module)));
}

long long UsageNumber(const std::string& text, long long low, long long high, const char* what) {
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || n < low || n > high) {
    FailUsage(std::string(what) + " is a number from " + std::to_string(low) + " to " +
              std::to_string(high) + ", not " + (text.empty() ? std::string("empty") : text));
  }
  return n;
}

void CheckValues(const Module& module, const Command& command, const Args& args) {
  // positional[0] is the command, so fewer than two entries mean that no table was named, as with
  // a plain send.
  if (args.lenient || args.positional.size() < 2) return;
  std::string name = args.positional[0];
  bool takes_values = (command.options & kValueOptions) != 0;
  if (!takes_values && name != "save" && name != "send") return;
  FormatCatalogue catalogue;
  LoadFormats(module, &catalogue);
  // The table is looked up even when there are no values, so an unknown name stops send as well.
  const TableFormat& table = KnownTable(module, catalogue, args.positional[1]);
  if (name == "save" && args.positional.size() > 2) {
    bool whole = WalkPieces(args.positional[2], [&](const std::string& n, const std::string& v) {
      CheckOne(table, "--fields", n, v);
    });
    if (!whole) {
      FailUsage(
          "the text has a piece without \"=\": the module would ignore it and all after "
          "it (--lenient passes it on)");
    }
  }
  for (const auto& [kind, text] : args.values) {
    if (kind == "--fields") {
      if (!WalkPieces(text, [&](const std::string& n, const std::string& v) {
            CheckOne(table, kind, n, v);
          })) {
        FailUsage("--fields has a piece without \"=\": " + text);
      }
      continue;
    }
    size_t eq = text.find('=');
    // An "=" at 0 would leave the name empty. The value may hold more of them, as only the first
    // divides.
    if (eq == std::string::npos || eq == 0) FailUsage(kind + " takes NAME=VALUE, not " + text);
    CheckOne(table, kind, text.substr(0, eq), text.substr(eq + 1));
  }
}

std::string WhyNotValid(const Module& module, const Args& args) {
  FormatCatalogue catalogue;
  LoadFormats(module, &catalogue);
  // The conditional yields a temporary string in both cases; binding it to a const reference keeps
  // it alive to the end of the function.
  const std::string& name = args.positional.size() > 1 ? args.positional[1] : std::string();
  const TableFormat* table = catalogue.FindTableByName(platform::Utf8ToUtf16(name));
  if (table == nullptr) return SeeCheck("no table " + name + " in " + FormatsPath(module));
  // The fields that got no value, as the module matches names (ignoring letter case).
  std::vector<std::u16string> given;
  for (const auto& [kind, text] : args.values) {
    if (kind == "--fields") {
      // The result is ignored: names ahead of a piece without "=" still count as given.
      WalkPieces(text, [&](const std::string& n, const std::string&) {
        given.push_back(platform::Utf8ToUtf16(n));
      });
    } else {
      // Without "=" find gives npos and the whole text is taken as the name.
      given.push_back(platform::Utf8ToUtf16(text.substr(0, text.find('='))));
    }
  }
  std::string missing;
  for (size_t i = 0; i < FieldCount(*table); ++i) {
    const FieldFormat& f = FieldAt(*table, i);
    bool found = false;
    for (const auto& g : given) found = found || EqualsIgnoreAsciiCase(g, f.name);
    if (!found) {
      missing += (missing.empty() ? "" : ", ") + platform::Utf16ToUtf8(f.name) + " (" +
                 platform::Utf16ToUtf8(f.type) + ")";
    }
  }
  // Missing values are reported before an unknown type; the last message is for a record where
  // neither was found.
  if (!missing.empty()) {
    return "table " + name + " needs a value for every field: none for " + missing;
  }
  for (size_t i = 0; i < FieldCount(*table); ++i) {
    if (FieldTypeFromName(FieldAt(*table, i).type) == FieldType::kUnknown) {
      return SeeCheck("field " + platform::Utf16ToUtf8(FieldAt(*table, i).name) + " of table " +
                      name + " has a type the encoder does not know");
    }
  }
  return "the record of table " + name +
         " does not encode: a value of a kind its field cannot take, or one too long";
}

}  // namespace qtelrec::host
