// The collector's SQLite store: one row per request and one per record, written in one
// transaction per request. One connection, used under a lock; thread-safe.
#ifndef QTELREC_COLLECTOR_STORE_H_
#define QTELREC_COLLECTOR_STORE_H_

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "collector/protocol.h"

namespace qtelrec::collector {

class Store {
 public:
  // Opens (creating when missing) the database file. Check ok() afterwards.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool ok() const { return db_ != nullptr; }
  const std::string& error() const { return error_; }

  // Stores the request and all its records, or nothing. The new request's id, or -1.
  int64_t Add(const CollectionRequest& request, int64_t received_at);

  // Stores one legacy report. Its id, or -1.
  int64_t AddLegacy(int type, int protocol, const std::string& summary, const std::string& raw,
                    int64_t received_at);
  // Legacy reports' summaries, newest first.
  std::vector<std::string> LegacySummaries();

  // Records, newest first; table empty for all.
  std::vector<StoredRecord> Records(const std::string& table = std::string());
  // Number of records per table.
  std::vector<std::pair<std::string, int64_t>> CountsByTable();

 private:
  bool Exec(const char* sql);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string error_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_H_
