// The collector's ClickHouse store (collector/store/store.h), spoken to over ClickHouse's HTTP
// interface with libcurl, its connections kept. Tables are ReplacingMergeTree tables keyed on the
// time received, the request and the record's place in it, and every read is made with FINAL, so a
// batch that the spool's writer sends again after a failure or a restart is never seen twice;
// tables made by an older collector as plain MergeTree are read without FINAL. Field columns are
// Nullable, so that rows stored before a field existed hold no value there. The database (default
// "qtelrec") and its tables are made when missing. Several collectors may write to one database:
// request ids are random 63-bit numbers. Rows arrive in batches from the spool's one writer, one
// RowBinary insert per table; a failed insert is retried by that writer, never refused to the
// module. Quarantined parts that redecode moves are marked in "qtelrec_redecoded" rather than
// deleted. Thread-safe: each call makes its own requests.
#ifndef QTELREC_COLLECTOR_STORE_CLICKHOUSE_CLICKHOUSE_STORE_H_
#define QTELREC_COLLECTOR_STORE_CLICKHOUSE_CLICKHOUSE_STORE_H_

#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "collector/store/store.h"

namespace qtelrec::collector {

class ClickHouseStore final : public Store {
 public:
  // `url`: the HTTP interface ("http://127.0.0.1:8123"). kCreate makes the database and the
  // system tables when missing; kExisting needs them. Check ok() afterwards.
  // With a cluster name (one of the server's remote_servers), the rows go into this node's
  // tables in database "<database>_shard", and the tables of `database` are Distributed tables
  // over every shard's: each shard's collectors write to their own node, and every query reads
  // the whole cluster. Each node is prepared by a collector of its own.
  ClickHouseStore(const std::string& url, const std::string& database, Mode mode,
                  const std::string& cluster = std::string());

  bool ok() const override { return ok_; }
  std::string error() const override;

  ~ClickHouseStore() override;
  bool Prepare(const FormatCatalogue& catalogue) override;
  std::string Write(const Batch& batch) override;
  int64_t NewId() override;
  void IdsAbove(int64_t) override {}
  std::string MoveFromQuarantine(const std::vector<RedecodedPart>& parts) override;
  std::vector<TableSchema> Tables() const override;

  std::string Ping() override;
  ReadResult<std::vector<std::string>> LegacySummaries() override;
  ReadResult<std::vector<StoredRecord>> Records(const std::string& table = std::string()) override;
  ReadResult<Counts> CountsByTable() override;
  ReadResult<std::vector<QuarantineEntry>> Quarantine() override;
  ReadResult<TableSeries> RecordsOverTime(int64_t bucket, int64_t since) override;
  ReadResult<Series> RequestsOverTime(int64_t bucket, int64_t since) override;
  ReadResult<Counts> QuarantineByReason() override;
  ReadResult<std::vector<QuarantineEntry>> NewestQuarantine(size_t limit) override;
  ReadResult<std::vector<StoredRecord>> LatestRecords(const std::string& table,
                                                      size_t limit) override;
  ReadResult<int64_t> MachineCount() override;

  // Runs one query with `data` as its input; the answer (TabSeparated unless the query says
  // otherwise) in `out`. False with the server's message in `why` and in error().
  bool Query(const std::string& sql, const std::string& data = std::string(),
             std::string* out = nullptr, std::string* why = nullptr);

 private:
  bool LoadTables();
  // A table to read from: its quoted name, with FINAL where its engine collapses replays.
  std::string From(const std::string& name) const;
  // The rows that the query `select` (clickhouse_sql.h) reads.
  ReadResult<std::vector<StoredRecord>> RowsOf(const TableSchema& table, const std::string& select);
  ReadResult<std::vector<QuarantineEntry>> QuarantineRows(const std::string& select);
  ReadResult<Series> CountsOverTime(const std::string& table, int64_t bucket, int64_t since);
  bool CreateTable(const std::string& name, const std::string& columns,
                   const std::string& order_by);
  // The table this node writes: the table itself, or in a cluster this node's shard table.
  std::string Target(const std::string& name) const;
  const TableSchema* TableOf(uint16_t table_id) const;
  // Inserts rows in the RowBinary format, the columns named.
  bool InsertRows(const std::string& table, const std::string& columns, const std::string& rows);

  std::string url_;
  std::string database_;
  std::string cluster_;
  std::string shard_database_;
  bool ok_ = false;
  mutable std::mutex mutex_;  // guards the fields below
  std::string error_;
  std::vector<TableSchema> tables_;
  std::mt19937_64 ids_;
  std::set<std::string> final_;  // tables read with FINAL
  std::vector<void*> idle_handles_;  // libcurl handles, each keeping its connection
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_CLICKHOUSE_CLICKHOUSE_STORE_H_
