// The store's write side: what the spool's writer hands a store, one batch per commit. A batch
// holds requests and legacy reports as the spool kept them, each with the id it was given when
// it was spooled, so that writing a batch again (a replay after a crash, a retry after a store
// error whose outcome is unknown) stores nothing twice. Only the writer calls Write; ids may be
// drawn from any thread.
#ifndef QTELREC_COLLECTOR_STORE_SINK_H_
#define QTELREC_COLLECTOR_STORE_SINK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "collector/store/records.h"

namespace qtelrec::collector {

struct SpooledRequest {
  int64_t id = 0;
  int64_t received_at = 0;
  CollectionRequest request;
};

struct SpooledLegacy {
  int64_t id = 0;
  int64_t received_at = 0;
  int type = 0;
  int protocol = 0;
  std::string summary;
  std::string raw;
};

struct Batch {
  std::vector<SpooledRequest> requests;
  std::vector<SpooledLegacy> legacy;
  // Rows it adds: each request's row, its records and quarantined parts, each legacy report.
  size_t rows() const {
    size_t n = legacy.size();
    for (const auto& r : requests) n += 1 + r.request.records.size() + r.request.quarantined.size();
    return n;
  }
  bool empty() const { return requests.empty() && legacy.empty(); }
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Stores the batch in one commit (SQLite: one transaction; ClickHouse: one insert per table).
  // Empty when committed, else the store's own message (then the writer tries again later).
  virtual std::string Write(const Batch& batch) = 0;
  // An id for a new request or legacy report, never given before in this store (by any
  // collector writing to it); -1 when none can be had now.
  virtual int64_t NewId() = 0;
  // Ids given from now on are above `id` (the largest the spool holds from an earlier run).
  virtual void IdsAbove(int64_t id) = 0;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_SINK_H_
