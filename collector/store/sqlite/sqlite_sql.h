// The SQLite store's SQL, all in one place: the system tables, each statement's text, and the
// quoting of names. Every name that reaches SQL (a store table's, a column's, from the formats
// file through schema.h) is quoted here as an identifier, or, where SQLite wants a name as a
// value, written as a string literal; every value a request carries is a bound parameter (the
// `?` of these texts), never text of a statement. Pure functions; thread-safe.
#ifndef QTELREC_COLLECTOR_STORE_SQLITE_SQLITE_SQL_H_
#define QTELREC_COLLECTOR_STORE_SQLITE_SQLITE_SQL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "collector/store/schema.h"

namespace qtelrec::collector::sqlite_sql {

// A name quoted as an identifier ("..." with " doubled), and a text as a string literal.
std::string Quoted(const std::string& name);
std::string Literal(const std::string& text);

// The system tables and indexes, made when missing (WAL mode on).
extern const char kSystemTables[];
// The data model's version in "PRAGMA user_version": 2 has the kept aggregates and the
// indexes by request and place.
constexpr int kModelVersion = 2;

extern const char kBegin[];  // a write transaction, its lock taken at once
extern const char kCommit[];
extern const char kRollback[];

// Request ids: the next one no collector has reserved (no parameter), and reserving a block
// (?1: its size).
extern const char kNextId[];
extern const char kReserveIds[];

// The catalogue of store tables and, for one table (?1: its store name), its columns.
extern const char kStoreTables[];
extern const char kStoreColumns[];
extern const char kModelVersionNow[];
// Fills the kept aggregates and the key indexes from the rows (a database of an older
// collector), and sets the model's version.
std::string BuildAggregates(const std::vector<TableSchema>& tables);

// Every name the database uses (tables, indexes).
extern const char kNamesInUse[];
// A new record table with its indexes; a column added to one.
std::string CreateRecordTable(const TableSchema& table);
std::string AddColumn(const TableSchema& table, const Column& column);
// ?1 store name, ?2 the formats file's table name, ?3 its id.
extern const char kAddStoreTable[];
// ?1 store name, ?2 position, ?3 column name, ?4 field name, ?5 type.
extern const char kAddStoreColumn[];

// A record of `table`: ?1 request id, ?2 time received, ?3 place in its request, ?4 its bytes,
// then each column of the table in its order.
std::string InsertRecord(const TableSchema& table);
// ?1 store name, ?2 minute, ?3 rows: added to the kept count of that minute.
extern const char kCountRows[];
// ?1 request id, ?2 time, ?3 place, ?4 table id, ?5 reason, ?6 bytes.
extern const char kInsertQuarantined[];
// ?1 id, ?2 time, ?3 product, ?4 machine id (or NULL), ?5 record count, ?6 public information
// as text, ?7 as bytes. Ignored when the request is stored already.
extern const char kInsertRequest[];
extern const char kInsertMachine[];  // ?1 machine id
// ?1 id, ?2 time, ?3 type, ?4 protocol, ?5 summary, ?6 bytes.
extern const char kInsertLegacy[];
extern const char kDeleteQuarantined[];  // ?1 id

// ---- Reads ----
extern const char kPing[];
// A table's records (request id, time, place, bytes, then each column), all of them or the
// newest `limit`.
std::string SelectRecords(const TableSchema& table);
std::string SelectNewestRecords(const TableSchema& table, size_t limit);
// Kept counts per bucket: ?1 ?2 bucket, ?3 store name, ?4 since.
extern const char kKeptCountsOverTime[];
// Counted from a table's rows per bucket: ?1 ?2 bucket, ?3 since.
std::string RowCountsOverTime(const std::string& store_name);
extern const char kQuarantineByReason[];
extern const char kMachineCount[];
extern const char kHasKeptCounts[];
extern const char kKeptTotals[];
std::string CountRecords(const TableSchema& table);
// The quarantine, newest first: all of it, or the newest `limit`.
std::string SelectQuarantine();
std::string SelectNewestQuarantine(size_t limit);
extern const char kLegacySummaries[];

}  // namespace qtelrec::collector::sqlite_sql

#endif  // QTELREC_COLLECTOR_STORE_SQLITE_SQLITE_SQL_H_
