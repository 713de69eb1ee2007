#include "collector/store/schema.h"

#include <cctype>
#include <set>

#include "format/field_types.h"
#include "platform/platform.h"

namespace qtelrec::collector {

namespace {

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

std::vector<TableSchema> SchemaOf(const FormatCatalogue& catalogue,
                                  const std::map<uint16_t, std::string>& known,
                                  const std::set<std::string>& taken_names) {
  std::set<std::string> taken;
  for (const auto& [id, name] : known) taken.insert(Lower(name));
  for (const auto& name : taken_names) taken.insert(Lower(name));
  std::vector<TableSchema> out;
  for (const TableFormat& table : catalogue.tables()) {
    TableSchema schema;
    schema.table_name = platform::Utf16ToUtf8(table.name);
    schema.table_id = table.id;
    auto it = known.find(table.id);
    schema.name = it != known.end()
                      ? it->second
                      : Take(&taken, schema.table_name,
                             "t" + std::to_string(table.id) + "_" + Sanitized(schema.table_name));
    std::set<std::string> columns = {"request_id", "received_at", "qtelrec_index", "qtelrec_raw"};
    for (size_t i = 0; i < FieldCount(table); ++i) {
      const FieldFormat& field = FieldAt(table, i);
      Column column;
      column.field = platform::Utf16ToUtf8(field.name);
      column.type = TypeOf(field.type);
      column.name =
          Take(&columns, column.field, "f" + std::to_string(i) + "_" + Sanitized(column.field));
      schema.columns.push_back(std::move(column));
    }
    out.push_back(std::move(schema));
  }
  return out;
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
    if (v.name == u"uuid" && v.kind == ValueKind::kBinary) return HexOf(v.bytes);
  }
  return std::string();
}

std::vector<StoredRecord::Value> ValuesOfRow(
    const TableSchema& table, const std::vector<std::optional<std::string>>& values) {
  std::vector<StoredRecord::Value> out;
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
    text += "&" + c.field + "=" + (c.type == ColumnType::kBytes ? HexOf(*values[i]) : *values[i]);
  }
  return text;
}

}  // namespace qtelrec::collector
