#include "collector/ingest/dispatcher.h"

#include <algorithm>
#include <deque>

#include "collector/ingest/protocol.h"

namespace qtelrec::collector {

namespace {

using Clock = std::chrono::steady_clock;

// How much of the spool one read takes.
constexpr size_t kReadBytes = size_t{4} << 20;

}  // namespace

size_t AddToBatch(const FormatCatalogue& catalogue, SpoolEntry entry, Batch* batch) {
  if (entry.kind == EntryKind::kLegacy) {
    SpooledLegacy legacy;
    legacy.id = entry.id;
    legacy.received_at = entry.received_at;
    Refusal unused = Refusal::kNone;  // spooled only once it was checked
    CheckLegacyReport(entry.body, &legacy.type, &legacy.protocol, &unused);
    legacy.summary = LegacySummary(entry.body);
    legacy.raw = std::move(entry.body);
    batch->legacy.push_back(std::move(legacy));
    return 1;
  }
  SpooledRequest spooled;
  spooled.id = entry.id;
  spooled.received_at = entry.received_at;
  Refusal error = Refusal::kNone;
  if (!ParseCollectionRequest(catalogue, entry.body, &spooled.request, &error)) {
    // Accepted under the formats file of an earlier run: kept whole, to be redecoded.
    CollectionRequest& request = spooled.request;
    request = CollectionRequest();
    const std::string& body = entry.body;
    if (body.size() >= 10) {
      request.product = static_cast<uint8_t>(body[3]);
      request.count = static_cast<uint16_t>(static_cast<uint8_t>(body[4]) |
                                            (static_cast<uint8_t>(body[5]) << 8));
    }
    QuarantinedPart part;
    part.index = 0;
    part.raw = body.size() > 10 ? body.substr(10) : std::string();
    part.table_id = part.raw.size() >= 2
                        ? static_cast<uint16_t>(static_cast<uint8_t>(part.raw[0]) |
                                                (static_cast<uint8_t>(part.raw[1]) << 8))
                        : 0;
    part.reason =
        std::string("does not decode with this run's formats file: ") + RefusalText(error);
    request.quarantined.push_back(std::move(part));
  }
  size_t rows = 1 + spooled.request.records.size() + spooled.request.quarantined.size();
  batch->requests.push_back(std::move(spooled));
  return rows;
}

Dispatcher::Dispatcher(Spool* spool, Sink* sink, const FormatCatalogue* catalogue, Limits limits,
                       std::function<void(const std::string&)> log)
    : spool_(spool),
      sink_(sink),
      catalogue_(catalogue),
      limits_(limits),
      log_(std::move(log)) {
  if (limits_.max_rows == 0) limits_.max_rows = 1;
}

Dispatcher::~Dispatcher() { Stop(std::chrono::milliseconds(0)); }

void Dispatcher::Start() { thread_ = std::thread([this] { Run(); }); }

void Dispatcher::Stop(std::chrono::milliseconds drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      drain_until_ = Clock::now() + drain;
    }
  }
  stop_cv_.notify_all();
  spool_->Wake();
  if (thread_.joinable()) thread_.join();
}

Dispatcher::Figures Dispatcher::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}

bool Dispatcher::Ending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_ && Clock::now() >= drain_until_;
}

bool Dispatcher::Flush(const Batch& batch) {
  auto backoff = limits_.min_backoff;
  bool retry = false;
  while (true) {
    auto start = Clock::now();
    std::string error = sink_->Write(batch);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::unique_lock<std::mutex> lock(mutex_);
    if (retry) ++figures_.retries;
    if (error.empty()) {
      ++figures_.batches;
      size_t rows = batch.rows();
      figures_.rows += rows;
      figures_.flush_seconds += seconds;
      bool back = !figures_.store_ok;
      figures_.store_ok = true;
      lock.unlock();
      if (back) log_("store: writing again");
      if (observer_) observer_(rows, seconds);
      return true;
    }
    ++figures_.store_errors;
    bool first = figures_.store_ok || figures_.last_error != error;
    figures_.store_ok = false;
    figures_.last_error = error;
    lock.unlock();
    if (first) log_("store: " + error + " (the batch stays in the spool and is tried again)");
    lock.lock();
    // Waits out the back-off; a stop cuts it short only once its drain time is up.
    auto until = Clock::now() + backoff;
    while (Clock::now() < until) {
      if (stopping_ && Clock::now() >= drain_until_) return false;
      auto wake = stopping_ ? std::min(until, drain_until_) : until;
      stop_cv_.wait_until(lock, wake);
    }
    if (stopping_ && Clock::now() >= drain_until_) return false;
    backoff = std::min(backoff * 2, limits_.max_backoff);
    retry = true;
  }
}

void Dispatcher::Run() {
  std::unique_ptr<Spool::Reader> reader = spool_->NewReader();
  std::deque<SpoolEntry> entries;  // read, not yet in a batch
  std::vector<SpoolEntry> read;
  Batch batch;
  size_t batch_rows = 0;
  uint64_t batch_entries = 0;
  SpoolPosition batch_end;
  Clock::time_point first_at;
  Clock::time_point last_write;  // when the previous write ended
  const size_t most_rows = limits_.max_rows * kGrowth;
  while (true) {
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
    }
    // Too soon after the previous write for another one: a batch that holds its rows waits,
    // and gathers more meanwhile.
    const Clock::time_point next_write = last_write + limits_.min_interval;
    if (entries.empty()) {
      // While gathering, wait until the first entry's delay is up (or, for a batch that holds
      // its rows, until the next write may begin); while idle, a while at a time.
      auto until = stopping                                    ? Clock::now()
                   : batch_entries > 0 && batch_rows >= limits_.max_rows
                       ? std::min(next_write, first_at + limits_.max_delay)
                   : batch_entries > 0 ? first_at + limits_.max_delay
                                       : Clock::now() + std::chrono::seconds(1);
      read.clear();
      std::string error;
      if (!reader->Read(&read, kReadBytes, until, &error)) {
        log_("spool: " + error);
        return;
      }
      for (auto& e : read) entries.push_back(std::move(e));
    }
    bool read_nothing = entries.empty();
    if (!entries.empty() && batch_entries == 0) first_at = Clock::now();
    // Entries join the batch one by one, until it holds its rows (more while it is too soon
    // to write).
    const size_t rows_bound = Clock::now() < next_write ? most_rows : limits_.max_rows;
    while (!entries.empty() && batch_rows < rows_bound) {
      batch_end = entries.front().end;
      batch_rows += AddToBatch(*catalogue_, std::move(entries.front()), &batch);
      entries.pop_front();
      ++batch_entries;
    }
    bool due = batch_entries > 0 &&
               ((batch_rows >= limits_.max_rows && Clock::now() >= next_write) ||
                batch_rows >= most_rows || Clock::now() >= first_at + limits_.max_delay ||
                stopping);
    if (due) {
      if (!Flush(batch)) return;
      last_write = Clock::now();
      spool_->Release(batch_end, batch_entries);
      batch = Batch();
      batch_rows = 0;
      batch_entries = 0;
    } else if (stopping && read_nothing && batch_entries == 0) {
      return;  // everything durable is written
    }
    if (Ending()) return;
  }
}

}  // namespace qtelrec::collector
