// Intake: what the collection and legacy routes hand their requests to, and the outcome they
// answer with. Today's path sits behind it: a collection request is decoded, committed to the
// store with the requests that arrive with it (GroupCommit), and answered after the commit.
// Thread-safe.
#ifndef QTELREC_COLLECTOR_INGEST_INTAKE_H_
#define QTELREC_COLLECTOR_INGEST_INTAKE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/ingest/group_commit.h"
#include "collector/observe/metrics.h"
#include "collector/store/store.h"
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
    Histogram* commit_seconds;
  };
  // REQUIRES: `store` prepared with `catalogue`; both outlive the intake.
  Intake(const FormatCatalogue* catalogue, Store* store, Figures figures);

  Outcome Collect(std::string_view body, int64_t now);
  // A legacy report; `protocol` tells how it is answered (2: behind the reply header).
  Outcome Legacy(std::string_view body, int64_t now, int* protocol);

 private:
  const FormatCatalogue* catalogue_;
  Store* store_;
  Figures figures_;
  // Concurrent requests share commits: up to 256 at once, gathered for at most 2 ms.
  GroupCommit commits_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_INGEST_INTAKE_H_
