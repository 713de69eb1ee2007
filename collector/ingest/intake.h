// Intake: what the collection and legacy routes hand their requests to, and the outcome they
// answer with. A request is checked and decoded (a bad one is refused in the reply), given its
// id in the store, and appended to the spool; it is accepted once it is durable there. A full
// spool or a disk that refuses is the collector's trouble (503), never an acceptance. The
// store's writer (dispatcher.h) takes it from the spool. Thread-safe.
#ifndef QTELREC_COLLECTOR_INGEST_INTAKE_H_
#define QTELREC_COLLECTOR_INGEST_INTAKE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/ingest/spool.h"
#include "collector/observe/metrics.h"
#include "collector/store/sink.h"
#include "format/format_catalogue.h"

namespace qtelrec::collector {

struct Outcome {
  enum class Kind {
    kAccepted,  // durable: the reply says so
    kRefused,   // refused in the module's reply (the request is bad, or could not be kept)
    kTrouble,   // the collector's own trouble: HTTP 503 with Retry-After, no reply
  };
  Kind kind = Kind::kRefused;
  std::string reply_text;  // the reply's text ("[common]\r\nresult=...")
  std::string reason;      // why refused: a value of RefusalReasons()
  std::string detail;      // for the request log: the whole reason, the store's message
  size_t stored = 0;
  size_t quarantined = 0;
};

// The closed set of refusal reasons (a label of /metrics).
const std::vector<std::string>& RefusalReasons();

class Intake {
 public:
  struct Figures {
    Counter* stored;       // records stored, by table
    Counter* quarantined;  // parts put in quarantine
    Histogram* commit_seconds;  // time to make a request durable in the spool
  };
  // REQUIRES: `ids` (the store's) prepared with `catalogue`; all outlive the intake.
  Intake(const FormatCatalogue* catalogue, Sink* ids, Spool* spool, Figures figures);

  Outcome Collect(std::string_view body, int64_t now);
  // A legacy report; `protocol` tells how it is answered (2: behind the reply header).
  Outcome Legacy(std::string_view body, int64_t now, int* protocol);

 private:
  // Appends the request to the spool: true once durable, else `out` holds the trouble.
  bool Spool(EntryKind kind, std::string_view body, int64_t now, Outcome* out);

  const FormatCatalogue* catalogue_;
  Sink* ids_;
  class Spool* spool_;
  Figures figures_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_INGEST_INTAKE_H_
