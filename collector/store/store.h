// The collector's stores behind one interface, in the data model of collector/store/schema.h: one
// typed table per table of the formats file, "qtelrec_requests" (one row per accepted request),
// "qtelrec_quarantine" (what did not decode, with its reason) and "qtelrec_legacy_reports". Rows
// arrive through the write side (collector/store/sink.h) from the spool's one writer; the read
// side below never waits on it. SQLite (sqlite_store.h) is the
// embedded store; ClickHouse (clickhouse_store.h) the store for scale. Thread-safe.
#ifndef QTELREC_COLLECTOR_STORE_STORE_H_
#define QTELREC_COLLECTOR_STORE_STORE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collector/store/records.h"
#include "collector/store/schema.h"
#include "collector/store/sink.h"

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

class Store : public Sink {
 public:
  enum class Mode {
    kCreate,    // created with its tables when missing (serve, redecode)
    kExisting,  // only a store that exists, for reading (show, dump)
  };
  ~Store() override = default;

  virtual bool ok() const = 0;
  virtual std::string error() const = 0;
  // Whether the store answers now; false with the reason. (A store in a file answers while it
  // is open; a store behind a server is asked.)
  virtual bool Ping(std::string* reason) {
    if (ok()) return true;
    *reason = error();
    return false;
  }

  // Makes the tables of the catalogue, and adds the columns of fields that are new; none is
  // dropped. Needed before Write or Redecode.
  virtual bool Prepare(const FormatCatalogue& catalogue) = 0;
  // Legacy reports' summaries, newest first.
  virtual std::vector<std::string> LegacySummaries() = 0;
  // Records of every table (or of one, by its formats-file name), newest first, `decoded`
  // rebuilt from the typed columns in the decoder's text form.
  virtual std::vector<StoredRecord> Records(const std::string& table = std::string()) = 0;
  // Number of records per table of the formats file, by name.
  virtual std::vector<std::pair<std::string, int64_t>> CountsByTable() = 0;
  virtual std::vector<QuarantineEntry> Quarantine() = 0;
  // Decodes every quarantined part again with the catalogue (after Prepare with it); each part
  // whose records all decode now moves into their tables. How many parts moved, or -1.
  virtual int64_t Redecode(const FormatCatalogue& catalogue) = 0;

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

#endif  // QTELREC_COLLECTOR_STORE_STORE_H_
