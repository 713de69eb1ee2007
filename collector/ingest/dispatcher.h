// The dispatcher: the one writer of a store. Its gathering thread reads the spool's durable
// entries in order, decodes them again (with the formats file of this run) and gathers them into
// a batch; its writing thread writes a batch in one commit and only then releases it from the
// spool, so that the next batch is read and decoded while the previous one is written. A batch
// goes to the writer once it holds `max_rows` rows or its first entry has waited `max_delay`
// (whichever comes first; with a delay of 0 a batch is whatever is waiting when the writer is
// free, so a request that arrives alone is written at once), and the writer is free. While the
// writer is busy, or with a `min_interval` while it is too soon after the previous write ended,
// the batch goes on gathering (up to `kGrowth` times its rows), so that however fast requests
// come the store sees one write at a time and, with an interval, at most one write per interval
// (ClickHouse: a new part per table each). A write that fails is tried again, the same batch,
// after a back-off that doubles up to `max_backoff`; acknowledged entries never leave the spool
// before their commit. The figures may be read from any thread.
#ifndef QTELREC_COLLECTOR_INGEST_DISPATCHER_H_
#define QTELREC_COLLECTOR_INGEST_DISPATCHER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "collector/ingest/spool.h"
#include "collector/store/sink.h"
#include "format/format_catalogue.h"

namespace qtelrec::collector {

// Turns a spooled entry into rows of a batch: a request decoded again, a legacy report summed
// up. A request that no longer decodes (the formats file changed between runs) is kept whole in the
// quarantine, never dropped. The rows it added.
size_t AddToBatch(const FormatCatalogue& catalogue, SpoolEntry entry, Batch* batch);

class Dispatcher {
 public:
  // How far past `max_rows` a batch may grow while it waits for the writer.
  // (ClickHouse: at 1,000,000 rows a second and half a second between writes, a batch holds
  // 500,000 rows and more, the time of its write included; fewer than two parts a table a
  // second need room for that.)
  static constexpr size_t kGrowth = 10;
  struct Limits {
    size_t max_rows = 100000;
    std::chrono::milliseconds max_delay{1000};
    std::chrono::milliseconds min_interval{0};
    std::chrono::milliseconds min_backoff{100};
    std::chrono::milliseconds max_backoff{10000};
  };
  // What /metrics shows of the writer.
  struct Figures {
    uint64_t batches = 0;         // committed
    uint64_t rows = 0;            // committed
    uint64_t store_errors = 0;    // writes that failed
    uint64_t retries = 0;         // writes tried again
    double flush_seconds = 0;     // spent writing committed batches
    uint64_t gathering_rows = 0;  // in the batch being gathered
    bool store_ok = true;     // the last write succeeded (or none failed yet)
    std::string last_error;  // the store's message of the last failed write
  };
  // `log` receives a line when the store fails, and when it is back.
  Dispatcher(Spool* spool, Sink* sink, const FormatCatalogue* catalogue, Limits limits,
             std::function<void(const std::string&)> log);
  // Stops without draining.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Called after each commit with its rows and the time the write took (before Start).
  void SetObserver(std::function<void(size_t rows, double seconds)> observer) {
    observer_ = std::move(observer);
  }
  void Start();
  // Writes what the spool holds for at most `drain` more, then ends its threads; what is left
  // stays in the spool for the next run.
  void Stop(std::chrono::milliseconds drain);

  Figures figures() const;

 private:
  // The gathering thread.
  void Run();
  // The writing thread: writes each batch handed to it, then releases its entries.
  void WriteBatches();
  // Writes the batch until it is committed (true) or the dispatcher must end (false).
  bool Flush(const Batch& batch);
  bool Ending() const;
  bool EndingLocked() const;

  Spool* spool_;
  Sink* sink_;
  const FormatCatalogue* catalogue_;
  Limits limits_;
  std::function<void(const std::string&)> log_;
  std::function<void(size_t, double)> observer_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;  // a stop, for a back-off
  std::condition_variable writer_cv_;  // a batch handed over, or the writer free again
  bool stopping_ = false;
  std::chrono::steady_clock::time_point drain_until_;
  // The hand-over: a batch for the writer (`handed_`), the place after its last entry and its
  // entries' count; `writing_` while the writer has one.
  Batch handed_;
  SpoolPosition handed_end_;
  uint64_t handed_entries_ = 0;
  bool writing_ = false;
  bool gathered_all_ = false;  // the gathering thread has ended: no batch comes any more
  bool writer_ended_ = false;  // the writing thread has ended: no batch is taken any more
  std::chrono::steady_clock::time_point last_write_;  // when the previous write ended
  Figures figures_;
  std::thread thread_;
  std::thread writer_thread_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_INGEST_DISPATCHER_H_
