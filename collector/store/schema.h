// The stores' data model, the same in every store: one table per table of the formats file,
// with "request_id", "received_at" (UTC seconds), one column per field typed from the field's
// type, then "qtelrec_index" (the record's place in its request) and "qtelrec_raw" (its bytes as
// received). System tables carry the "qtelrec_" prefix. Names that are not plain identifiers,
// start with "qtelrec_" or clash with a name already taken get a derived name (see the README).
#ifndef QTELREC_COLLECTOR_STORE_SCHEMA_H_
#define QTELREC_COLLECTOR_STORE_SCHEMA_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/records.h"
#include "format/format_catalogue.h"
#include "format/record_buffer.h"

namespace qtelrec::collector {

// How a field's values are stored.
enum class ColumnType { kUInt8, kInt16, kInt32, kInt64, kText, kBytes };

struct Column {
  std::string name;   // the store's name for the field
  std::string field;  // the field's name in the formats file (UTF-8)
  ColumnType type = ColumnType::kInt32;
};

struct TableSchema {
  std::string name;        // the store's table name
  std::string table_name;  // the formats file's name (UTF-8)
  uint16_t table_id = 0;
  std::vector<Column> columns;  // in field order: regular fields, then bit fields
};

// [A-Za-z_][A-Za-z0-9_]*, at most 64 characters.
bool IsPlainIdentifier(std::string_view name);

// The schema of every table of the catalogue. `stored` holds the tables as the store has them:
// a table keeps its name and its columns when other tables and fields come and go. New ids get
// their own name, or a derived one ("t<id>_" and the name's letters, digits and "_"), never one
// taken: not a stored table's, not one of `taken` (every name the store uses already, its
// indexes too), and none that starts with the collector's "qtelrec_" or an engine's own
// "sqlite_". A new field gets a column; a field whose type changed gets a new column too
// ("<field>_<type>"), the old one kept for the rows stored before. A field's values go to its
// latest column (LatestColumn); a row holds a value in one of them.
std::vector<TableSchema> SchemaOf(const FormatCatalogue& catalogue,
                                  const std::vector<TableSchema>& stored,
                                  const std::set<std::string>& taken = {});
// The last of `count` columns that holds `field`, or null.
const Column* LatestColumn(const Column* columns, size_t count, const std::string& field);

// Lower-case hexadecimal of the bytes.
std::string HexOf(std::string_view bytes);
// The machine identifier of a public-information record: its "uuid" value in hexadecimal, or
// empty.
std::string MachineIdOf(const FieldValueList& public_info);
// A stored row in the decoder's text form ("name:id&field=value..."): `values` in column order,
// numbers as decimal text, text as is, bytes as they are (written in hexadecimal); a missing
// value (a field added after the row was stored) is left out.
std::string DecodedFromRow(const TableSchema& table,
                           const std::vector<std::optional<std::string>>& values);
// The same row as typed values (see StoredRecord::Value).
std::vector<StoredRecord::Value> ValuesOfRow(const TableSchema& table,
                                             const std::vector<std::optional<std::string>>& values);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_SCHEMA_H_
