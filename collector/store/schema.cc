/*
 * Works out how the formats file's tables map to a store's tables and columns, and turns stored
 * rows back into values and text. SchemaOf starts from what the store already has and adds to it,
 * so names given once stay put; Take hands out new names against a set of lower-case names in use.
 * Column order carries meaning: newer columns are appended, and LatestColumn and the row functions
 * depend on that order.
 */
#include "collector/store/schema.h"

#include <cctype>
#include <set>

#include "format/field_types.h"
#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative char values, which
// UTF-8 bytes can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names the collector and the engines keep for their own tables and indexes.
bool Reserved(std::string_view name) {
  std::string lower = Lower(name);
  return lower.rfind("qtelrec_", 0) == 0 || lower.rfind("sqlite_", 0) == 0;
}

// The name's letters, digits and "_", the rest dropped, cut to 40 characters.
std::string Sanitized(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out.push_back(c);
    if (out.size() == 40) break;
  }
  return out;
}

// A type name that matches none of these cases is stored as bytes, so its values show in
// hexadecimal instead of being lost.
ColumnType TypeOf(std::u16string_view type) {
  switch (FieldTypeFromName(type)) {
    case FieldType::kBit:
    case FieldType::kByte:
      return ColumnType::kUInt8;
    case FieldType::kShort:
      return ColumnType::kInt16;
    case FieldType::kInt:
      return ColumnType::kInt32;
    case FieldType::kInt64:
      return ColumnType::kInt64;
    case FieldType::kString:
      return ColumnType::kText;
    default:
      return ColumnType::kBytes;
  }
}

// `wanted` when free, else `fallback`, then with "_" added until free; taken afterwards.
// Names are compared ignoring letter case, as SQL compares identifiers.
std::string Take(std::set<std::string>* taken, const std::string& wanted,
                 const std::string& fallback) {
  // The fallback is not checked itself, so callers begin it with a letter and clean the rest:
  // table "Order-Log" with id 7 becomes "t7_OrderLog", and "t7_OrderLog_" if that is taken.
  std::string name = IsPlainIdentifier(wanted) && !Reserved(wanted) ? wanted : fallback;
  while (taken->count(Lower(name)) != 0) name += "_";
  taken->insert(Lower(name));
  return name;
}

}  // namespace

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// These words become part of stored column names, so a changed word would give later columns other
// names than the existing ones follow.
static const char* TypeSuffix(ColumnType type) {
  switch (type) {
    case ColumnType::kUInt8:
      return "byte";
    case ColumnType::kInt16:
      return "short";
    case ColumnType::kInt32:
      return "int";
    case ColumnType::kInt64:
      return "int64";
    case ColumnType::kText:
      return "string";
    default:
      return "binary";
  }
}

std::vector<TableSchema> SchemaOf(const FormatCatalogue& catalogue,
                                  const std::vector<TableSchema>& stored,
                                  const std::set<std::string>& taken_names) {
  // Stored names go in before any new one is chosen. A stored table that the catalogue lacks is
  // left out of the result, but its name stays taken.
  std::set<std::string> taken;
  for (const auto& t : stored) taken.insert(Lower(t.name));
  for (const auto& name : taken_names) taken.insert(Lower(name));
  std::vector<TableSchema> out;
  for (const TableFormat& table : catalogue.tables()) {
    const TableSchema* have = nullptr;
    for (const auto& t : stored) {
      if (t.table_id == table.id) have = &t;
    }
    TableSchema schema;
    schema.table_name = platform::Utf16ToUtf8(table.name);
    schema.table_id = table.id;
    schema.name = have != nullptr
                      ? have->name
                      : Take(&taken, schema.table_name,
                             "t" + std::to_string(table.id) + "_" + Sanitized(schema.table_name));
    // The fixed columns are taken from the start, in lower case as Take compares them: a first
    // field named "Request_ID" becomes "f0_Request_ID".
    std::set<std::string> columns = {"request_id", "received_at", "qtelrec_index", "qtelrec_raw"};
    // The stored columns stay, in their order (a field's latest one is where its values go).
    if (have != nullptr) {
      schema.columns = have->columns;
      for (const auto& c : have->columns) columns.insert(Lower(c.name));
    }
    // Just the stored columns are searched for a field, not those added below, so two new fields
    // with the same name get a column each.
    size_t kept = schema.columns.size();
    for (size_t i = 0; i < FieldCount(table); ++i) {
      const FieldFormat& field = FieldAt(table, i);
      Column column;
      column.field = platform::Utf16ToUtf8(field.name);
      column.type = TypeOf(field.type);
      // Fetched anew for each field, since push_back below may move the columns and leave an older
      // pointer dangling.
      const Column* latest = LatestColumn(schema.columns.data(), kept, column.field);
      // Say "size" was stored as int and is now int64: it gets "size_int64". Should it go back to
      // int, the latest column is the int64 one, so the types differ again and "size_int" is
      // added; the first "size" is not taken up again.
      if (latest != nullptr && latest->type == column.type) continue;
      // A new field, or one whose type changed: a column of its own (the old one keeps the
      // rows stored before, named after the type when the field has a column already).
      std::string wanted =
          latest == nullptr ? column.field : column.field + "_" + TypeSuffix(column.type);
      column.name = Take(&columns, wanted, "f" + std::to_string(i) + "_" + Sanitized(wanted));
      schema.columns.push_back(std::move(column));
    }
    out.push_back(std::move(schema));
  }
  return out;
}

const Column* LatestColumn(const Column* columns, size_t count, const std::string& field) {
  // Counts down with i one above the index, since an unsigned index could not fall below zero to
  // end the loop. With no columns the result is null.
  for (size_t i = count; i > 0; --i) {
    if (columns[i - 1].field == field) return &columns[i - 1];
  }
  return nullptr;
}

std::string HexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string MachineIdOf(const FieldValueList& public_info) {
  for (const auto& v : public_info.values) {
    // A "uuid" value of another kind is passed over, so the result is empty and not a made-up
    // identifier.
    if (v.name == u"uuid" && v.kind == ValueKind::kBinary) return HexOf(v.bytes);
  }
  return std::string();
}

std::vector<StoredRecord::Value> ValuesOfRow(
    const TableSchema& table, const std::vector<std::optional<std::string>>& values) {
  std::vector<StoredRecord::Value> out;
  // Stops at the shorter of the two lists, so a row read with fewer values than the schema has
  // columns is not overrun.
  for (size_t i = 0; i < table.columns.size() && i < values.size(); ++i) {
    if (!values[i]) continue;
    const Column& c = table.columns[i];
    bool number = c.type != ColumnType::kText && c.type != ColumnType::kBytes;
    out.push_back({c.field, number, c.type == ColumnType::kBytes ? HexOf(*values[i]) : *values[i]});
  }
  return out;
}

std::string DecodedFromRow(const TableSchema& table,
                           const std::vector<std::optional<std::string>>& values) {
  std::string text = table.table_name + ":" + std::to_string(table.table_id);
  for (size_t i = 0; i < table.columns.size() && i < values.size(); ++i) {
    if (!values[i]) continue;
    const Column& c = table.columns[i];
    // Uses the field's name, not the column's, so a value kept in "size_int64" still reads
    // "&size=".
    text += "&" + c.field + "=" + (c.type == ColumnType::kBytes ? HexOf(*values[i]) : *values[i]);
  }
  return text;
}

}  // namespace qtelrec::collector
