// The store's read side: what the operator's view, "show" and "dump" ask of a store. Every
// call reads on its own (SQLite: a read-only connection of its own, so it never waits on the
// writer; ClickHouse: with FINAL, so a replayed batch is never seen twice). Thread-safe.
#ifndef QTELREC_COLLECTOR_STORE_READER_H_
#define QTELREC_COLLECTOR_STORE_READER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collector/store/records.h"

namespace qtelrec::collector {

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

  virtual bool ok() const = 0;
  virtual std::string error() const = 0;
  // Whether the store answers now; false with the reason. (A store in a file answers while it
  // is open; a store behind a server is asked.)
  virtual bool Ping(std::string* reason) {
    if (ok()) return true;
    *reason = error();
    return false;
  }

  // Legacy reports' summaries, newest first.
  virtual std::vector<std::string> LegacySummaries() = 0;
  // Records of every table (or of one, by its formats-file name), newest first, `decoded`
  // rebuilt from the typed columns in the decoder's text form.
  virtual std::vector<StoredRecord> Records(const std::string& table = std::string()) = 0;
  // Number of records per table of the formats file, by name.
  virtual std::vector<std::pair<std::string, int64_t>> CountsByTable() = 0;
  virtual std::vector<QuarantineEntry> Quarantine() = 0;

  // ---- Aggregates for the operator's view: one aggregate query each, never a scan of rows
  // into the collector. ----
  struct TimePoint {
    int64_t start;  // UTC seconds, a multiple of the bucket
    int64_t count;
  };
  using Series = std::vector<TimePoint>;
  // Records per table (by its formats-file name) per bucket of `bucket` seconds since `since`.
  virtual std::vector<std::pair<std::string, Series>> RecordsOverTime(int64_t bucket,
                                                                      int64_t since) = 0;
  // Accepted requests per bucket since `since`.
  virtual Series RequestsOverTime(int64_t bucket, int64_t since) = 0;
  // Quarantined parts per reason, and the newest `limit` of them.
  virtual std::vector<std::pair<std::string, int64_t>> QuarantineByReason() = 0;
  virtual std::vector<QuarantineEntry> NewestQuarantine(size_t limit) = 0;
  // The newest `limit` records of one table, typed.
  virtual std::vector<StoredRecord> LatestRecords(const std::string& table, size_t limit) = 0;
  // Machines seen: distinct machine identifiers of the public information.
  virtual int64_t MachineCount() = 0;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_READER_H_
