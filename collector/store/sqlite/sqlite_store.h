// The collector's SQLite store (collector/store/store.h), with "qtelrec_tables" and
// "qtelrec_columns" telling which store table and column holds which table and field of the
// formats file. A request is written in one transaction. One connection, used under a lock.
#ifndef QTELREC_COLLECTOR_STORE_SQLITE_SQLITE_STORE_H_
#define QTELREC_COLLECTOR_STORE_SQLITE_SQLITE_STORE_H_

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/store/store.h"

namespace qtelrec::collector {

class SqliteStore final : public Store {
 public:
  // Opens the database file (kExisting: read only). Check ok() afterwards.
  SqliteStore(const std::string& path, Mode mode);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool ok() const override { return db_ != nullptr; }
  std::string error() const override;

  bool Prepare(const FormatCatalogue& catalogue) override;

  std::string Write(const Batch& batch) override;
  // Ids come in blocks reserved in the database ("qtelrec_next_id"), so that collectors sharing
  // one database never give the same id, and ids grow in the order requests arrive.
  int64_t NewId() override;
  void IdsAbove(int64_t) override {}

  std::string Ping() override;
  ReadResult<std::vector<std::string>> LegacySummaries() override;
  ReadResult<std::vector<StoredRecord>> Records(const std::string& table = std::string()) override;
  ReadResult<Counts> CountsByTable() override;
  ReadResult<std::vector<QuarantineEntry>> Quarantine() override;

  std::string MoveFromQuarantine(const std::vector<RedecodedPart>& parts) override;
  std::vector<TableSchema> Tables() const override;
  ReadResult<TableSeries> RecordsOverTime(int64_t bucket, int64_t since) override;
  ReadResult<Series> RequestsOverTime(int64_t bucket, int64_t since) override;
  ReadResult<Counts> QuarantineByReason() override;
  ReadResult<std::vector<QuarantineEntry>> NewestQuarantine(size_t limit) override;
  ReadResult<std::vector<StoredRecord>> LatestRecords(const std::string& table,
                                                      size_t limit) override;
  ReadResult<int64_t> MachineCount() override;

 private:
  class Reading;
  // REQUIRES (all below but the readers'): write_mutex_ held.
  std::string EndTransaction(bool ok);
  bool Exec(const std::string& sql);
  // The writer's statement for `sql`, prepared once; reset and unbound. Null on an error.
  sqlite3_stmt* Cached(const std::string& sql);
  bool LoadTables();
  // Fills the kept aggregates from the rows when they are new (a database of an older
  // collector).
  bool BuildAggregates();
  bool InsertRecord(const TableSchema& table, int64_t request_id, int64_t received_at, size_t index,
                    const ReceivedRecord& record);
  bool InsertQuarantine(int64_t request_id, int64_t received_at, const QuarantinedPart& part);
  bool CountRows(const std::string& store_name, int64_t received_at, int64_t rows);
  void SetError(const std::string& text);
  // Reserves the next block of ids. REQUIRES: id_mutex_ held.
  bool ReserveIds();
  const TableSchema* TableOf(uint16_t table_id) const;

  // Readers: each on a read-only connection of its own.
  ReadResult<Series> CountsOverTime(const std::string& store_name, int64_t bucket, int64_t since);
  // The rows that the query `select` (sqlite_sql.h) reads.
  ReadResult<std::vector<QuarantineEntry>> QuarantineRows(const std::string& select);
  ReadResult<std::vector<StoredRecord>> RowsOf(sqlite3* db, const TableSchema& table,
                                               const std::string& select);

  std::string path_;
  std::mutex write_mutex_;
  sqlite3* db_ = nullptr;  // the writer's connection
  std::map<std::string, sqlite3_stmt*> cached_;
  std::mutex id_mutex_;
  sqlite3* id_db_ = nullptr;  // reserves blocks of ids, beside the writer
  int64_t next_id_ = 0;
  int64_t id_block_end_ = 0;

  mutable std::mutex mutex_;  // guards the fields below
  std::string error_;
  std::vector<TableSchema> tables_;  // as prepared or, read only, as stored
  std::vector<sqlite3*> idle_readers_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_SQLITE_SQLITE_STORE_H_
