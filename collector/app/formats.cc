/*
 * Loads the table formats and turns whatever is wrong with them into one message for the operator.
 * The file is read whole under a size limit, parsed into the catalogue by the shared check, and
 * then held to two further rules: at least one table, and no field named twice in a table. The
 * catalogue is already filled when those two rules are tested, so a caller must not use it after a
 * false result.
 */
#include "collector/app/formats.h"

#include <set>

#include "format/format_check.h"
#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

const char* StatusText(platform::Status status) {
  switch (status) {
    case platform::Status::kNotFound:
      return "no such file";
    case platform::Status::kAccessDenied:
      return "access denied";
    case platform::Status::kTooLarge:
      return "larger than 2 MiB";
    case platform::Status::kBadData:
      return "not a regular file";
    default:
      return "cannot be read";
  }
}

}  // namespace

bool LoadFormats(const std::string& path, FormatCatalogue* catalogue, std::string* error) {
  std::string bytes;
  platform::Status status = platform::Current()->ReadFile(
      platform::Utf8ToUtf16(path), FormatCatalogue::kMaxFileSize, &bytes);
  if (status != platform::Status::kOk) {
    *error = "cannot read the formats file " + path + ": " + StatusText(status);
    return false;
  }
  std::vector<FormatProblem> problems = CheckFormatsText(bytes, catalogue);
  if (!problems.empty()) {
    *error = path + ": " + problems.front().text;
    // The first problem is shown in full and the others are counted: three problems end in "(and 2
    // more)".
    if (problems.size() > 1) *error += " (and " + std::to_string(problems.size() - 1) + " more)";
    return false;
  }
  if (catalogue->tables().empty()) {
    *error = path + ": no table formats";
    return false;
  }
  // A table that names a field twice would store one of its two values: refused, with the
  // table's line.
  for (const TableFormat& table : catalogue->tables()) {
    std::set<std::u16string> seen;
    for (size_t i = 0; i < FieldCount(table); ++i) {
      const std::u16string& field = FieldAt(table, i).name;
      if (seen.insert(field).second) continue;
      std::string head = platform::Utf16ToUtf8(table.name) + ":" + std::to_string(table.id);
      size_t line = 1, at = 0;
      for (size_t start = 0; start <= bytes.size(); ++line) {
        size_t end = bytes.find('\r', start);
        if (end == std::string::npos) end = bytes.size();
        std::string text = bytes.substr(start, end - start);
        size_t first = text.find_first_not_of(" \t\n");
        if (first != std::string::npos && text.compare(first, head.size(), head) == 0) {
          at = line;
          break;
        }
        start = end + 1;
      }
      *error = path + ": line " + std::to_string(at) + ": table " +
               platform::Utf16ToUtf8(table.name) + " names the field " +
               platform::Utf16ToUtf8(field) + " twice (only one of its values could be stored)";
      return false;
    }
  }
  return true;
}

}  // namespace qtelrec::collector
