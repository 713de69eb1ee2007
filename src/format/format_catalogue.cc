/*
 * Turns format text, one table per line, into a list of tables indexed by id and by lower-cased
 * name. LoadFile passes the file's bytes to ParseBytes, which cuts them at the first zero and
 * converts them for ParseText, and ParseLine reads each line. Parsing ends silently at the first
 * bad or repeated table and keeps those before it. GetCatalogue fills the shared catalogue on
 * first use, by a route that depends on the log level.
 */
#include "format/format_catalogue.h"

#include <memory>

#include "env/diagnostic_log.h"
#include "env/first_use.h"
#include "env/locations.h"
#include "env/text.h"
#include "format/format_check.h"
#include "platform/platform.h"

namespace qtelrec {

size_t FieldCount(const TableFormat& table) {
  return table.regular_fields.size() + table.bit_fields.size();
}

// Bit fields are numbered after all regular ones, whatever their place in the line: "T:5 a:bit
// b:int c:bit" gives b, a, c. The index must be below FieldCount.
const FieldFormat& FieldAt(const TableFormat& table, size_t i) {
  return i < table.regular_fields.size() ? table.regular_fields[i]
                                         : table.bit_fields[i - table.regular_fields.size()];
}

size_t BitFieldCount(const TableFormat& table) { return table.bit_fields.size(); }

namespace {

// Splits "left:right" at the first colon; both parts must be non-empty.
bool SplitToken(std::u16string_view token, std::u16string* left, std::u16string* right) {
  size_t colon = token.find(u':');
  if (colon == std::u16string_view::npos || colon == 0 || colon + 1 == token.size()) return false;
  *left = std::u16string(token.substr(0, colon));
  *right = std::u16string(token.substr(colon + 1));
  return true;
}

// Only spaces part tokens; the first is name:id and the rest are field:type. On false the table
// may be partly filled and must be discarded.
bool ParseLine(std::u16string_view line, TableFormat* table) {
  bool first = true;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == u' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(u' ', pos);
    if (end == std::u16string_view::npos) end = line.size();
    std::u16string_view token = line.substr(pos, end - pos);
    pos = end;
    std::u16string left, right;
    if (!SplitToken(token, &left, &right)) return false;
    if (first) {
      table->name = std::move(left);
      // Only the low 16 bits count, so "65537" becomes id 1 and clashes with a table 1, and text
      // without digits becomes id 0.
      table->id = static_cast<uint16_t>(static_cast<uint32_t>(ParseDecimal32(right)) & 0xFFFF);
      first = false;
    } else if (EqualsIgnoreAsciiCase(right, u"bit")) {
      table->bit_fields.push_back(FieldFormat{std::move(left), std::move(right)});
    } else {
      table->regular_fields.push_back(FieldFormat{std::move(left), std::move(right)});
    }
  }
  return !first;
}

FirstUse<FormatCatalogue> g_catalogue;

}  // namespace

void FormatCatalogue::LoadFile(std::u16string_view path) {
  std::string bytes;
  if (platform::Current()->ReadInstalledFile(path, kMaxFileSize, &bytes) != platform::Status::kOk) {
    return;
  }
  ParseBytes(bytes);
}

void FormatCatalogue::ParseBytes(std::string_view bytes) {
  ParseText(platform::AnsiToUtf16(bytes.substr(0, bytes.find('\0'))));
}

void FormatCatalogue::ParseText(std::u16string_view text) {
  while (true) {
    // Lines end at a carriage return; the line feed after it is trimmed from the start of the next
    // line. Text with line feeds alone is read as one line.
    size_t cr = text.find(u'\r');
    std::u16string_view line = TrimWideSpace(text.substr(0, cr));
    if (!line.empty()) {
      TableFormat table;
      if (!ParseLine(line, &table) || FindTableById(table.id) != nullptr ||
          FindTableByName(table.name) != nullptr) {
        return;
      }
      // Both maps keep the position the table is about to take, so they must be filled before
      // push_back, and before the move empties table.name.
      by_id_.emplace(table.id, tables_.size());
      by_name_.emplace(AsciiLowerCopy(table.name), tables_.size());
      tables_.push_back(std::move(table));
    }
    if (cr == std::u16string_view::npos) return;
    text.remove_prefix(cr + 1);
  }
}

const TableFormat* FormatCatalogue::FindTableByName(std::u16string_view name) const {
  auto it = by_name_.find(AsciiLowerCopy(name));
  return it == by_name_.end() ? nullptr : &tables_[it->second];
}

const TableFormat* FormatCatalogue::FindTableById(uint16_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tables_[it->second];
}

const FormatCatalogue* GetCatalogue() {
  return g_catalogue.Get([] {
    auto catalogue = std::make_unique<FormatCatalogue>();
    std::u16string path = InFolder(ModuleFolder(), u"qfmt.dat");
    std::string bytes;
    platform::Status status =
        platform::Current()->ReadInstalledFile(path, FormatCatalogue::kMaxFileSize, &bytes);
    if (status != platform::Status::kOk) {
      LogFile(LogLevel::kError, LogEvent::kOther, "load formats", path,
              std::string("cannot be read (") + StatusText(status) +
                  "): no table is known, so every record is refused");
    } else if (LogEnabled(LogLevel::kError)) {
      // Parsed by the checks, which say (once per process) what cuts the file short or makes
      // a table unusable.
      for (const FormatProblem& problem : CheckFormatsText(bytes, catalogue.get())) {
        LogFile(LogLevel::kError, LogEvent::kOther, "load formats", path, problem.text);
      }
      if (LogEnabled(LogLevel::kDebug)) {
        LogFile(LogLevel::kDebug, LogEvent::kOther, "load formats", path,
                std::to_string(catalogue->tables().size()) + " table(s) loaded");
      }
    } else {
      // With error logging off, the bytes go straight to the parser and nothing reports a line
      // that ends it early.
      catalogue->ParseBytes(bytes);
    }
    // Also reached after a failed read, so the holder then receives an empty catalogue, not null.
    return catalogue;
  });
}

}  // namespace qtelrec
