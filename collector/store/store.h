// The collector's stores behind one interface, in the data model of collector/store/schema.h: one
// typed table per table of the formats file, "qtelrec_requests" (one row per accepted request),
// "qtelrec_quarantine" (what did not decode, with its reason) and "qtelrec_legacy_reports". Rows
// arrive through the write side (sink.h) from the spool's one writer; the read side (reader.h)
// never waits on it. SQLite (sqlite_store.h) is the embedded store; ClickHouse
// (clickhouse_store.h) the store for scale. Thread-safe.
#ifndef QTELREC_COLLECTOR_STORE_STORE_H_
#define QTELREC_COLLECTOR_STORE_STORE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collector/store/records.h"
#include "collector/store/reader.h"
#include "collector/store/schema.h"
#include "collector/store/sink.h"

namespace qtelrec::collector {

// A quarantined part that decodes now: its records go into their tables, at the part's place in
// its request, and it leaves the quarantine.
struct RedecodedPart {
  QuarantineEntry entry;
  std::vector<ReceivedRecord> records;
};

// A store: its write side (the spool's writer's), its read side, and what the read commands
// and start-up do with it.
class Store : public Sink, public Reader {
 public:
  enum class Mode {
    kCreate,    // created with its tables when missing (serve, redecode)
    kExisting,  // only a store that exists, for reading (show, dump)
  };
  ~Store() override = default;

  // Whether the store opened (and, for kCreate, made its tables); else error() says why.
  virtual bool ok() const = 0;
  // Why the store did not open, or why the last Prepare or Redecode failed.
  virtual std::string error() const = 0;

  // Makes the tables of the catalogue, and adds the columns of fields that are new; none is
  // dropped. Needed before Write or Redecode.
  virtual bool Prepare(const FormatCatalogue& catalogue) = 0;
  // The store's tables, as prepared or, read only, as stored.
  virtual std::vector<TableSchema> Tables() const = 0;
  // Moves the parts out of the quarantine into their tables, in one write (redecode.h). Empty
  // when committed, else the store's own message.
  // REQUIRES: every record's table is one of the store's.
  virtual std::string MoveFromQuarantine(const std::vector<RedecodedPart>& parts) = 0;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_STORE_H_
