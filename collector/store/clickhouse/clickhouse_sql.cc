/*
 * Builds ClickHouse statements as text; nothing here talks to a server. Names are quoted with
 * Quoted and text values with Literal, while parameters that stand for a whole table (`table`,
 * `from`, `quarantine`) go in as they are, so they must come already quoted, as Qualified and From
 * return them. CreateTable's tables are ReplacingMergeTree, which drops rows with an equal sorting
 * key when it merges. The queries that read tables end with kAnswer, and the variants with a limit
 * cut that ending off and put it back.
 */
#include "collector/store/clickhouse/clickhouse_sql.h"

namespace qtelrec::collector::clickhouse_sql {

namespace {

// Nullable, so that a row can lack a field and rows older than an added column read as NULL. A
// type not listed is kept as a string.
const char* TypeOf(ColumnType type) {
  switch (type) {
    case ColumnType::kUInt8:
      return "Nullable(UInt8)";
    case ColumnType::kInt16:
      return "Nullable(Int16)";
    case ColumnType::kInt32:
      return "Nullable(Int32)";
    case ColumnType::kInt64:
      return "Nullable(Int64)";
    default:
      return "Nullable(String)";
  }
}

constexpr char kAnswer[] = " FORMAT TabSeparated";

// Leaves out the quarantine rows whose id is in `redecoded`. With GLOBAL the subquery runs once
// and its result goes to the shards, instead of each shard running it. The text holds the WHERE
// itself, so only later clauses can follow.
std::string NotMoved(const std::string& redecoded, bool global) {
  return std::string(" WHERE id ") + (global ? "GLOBAL " : "") + "NOT IN (SELECT id FROM " +
         redecoded + ")";
}

}  // namespace

std::string Quoted(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "`";
}

// The escapes of TabSeparated, where a raw tab or newline would end the field or the row. It is
// one pass over the input, so the backslashes it adds are not escaped again.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The quote is escaped after Escaped has run; done before, its backslash would be doubled. The
// text it's becomes 'it\'s'.
std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : Escaped(text)) {
    if (c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::string Qualified(const std::string& database, const std::string& name) {
  return database.empty() ? Quoted(name) : Quoted(database) + "." + Quoted(name);
}

// Merges that drop duplicates run in the background at no set time; FINAL applies them while
// reading.
std::string From(const std::string& name, bool final) {
  return Quoted(name) + (final ? " FINAL" : "");
}

// The last text of each entry is the sorting key, which decides what replaces what: a new
// qtelrec_tables row with a known table_id takes the place of the old one.
const std::vector<SystemTable>& SystemTables() {
  static const std::vector<SystemTable> kTables = {
      {"qtelrec_requests",
       "id Int64, received_at DateTime('UTC'), product UInt8, machine_id String, "
       "record_count UInt16, public_info String, public_info_raw String",
       "(received_at, id)"},
      {"qtelrec_quarantine",
       "id Int64, request_id Int64, received_at DateTime('UTC'), record_index UInt16, "
       "table_id UInt16, reason String, raw String",
       "(received_at, request_id, record_index)"},
      {"qtelrec_redecoded", "id Int64, received_at DateTime('UTC')", "(received_at, id)"},
      {"qtelrec_legacy_reports",
       "id Int64, received_at DateTime('UTC'), type UInt16, protocol UInt16, summary String, "
       "raw String",
       "(received_at, id)"},
      {"qtelrec_tables", "store_name String, table_name String, table_id UInt16", "table_id"},
      {"qtelrec_columns",
       "store_name String, position UInt32, column_name String, field_name String, type UInt8",
       "(store_name, position)"},
  };
  return kTables;
}

std::string CreateDatabase(const std::string& database) {
  return "CREATE DATABASE IF NOT EXISTS " + Quoted(database);
}

std::string CreateTable(const std::string& table, const std::string& columns,
                        const std::string& order_by) {
  return "CREATE TABLE IF NOT EXISTS " + table + " (" + columns +
         ") ENGINE = ReplacingMergeTree() ORDER BY " + order_by;
}

// Takes its columns from `shard_table`, but finds the shards' tables by `name` in
// `shard_database`, so both must have the same name. rand() spreads the rows over the shards by
// chance.
std::string CreateDistributed(const std::string& name, const std::string& shard_table,
                              const std::string& cluster, const std::string& shard_database) {
  return "CREATE TABLE IF NOT EXISTS " + Quoted(name) + " AS " + shard_table +
         " ENGINE = Distributed(" + Literal(cluster) + ", " + Literal(shard_database) + ", " +
         Literal(name) + ", rand())";
}

std::string RecordTableColumns(const TableSchema& table) {
  std::string columns = "request_id Int64, received_at DateTime('UTC')";
  for (const auto& c : table.columns) columns += ", " + Quoted(c.name) + " " + TypeOf(c.type);
  return columns + ", qtelrec_index UInt16, qtelrec_raw String";
}

const char kRecordTableOrder[] = "(received_at, request_id, qtelrec_index)";

std::string AddColumn(const std::string& table, const Column& column) {
  return "ALTER TABLE " + table + " ADD COLUMN " + Quoted(column.name) + " " + TypeOf(column.type);
}

std::string InsertTabSeparated(const std::string& table) {
  return "INSERT INTO " + table + kAnswer;
}

std::string InsertRowBinary(const std::string& table, const std::string& columns) {
  return "INSERT INTO " + table + " " + columns + " FORMAT RowBinary";
}

// RowBinary carries no names, so a row's bytes must follow this order. The names are spelled out
// because AddColumn puts a new column last, after qtelrec_raw, and the table's own order then
// differs from this one.
std::string RecordRowColumns(const TableSchema& table) {
  std::string names = "request_id, received_at";
  for (const auto& c : table.columns) names += ", " + Quoted(c.name);
  return "(" + names + ", qtelrec_index, qtelrec_raw)";
}

const char kPing[] = "SELECT 1";

std::string SelectStoreTables(const std::string& tables) {
  return "SELECT store_name, table_name, table_id FROM " + tables + " ORDER BY table_id" + kAnswer;
}

std::string SelectStoreColumns(const std::string& columns) {
  return "SELECT store_name, column_name, field_name, type FROM " + columns +
         " ORDER BY store_name, position" + kAnswer;
}

std::string SelectEngines(const std::string& database) {
  return "SELECT name, engine FROM system.tables WHERE database = " + Literal(database) + kAnswer;
}

std::string SelectLegacySummaries(const std::string& from) {
  return "SELECT summary FROM " + from + " ORDER BY received_at DESC, id DESC" + kAnswer;
}

// toUInt32 gives seconds since 1970 instead of a formatted date. Four fixed columns come first, so
// the first typed column is the fifth field of the answer.
std::string SelectRecords(const TableSchema& table, const std::string& from) {
  std::string sql = "SELECT request_id, toUInt32(received_at), qtelrec_index, qtelrec_raw";
  for (const auto& c : table.columns) sql += ", " + Quoted(c.name);
  return sql + " FROM " + from + kAnswer;
}

std::string SelectNewestRecords(const TableSchema& table, const std::string& from, size_t limit) {
  std::string sql = SelectRecords(table, from);
  // Cuts off the 20 characters of kAnswer, which SelectRecords must therefore end with, since
  // ORDER BY and LIMIT have to come before FORMAT.
  sql.resize(sql.size() - (sizeof kAnswer - 1));
  return sql + " ORDER BY received_at DESC, request_id DESC, qtelrec_index DESC LIMIT " +
         std::to_string(limit) + kAnswer;
}

// With `bucket` 3600, a row received at 7300 counts under 7200. `bucket` must not be 0, and a
// bucket without rows gives no line.
std::string CountsOverTime(const std::string& from, int64_t bucket, int64_t since) {
  return "SELECT intDiv(toUInt32(received_at), " + std::to_string(bucket) + ") * " +
         std::to_string(bucket) + " AS t, count() FROM " + from +
         " WHERE received_at >= " + "toDateTime(" + std::to_string(since) +
         ") GROUP BY t ORDER BY t" + kAnswer;
}

std::string QuarantineByReason(const std::string& quarantine, const std::string& redecoded,
                               bool global) {
  return "SELECT reason, count() AS n FROM " + quarantine + NotMoved(redecoded, global) +
         " GROUP BY reason ORDER BY n DESC" + kAnswer;
}

std::string SelectQuarantine(const std::string& quarantine, const std::string& redecoded,
                             bool global) {
  return "SELECT id, request_id, toUInt32(received_at), record_index, table_id, reason, raw "
         "FROM " +
         quarantine + NotMoved(redecoded, global) + " ORDER BY received_at DESC, id DESC" + kAnswer;
}

std::string SelectNewestQuarantine(const std::string& quarantine, const std::string& redecoded,
                                   bool global, size_t limit) {
  std::string sql = SelectQuarantine(quarantine, redecoded, global);
  // The ORDER BY is already in the text, so only the LIMIT goes in before FORMAT.
  sql.resize(sql.size() - (sizeof kAnswer - 1));
  return sql + " LIMIT " + std::to_string(limit) + kAnswer;
}

// uniqExact counts each id once, so duplicate rows not yet merged do not change the result.
std::string MachineCount(const std::string& requests) {
  return "SELECT uniqExact(machine_id) FROM " + requests + " WHERE machine_id != ''" + kAnswer;
}

std::string CountRecords(const std::string& from) {
  return "SELECT count() FROM " + from + kAnswer;
}

}  // namespace qtelrec::collector::clickhouse_sql
