/*
 * Holds the SQL that the SQLite store runs: fixed statements as constants, and functions that
 * build the statements which depend on a record table's name and columns. Names and text spliced
 * into SQL go through Quoted or Literal; other values are bound to the "?" marks, in the order
 * they appear. The system tables must exist before the other statements use them. Per-minute
 * counts live in qtelrec_minutes, filled from existing rows by BuildAggregates and added to by
 * kCountRows, so both must round times to the same minute.
 */
#include "collector/store/sqlite/sqlite_sql.h"

namespace qtelrec::collector::sqlite_sql {

namespace {

// A table's index names start with "qtelrec_", which no record table's name may: they never
// meet a table's name, whatever the formats file holds.
std::string KeyIndex(const std::string& table) { return "qtelrec_key_" + table; }
std::string TimeIndex(const std::string& table) { return "qtelrec_time_" + table; }

// SQLite integers hold up to 64 bits whatever the declared width, so the four integer types share
// one column type.
const char* TypeOf(ColumnType type) {
  switch (type) {
    case ColumnType::kText:
      return "TEXT";
    case ColumnType::kBytes:
      return "BLOB";
    default:
      return "INTEGER";
  }
}

// These four come first in every record query, so the field columns start at result index 4.
constexpr char kRecordColumns[] = "SELECT request_id, received_at, qtelrec_index, qtelrec_raw";
// No semicolon at the end, because SelectNewestQuarantine appends a LIMIT.
constexpr char kQuarantineRows[] =
    "SELECT id, request_id, received_at, record_index, table_id, reason, raw "
    "FROM qtelrec_quarantine ORDER BY id DESC";

}  // namespace

// A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Several statements in one string, to be run outside a transaction, where SQLite can switch to
// WAL. Running it again changes nothing that exists. The order counts: the indexes and the first
// next id read tables made above them. With largest ids 41 in requests and 17 in legacy reports
// the next id starts at 42, in an empty store at 1; later runs find row 1 there and leave it.
const char kSystemTables[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS qtelrec_requests ("
    "  id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL, product INTEGER NOT NULL,"
    "  machine_id TEXT, record_count INTEGER NOT NULL, public_info TEXT NOT NULL,"
    "  public_info_raw BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS qtelrec_quarantine ("
    "  id INTEGER PRIMARY KEY, request_id INTEGER NOT NULL, received_at INTEGER NOT NULL,"
    "  record_index INTEGER NOT NULL, table_id INTEGER NOT NULL, reason TEXT NOT NULL,"
    "  raw BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS qtelrec_legacy_reports ("
    "  id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL, type INTEGER NOT NULL,"
    "  protocol INTEGER NOT NULL, summary TEXT NOT NULL, raw BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS qtelrec_tables ("
    "  store_name TEXT PRIMARY KEY, table_name TEXT NOT NULL, table_id INTEGER NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS qtelrec_columns ("
    "  store_name TEXT NOT NULL, position INTEGER NOT NULL, column_name TEXT NOT NULL,"
    "  field_name TEXT NOT NULL, type INTEGER NOT NULL, PRIMARY KEY(store_name, column_name));"
    // Kept with every batch, for the operator's view: rows per store table per minute, and the
    // machines seen.
    "CREATE TABLE IF NOT EXISTS qtelrec_minutes (store_name TEXT NOT NULL, minute INTEGER NOT NULL,"
    "  count INTEGER NOT NULL, PRIMARY KEY(store_name, minute)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS qtelrec_machines (machine_id TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS qtelrec_requests_by_time ON qtelrec_requests(received_at);"
    "CREATE INDEX IF NOT EXISTS qtelrec_quarantine_by_reason ON qtelrec_quarantine(reason);"
    // The next id no collector has reserved yet.
    "CREATE TABLE IF NOT EXISTS qtelrec_next_id (one INTEGER PRIMARY KEY CHECK (one = 1),"
    "  next INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO qtelrec_next_id SELECT 1, 1 + MAX("
    "  (SELECT IFNULL(MAX(id), 0) FROM qtelrec_requests),"
    "  (SELECT IFNULL(MAX(id), 0) FROM qtelrec_legacy_reports));";

// IMMEDIATE takes the write lock at the start, so when kNextId and kReserveIds run inside one
// transaction no other connection can reserve the same ids between them.
const char kBegin[] = "BEGIN IMMEDIATE";
const char kCommit[] = "COMMIT";
const char kRollback[] = "ROLLBACK";

const char kNextId[] = "SELECT next FROM qtelrec_next_id WHERE one = 1";
// The mark is how many ids to reserve: with next at 42, binding 100 reserves 42 to 141 and leaves
// 142.
const char kReserveIds[] = "UPDATE qtelrec_next_id SET next = next + ? WHERE one = 1";

const char kStoreTables[] = "SELECT store_name, table_name, table_id FROM qtelrec_tables";
// The order must be kept, as LatestColumn takes the last column of a field to be its newest.
const char kStoreColumns[] =
    "SELECT column_name, field_name, type FROM qtelrec_columns WHERE store_name = ? "
    "ORDER BY position";
// SQLite gives 0 for a database where no version was ever set.
const char kModelVersionNow[] = "PRAGMA user_version";

std::string BuildAggregates(const std::vector<TableSchema>& tables) {
  std::string sql =
      "INSERT OR REPLACE INTO qtelrec_minutes SELECT 'qtelrec_requests', received_at / 60 * 60, "
      "COUNT(*) FROM qtelrec_requests GROUP BY 2;"
      "INSERT OR IGNORE INTO qtelrec_machines SELECT DISTINCT machine_id FROM qtelrec_requests "
      "WHERE machine_id IS NOT NULL;";
  for (const TableSchema& t : tables) {
    sql += "INSERT OR REPLACE INTO qtelrec_minutes SELECT " + Literal(t.name) +
           ", received_at / 60 * 60, COUNT(*) FROM " + Quoted(t.name) + " GROUP BY 2;";
    sql += "CREATE INDEX IF NOT EXISTS " + Quoted(KeyIndex(t.name)) + " ON " + Quoted(t.name) +
           "(request_id, qtelrec_index);";
  }
  return sql + "PRAGMA user_version = " + std::to_string(kModelVersion) + ";";
}

// Lists indexes as well as tables, since in SQLite the two share one set of names.
const char kNamesInUse[] = "SELECT name FROM sqlite_master";

// There is no IF NOT EXISTS, so making a table twice is an error. Field columns carry no NOT NULL,
// which lets a record leave a field without a value.
std::string CreateRecordTable(const TableSchema& table) {
  std::string sql = "CREATE TABLE " + Quoted(table.name) +
                    " (request_id INTEGER NOT NULL, received_at INTEGER NOT NULL";
  for (const auto& c : table.columns) sql += ", " + Quoted(c.name) + " " + TypeOf(c.type);
  sql += ", qtelrec_index INTEGER NOT NULL, qtelrec_raw BLOB NOT NULL);";
  sql += "CREATE INDEX " + Quoted(TimeIndex(table.name)) + " ON " + Quoted(table.name) +
         "(received_at);";
  sql += "CREATE INDEX " + Quoted(KeyIndex(table.name)) + " ON " + Quoted(table.name) +
         "(request_id, qtelrec_index);";
  return sql;
}

// SQLite puts the new column last, after qtelrec_raw, so an extended table's physical order
// differs from a new one's; this is why the inserts and selects name their columns. Rows already
// stored read NULL there.
std::string AddColumn(const TableSchema& table, const Column& column) {
  return "ALTER TABLE " + Quoted(table.name) + " ADD COLUMN " + Quoted(column.name) + " " +
         TypeOf(column.type);
}

const char kAddStoreTable[] =
    "INSERT INTO qtelrec_tables(store_name, table_name, table_id) VALUES(?, ?, ?)";
const char kAddStoreColumn[] =
    "INSERT INTO qtelrec_columns(store_name, position, column_name, field_name, type) "
    "VALUES(?, ?, ?, ?, ?)";

std::string InsertRecord(const TableSchema& table) {
  // Every column named; a field without a value in the record (one the stored table has and
  // its format lacks) is bound NULL.
  std::string sql =
      "INSERT INTO " + Quoted(table.name) + "(request_id, received_at, qtelrec_index, qtelrec_raw";
  // The four fixed values are bound at 1 to 4, and the field columns follow from 5 in schema
  // order.
  std::string marks = "?, ?, ?, ?";
  for (const auto& c : table.columns) {
    sql += ", " + Quoted(c.name);
    marks += ", ?";
  }
  return sql + ") VALUES(" + marks + ")";
}

// Adds to the kept count: 5 kept and 3 bound give 8. The minute is bound as seconds rounded down
// to a multiple of 60, or it would miss the rows of BuildAggregates.
const char kCountRows[] =
    "INSERT INTO qtelrec_minutes(store_name, minute, count) VALUES(?, ?, ?) "
    "ON CONFLICT(store_name, minute) DO UPDATE SET count = count + excluded.count";
// No id is given, so SQLite assigns one, and running this twice stores two rows.
const char kInsertQuarantined[] =
    "INSERT INTO qtelrec_quarantine(request_id, received_at, record_index, table_id, reason, raw) "
    "VALUES(?, ?, ?, ?, ?, ?)";
// A request id already stored leaves the old row as it is and raises no error. The same OR IGNORE
// also skips a row that breaks a NOT NULL rule.
const char kInsertRequest[] =
    "INSERT OR IGNORE INTO qtelrec_requests(id, received_at, product, machine_id, record_count, "
    "public_info, public_info_raw) VALUES(?, ?, ?, ?, ?, ?, ?)";
const char kInsertMachine[] = "INSERT OR IGNORE INTO qtelrec_machines(machine_id) VALUES(?)";
const char kInsertLegacy[] =
    "INSERT OR IGNORE INTO qtelrec_legacy_reports(id, received_at, type, protocol, summary, raw) "
    "VALUES(?, ?, ?, ?, ?, ?)";
const char kDeleteQuarantined[] = "DELETE FROM qtelrec_quarantine WHERE id = ?";

// Names a real table so that SQLite has to read the file; a bare SELECT 1 would not. No row is
// also a good answer, as a new store has no record tables yet.
const char kPing[] = "SELECT 1 FROM qtelrec_tables LIMIT 1";

std::string SelectRecords(const TableSchema& table) {
  std::string sql = kRecordColumns;
  for (const auto& c : table.columns) sql += ", " + Quoted(c.name);
  return sql + " FROM " + Quoted(table.name);
}

// The order matches the key index on (request_id, qtelrec_index), so SQLite can walk it backwards
// and stop at the limit without sorting the table.
std::string SelectNewestRecords(const TableSchema& table, size_t limit) {
  return SelectRecords(table) + " ORDER BY request_id DESC, qtelrec_index DESC LIMIT " +
         std::to_string(limit);
}

// Bound in order: bucket, bucket, store name, since. A bucket of 300 puts minute 720 at 600. Whole
// minutes are compared, so a `since` of 130 leaves out the minute that starts at 120.
const char kKeptCountsOverTime[] =
    "SELECT minute / ? * ?, SUM(count) FROM qtelrec_minutes WHERE store_name = ? AND minute >= ? "
    "GROUP BY 1 ORDER BY 1";

// Counts the rows themselves, without qtelrec_minutes, and so to the second. The name is part of
// the text, which leaves three marks: bucket, bucket, since.
std::string RowCountsOverTime(const std::string& store_name) {
  return "SELECT received_at / ? * ?, COUNT(*) FROM " + Quoted(store_name) +
         " WHERE received_at >= ? GROUP BY 1 ORDER BY 1";
}

const char kQuarantineByReason[] =
    "SELECT reason, COUNT(*) FROM qtelrec_quarantine GROUP BY reason ORDER BY 2 DESC";
const char kMachineCount[] = "SELECT COUNT(*) FROM qtelrec_machines";
// Gives no row for a database without the kept counts, where a query on qtelrec_minutes would
// fail.
const char kHasKeptCounts[] =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'qtelrec_minutes'";
// The result also has a "qtelrec_requests" row, which counts requests and not the records of a
// table.
const char kKeptTotals[] = "SELECT store_name, SUM(count) FROM qtelrec_minutes GROUP BY store_name";

std::string CountRecords(const TableSchema& table) {
  return "SELECT COUNT(*) FROM " + Quoted(table.name);
}

std::string SelectQuarantine() { return kQuarantineRows; }

std::string SelectNewestQuarantine(size_t limit) {
  return std::string(kQuarantineRows) + " LIMIT " + std::to_string(limit);
}

const char kLegacySummaries[] = "SELECT summary FROM qtelrec_legacy_reports ORDER BY id DESC";

}  // namespace qtelrec::collector::sqlite_sql
