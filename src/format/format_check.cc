/*
 * Loads a formats text into the caller's catalogue, then works out which line each table came from
 * and where loading stopped. The parser returns no verdict, so the number of tables it kept is
 * matched against a second walk over the non-empty lines: the first `loaded` of them are the
 * tables, and the next one ended the parsing. The catalogue has to come in empty, because its
 * whole table count is taken as this text's.
 */
#include "format/format_check.h"

#include "env/text.h"
#include "format/field_types.h"
#include "platform/platform.h"

namespace qtelrec {

std::vector<FormatProblem> CheckFormatsText(std::string_view bytes, FormatCatalogue* catalogue) {
  std::vector<FormatProblem> problems;
  // The module reads the text up to its first zero byte.
  std::string whole(bytes.substr(0, bytes.find('\0')));
  std::u16string text = platform::AnsiToUtf16(whole);
  catalogue->ParseText(text);
  if (EndsLinesWithLineFeedOnly(whole)) {
    problems.push_back(
        {1,
         "line 1: its lines end with a line feed alone; lines end with a carriage return, so "
         "the whole file is one line and only the first table can load"});
  }
  // The line of each table that loaded (the non-empty lines, in order), and why parsing
  // stopped, if it did: the first non-empty line after them.
  const size_t loaded = catalogue->tables().size();
  std::vector<size_t> line_of;
  size_t number = 0, at = 0;
  // The bound includes text.size(), so the text after a final carriage return is visited as one
  // more, empty, line.
  while (at <= text.size()) {
    size_t cr = text.find(u'\r', at);
    ++number;
    std::u16string_view line = TrimWideSpace(
        std::u16string_view(text).substr(at, cr == std::u16string::npos ? cr : cr - at));
    if (!line.empty()) {
      if (line_of.size() == loaded) {
        // Parsed in a fresh catalogue, the line meets no earlier table. If it loads there, only a
        // clash with a table already loaded can have stopped it.
        FormatCatalogue alone;
        alone.ParseText(line);
        std::string shown = platform::Utf16ToUtf8(line.substr(0, 60));
        std::string head = "line " + std::to_string(number);
        if (alone.tables().empty()) {
          problems.push_back({number, head + " does not parse (\"" + shown +
                                          "\"): it and every line after it are ignored"});
        } else {
          const TableFormat& t = alone.tables().front();
          // A line that repeats both the id and the name is reported by its id.
          bool same_id = catalogue->FindTableById(t.id) != nullptr;
          problems.push_back(
              {number, head + " repeats a table " +
                           (same_id ? "id (" + std::to_string(t.id) + ")" : std::string("name")) +
                           ": it and every line after it are ignored"});
        }
        break;
      }
      line_of.push_back(number);
    }
    if (cr == std::u16string::npos) break;
    at = cr + 1;
  }
  for (size_t k = 0; k < loaded; ++k) {
    const TableFormat& table = catalogue->tables()[k];
    for (size_t i = 0; i < FieldCount(table); ++i) {
      const FieldFormat& f = FieldAt(table, i);
      if (FieldTypeFromName(f.type) == FieldType::kUnknown) {
        problems.push_back(
            {line_of[k], "line " + std::to_string(line_of[k]) + ": table " +
                             platform::Utf16ToUtf8(table.name) + ": field " +
                             platform::Utf16ToUtf8(f.name) + " has the unknown type \"" +
                             platform::Utf16ToUtf8(f.type) +
                             "\" (types are byte, short, int, int64, string, binary, bit; letter "
                             "case counts): its records never encode"});
      }
    }
  }
  if (catalogue->FindTableById(1) == nullptr) {
    problems.push_back(
        {0, "no table 1: there is no public-information record, so no request can be sent"});
  }
  return problems;
}

}  // namespace qtelrec
