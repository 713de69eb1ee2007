// The collector's SQLite store (collector/store/store.h), with "qtelrec_tables" and
// "qtelrec_columns" telling which store table and column holds which table and field of the
// formats file. A request is written in one transaction. One connection, used under a lock.
#ifndef QTELREC_COLLECTOR_STORE_SQLITE_SQLITE_STORE_H_
#define QTELREC_COLLECTOR_STORE_SQLITE_SQLITE_STORE_H_

#include <sqlite3.h>

#include <cstdint>
#include <map>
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
  std::string error() const override { return error_; }

  bool Prepare(const FormatCatalogue& catalogue) override;

  std::vector<int64_t> AddAll(const std::vector<Incoming>& requests) override;

  int64_t AddLegacy(int type, int protocol, const std::string& summary, const std::string& raw,
                    int64_t received_at) override;
  std::vector<std::string> LegacySummaries() override;

  std::vector<StoredRecord> Records(const std::string& table = std::string()) override;
  std::vector<std::pair<std::string, int64_t>> CountsByTable() override;
  std::vector<QuarantineEntry> Quarantine() override;

  int64_t Redecode(const FormatCatalogue& catalogue) override;
  std::vector<std::pair<std::string, Series>> RecordsOverTime(int64_t bucket,
                                                              int64_t since) override;
  Series RequestsOverTime(int64_t bucket, int64_t since) override;
  std::vector<std::pair<std::string, int64_t>> QuarantineByReason() override;
  std::vector<QuarantineEntry> NewestQuarantine(size_t limit) override;
  std::vector<StoredRecord> LatestRecords(const std::string& table, size_t limit) override;
  int64_t MachineCount() override;

 private:
  bool Exec(const std::string& sql);
  bool LoadTables();
  bool InsertRecord(const TableSchema& table, int64_t request_id, int64_t received_at, size_t index,
                    const ReceivedRecord& record);
  // Rows of a table per bucket of received time since `since`. REQUIRES: mutex_ held.
  Series CountsOverTime(const std::string& table, int64_t bucket, int64_t since);
  // Quarantined parts, newest first, the query's end (a limit) given.
  std::vector<QuarantineEntry> QuarantineRows(const std::string& limit);
  // The rows of one table, the query's end (ordering, limit) given.
  std::vector<StoredRecord> RowsOf(const TableSchema& table, const std::string& tail);
  bool InsertQuarantine(int64_t request_id, int64_t received_at, const QuarantinedPart& part);
  const TableSchema* TableOf(uint16_t table_id) const;

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string error_;
  std::vector<TableSchema> tables_;  // as prepared or, read only, as stored
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_SQLITE_SQLITE_STORE_H_
