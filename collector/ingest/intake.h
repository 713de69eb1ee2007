// Intake: what the collection and legacy routes hand their requests to, and the outcome they
// answer with. A request is checked and decoded on the caller's thread (a bad one is refused in
// the reply at once) and queued in the spool, which gives it its id in the store; it is
// accepted once it is durable there, told from the spool's thread. A full spool or a disk that
// refuses is the collector's trouble (503), never an acceptance. The store's writer
// (dispatcher.h) takes it from the spool. Thread-safe; never blocks.
#ifndef QTELREC_COLLECTOR_INGEST_INTAKE_H_
#define QTELREC_COLLECTOR_INGEST_INTAKE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "collector/ingest/spool.h"
#include "collector/observe/metrics.h"
#include "collector/observe/refusal.h"
#include "format/format_catalogue.h"

namespace qtelrec::collector {

struct Outcome {
  enum class Kind {
    kAccepted,  // durable: the reply says so
    kRefused,   // refused in the module's reply (the request is bad)
    kTrouble,   // the collector's own trouble: HTTP 503 with Retry-After, no reply
  };
  Kind kind = Kind::kRefused;
  std::string reply_text;  // the reply's text ("[common]\r\nresult=...")
  Refusal reason = Refusal::kNone;  // why refused: the reply's, the log's and /metrics' reason
  std::string detail;  // for the request log, beside the reason: the spool's or store's message
  size_t stored = 0;
  size_t quarantined = 0;
  int protocol = 0;  // a legacy report's: how it is answered (2: behind the reply header)
};

class Intake {
 public:
  struct Figures {
    Counter* stored;       // records stored, by table
    Counter* quarantined;  // parts put in quarantine
    Histogram* commit_seconds;  // time to make a request durable in the spool
  };
  // REQUIRES: the spool gives ids (Spool::Options::new_id); all outlive the intake.
  Intake(const FormatCatalogue* catalogue, Spool* spool, Figures figures);

  // Called once with the outcome: at once (on the caller's thread) when the request is refused
  // or cannot be queued, else from the spool's thread once it is durable or failed. It must
  // not block.
  using Answer = std::function<void(Outcome)>;
  void Collect(std::string body, int64_t now, Answer answer);
  // A legacy report (the outcome's `protocol` tells how it is answered).
  void Legacy(std::string body, int64_t now, Answer answer);

 private:
  // Queues the request in the spool; `out` is what is answered once it is durable, `stored`
  // its records per table.
  void Spool(EntryKind kind, std::string body, int64_t now, Outcome out,
             std::vector<std::pair<std::string, uint64_t>> stored, Answer answer);

  const FormatCatalogue* catalogue_;
  class Spool* spool_;
  Figures figures_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_INGEST_INTAKE_H_
