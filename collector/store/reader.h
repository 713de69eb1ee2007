// The store's read side: what the operator's view, "show" and "dump" ask of a store. Every
// call reads on its own (SQLite: a read-only connection of its own, so it never waits on the
// writer; ClickHouse: with FINAL, so a replayed batch is never seen twice) and says whether it
// failed: a read that fails is never an empty answer. Thread-safe.
#ifndef QTELREC_COLLECTOR_STORE_READER_H_
#define QTELREC_COLLECTOR_STORE_READER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collector/store/records.h"

namespace qtelrec::collector {

// A read's answer: its value, or why the store could not give it (then the value is empty).
template <typename T>
class ReadResult {
 public:
  ReadResult(T value) : value_(std::move(value)) {}  // NOLINT: a read's rows are its answer
  // REQUIRES: `why` is not empty.
  static ReadResult Failed(std::string why) {
    ReadResult r{T{}};
    r.error_ = why.empty() ? std::string("the store did not answer") : std::move(why);
    return r;
  }
  bool ok() const { return error_.empty(); }
  // Empty when the read succeeded.
  const std::string& error() const { return error_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  const T& operator*() const& { return value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_;
  std::string error_;
};

// One quarantined part as stored.
struct QuarantineEntry {
  int64_t id = 0;
  int64_t request_id = 0;
  int64_t received_at = 0;
  size_t index = 0;
  uint16_t table_id = 0;
  std::string reason;
  std::string raw;
};

class Reader {
 public:
  virtual ~Reader() = default;

  using Counts = std::vector<std::pair<std::string, int64_t>>;

  // Empty when the store answers now, else why not. (A store in a file is asked for a reader;
  // a store behind a server is sent a query.)
  virtual std::string Ping() = 0;

  // Legacy reports' summaries, newest first.
  virtual ReadResult<std::vector<std::string>> LegacySummaries() = 0;
  // Records of every table (or of one, by its formats-file name), newest first, `decoded`
  // rebuilt from the typed columns in the decoder's text form.
  virtual ReadResult<std::vector<StoredRecord>> Records(const std::string& table = std::string()) = 0;
  // Number of records per table of the formats file, by name; tables without records left out.
  virtual ReadResult<Counts> CountsByTable() = 0;
  virtual ReadResult<std::vector<QuarantineEntry>> Quarantine() = 0;

  // ---- Aggregates for the operator's view: one aggregate query each, never a scan of rows
  // into the collector. ----
  struct TimePoint {
    int64_t start;  // UTC seconds, a multiple of the bucket
    int64_t count;
  };
  using Series = std::vector<TimePoint>;
  // Records per table (by its formats-file name) per bucket of `bucket` seconds since `since`.
  using TableSeries = std::vector<std::pair<std::string, Series>>;
  virtual ReadResult<TableSeries> RecordsOverTime(int64_t bucket, int64_t since) = 0;
  // Accepted requests per bucket since `since`.
  virtual ReadResult<Series> RequestsOverTime(int64_t bucket, int64_t since) = 0;
  // Quarantined parts per reason, and the newest `limit` of them.
  virtual ReadResult<Counts> QuarantineByReason() = 0;
  virtual ReadResult<std::vector<QuarantineEntry>> NewestQuarantine(size_t limit) = 0;
  // The newest `limit` records of one table, typed (none for a table the store lacks).
  virtual ReadResult<std::vector<StoredRecord>> LatestRecords(const std::string& table,
                                                              size_t limit) = 0;
  // Machines seen: distinct machine identifiers of the public information.
  virtual ReadResult<int64_t> MachineCount() = 0;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_READER_H_
