// The table-format catalogue: every table the module can record, read once per process from
// qfmt.dat beside the module.
//
// A table has a name, a 16-bit id, and fields ordered as regular fields (file order) followed
// by bit fields (file order). The catalogue is built once under its accessor's lock and is
// read-only afterwards; any number of threads read it without locking.
#ifndef QTELREC_FORMAT_FORMAT_CATALOGUE_H_
#define QTELREC_FORMAT_FORMAT_CATALOGUE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qtelrec {

struct FieldFormat {
  std::u16string name;
  std::u16string type;
};

struct TableFormat {
  std::u16string name;
  uint16_t id = 0;
  std::vector<FieldFormat> regular_fields;
  std::vector<FieldFormat> bit_fields;
};

// Number of regular plus bit fields.
size_t FieldCount(const TableFormat& table);
// Field number i in field order: regular fields first, then bit fields.
// REQUIRES: i < FieldCount(table).
const FieldFormat& FieldAt(const TableFormat& table, size_t i);
size_t BitFieldCount(const TableFormat& table);

class FormatCatalogue {
 public:
  static constexpr uint64_t kMaxFileSize = 0x200000;

  // Reads a qfmt.dat file (ANSI code page) and parses it. A missing, unreadable or oversized
  // file adds nothing. The file is the installation's (beside the module) or an operator's own
  // (the collector's): a link at its name is followed, to a regular file only.
  void LoadFile(std::u16string_view path);
  // Parses the file's bytes as LoadFile does: text in the ANSI code page, up to a zero byte.
  void ParseBytes(std::string_view bytes);
  // Parses the text line by line. The first bad line, duplicate id or duplicate name (letter
  // case ignored) ends parsing; the tables before it stay.
  void ParseText(std::u16string_view text);

  // The first table whose name equals `name` ignoring letter case, or null.
  const TableFormat* FindTableByName(std::u16string_view name) const;
  // The first table with this id, or null.
  const TableFormat* FindTableById(uint16_t id) const;

  const std::vector<TableFormat>& tables() const { return tables_; }

 private:
  std::vector<TableFormat> tables_;
  // Positions in tables_ by id and by name (ASCII letters lower-cased), so that loading and
  // every lookup cost the same however many tables there are.
  std::unordered_map<uint16_t, size_t> by_id_;
  std::unordered_map<std::u16string, size_t> by_name_;
};

// The process's catalogue, loaded from ModuleFolder() + "qfmt.dat" on the first call and never
// reloaded. Null only when it could not be created; the next call then tries again.
const FormatCatalogue* GetCatalogue();

}  // namespace qtelrec

#endif  // QTELREC_FORMAT_FORMAT_CATALOGUE_H_
