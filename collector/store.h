// The collector's SQLite store, in the data model of collector/schema.h: one typed table per
// table of the formats file, "qtelrec_requests" (one row per accepted request),
// "qtelrec_quarantine" (what did not decode, with its reason), "qtelrec_legacy_reports" and
// "qtelrec_tables" (which store table holds which table of the formats file). A request is
// written in one transaction: it is acknowledged only once committed. One connection, used
// under a lock; thread-safe.
#ifndef QTELREC_COLLECTOR_STORE_H_
#define QTELREC_COLLECTOR_STORE_H_

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "collector/protocol.h"
#include "collector/schema.h"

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

class Store {
 public:
  enum class Mode {
    kCreate,    // created with its tables when missing (serve, redecode)
    kExisting,  // only a database that exists, read only (show, dump)
  };
  // Opens the database file. Check ok() afterwards.
  Store(const std::string& path, Mode mode);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool ok() const { return db_ != nullptr; }
  const std::string& error() const { return error_; }

  // Makes the tables of the catalogue, and adds the columns of fields that are new; none is
  // dropped. Needed before Add or Redecode.
  bool Prepare(const FormatCatalogue& catalogue);

  // Stores the request, its records and its quarantined part in one transaction, or nothing.
  // The new request's id, or -1.
  int64_t Add(const CollectionRequest& request, int64_t received_at);

  // Stores one legacy report. Its id, or -1.
  int64_t AddLegacy(int type, int protocol, const std::string& summary, const std::string& raw,
                    int64_t received_at);
  // Legacy reports' summaries, newest first.
  std::vector<std::string> LegacySummaries();

  // Records of every table (or of one, by its formats-file name), newest first. `decoded` is
  // rebuilt from the typed columns in the decoder's text form.
  std::vector<StoredRecord> Records(const std::string& table = std::string());
  // Number of records per table of the formats file.
  std::vector<std::pair<std::string, int64_t>> CountsByTable();
  std::vector<QuarantineEntry> Quarantine();

  // Decodes every quarantined part again with the catalogue (after Prepare with it); each part
  // whose records all decode now moves into their tables. How many parts moved, or -1.
  int64_t Redecode(const FormatCatalogue& catalogue);

 private:
  bool Exec(const std::string& sql);
  bool LoadTables();
  bool InsertRecord(const TableSchema& table, int64_t request_id, int64_t received_at, size_t index,
                    const ReceivedRecord& record);
  bool InsertQuarantine(int64_t request_id, int64_t received_at, const QuarantinedPart& part);
  const TableSchema* TableOf(uint16_t table_id) const;

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string error_;
  std::vector<TableSchema> tables_;  // as prepared or, read only, as stored
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_H_
