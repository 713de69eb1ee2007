// The ClickHouse store's SQL, all in one place: the system tables, each statement's text, the
// quoting of names and the escaping of values. Every name that reaches SQL (a store table's, a
// column's, from the formats file through schema.h; a database's or cluster's, from the
// command line) is quoted here as an identifier, or written as a string literal where
// ClickHouse wants a name as a value; values travel as rows of the insert's input (RowBinary,
// or TabSeparated escaped by the engine's rules), never as text of a statement. Pure
// functions; thread-safe.
#ifndef QTELREC_COLLECTOR_STORE_CLICKHOUSE_CLICKHOUSE_SQL_H_
#define QTELREC_COLLECTOR_STORE_CLICKHOUSE_CLICKHOUSE_SQL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/schema.h"

namespace qtelrec::collector::clickhouse_sql {

// A name quoted as an identifier (`...`, ` and \ escaped); a value escaped as TabSeparated
// wants it (\, tab, line feed, carriage return, zero byte); a text as a string literal (escaped
// so, and ' too).
std::string Quoted(const std::string& name);
std::string Escaped(std::string_view text);
std::string Literal(const std::string& text);

// A table of a database (`database`.`name`), or of the session's when `database` is empty.
std::string Qualified(const std::string& database, const std::string& name);
// A table as a query reads it: with FINAL where its engine collapses replayed rows.
std::string From(const std::string& name, bool final);

// One of the store's own tables: its name, columns and sort key.
struct SystemTable {
  const char* name;
  const char* columns;
  const char* order_by;
};
const std::vector<SystemTable>& SystemTables();

std::string CreateDatabase(const std::string& database);
// `table` (qualified) with `columns`, a ReplacingMergeTree ordered by `order_by`.
std::string CreateTable(const std::string& table, const std::string& columns,
                        const std::string& order_by);
// `name` in the session's database as a Distributed table over `cluster`'s shards of
// `shard_database`.`name`, with the columns of `shard_table`.
std::string CreateDistributed(const std::string& name, const std::string& shard_table,
                              const std::string& cluster, const std::string& shard_database);
// A record table's columns and sort key.
std::string RecordTableColumns(const TableSchema& table);
extern const char kRecordTableOrder[];
std::string AddColumn(const std::string& table, const Column& column);

// Inserts whose rows come as the query's input.
std::string InsertTabSeparated(const std::string& table);
std::string InsertRowBinary(const std::string& table, const std::string& columns);
// The columns a record row gives, in its order (the table's own order may differ: a column
// added later comes last).
std::string RecordRowColumns(const TableSchema& table);

// ---- The catalogue and reads; every answer TabSeparated. ----
extern const char kPing[];
std::string SelectStoreTables(const std::string& tables);
std::string SelectStoreColumns(const std::string& columns);
// Each table of `database` with its engine.
std::string SelectEngines(const std::string& database);
std::string SelectLegacySummaries(const std::string& from);
// A table's records: request id, time (seconds), place, bytes, then each column; all of them,
// or the newest `limit`.
std::string SelectRecords(const TableSchema& table, const std::string& from);
std::string SelectNewestRecords(const TableSchema& table, const std::string& from, size_t limit);
std::string CountsOverTime(const std::string& from, int64_t bucket, int64_t since);
// The quarantine less what redecode moved (`global`: the moved ids read from every shard).
std::string QuarantineByReason(const std::string& quarantine, const std::string& redecoded,
                               bool global);
std::string SelectQuarantine(const std::string& quarantine, const std::string& redecoded,
                             bool global);
std::string SelectNewestQuarantine(const std::string& quarantine, const std::string& redecoded,
                                   bool global, size_t limit);
std::string MachineCount(const std::string& requests);
std::string CountRecords(const std::string& from);

}  // namespace qtelrec::collector::clickhouse_sql

#endif  // QTELREC_COLLECTOR_STORE_CLICKHOUSE_CLICKHOUSE_SQL_H_
