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

void Dispatcher::Start() {
  writer_thread_ = std::thread([this] { WriteBatches(); });
  thread_ = std::thread([this] { Run(); });
}

void Dispatcher::Stop(std::chrono::milliseconds drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      drain_until_ = Clock::now() + drain;
    }
  }
  stop_cv_.notify_all();
  writer_cv_.notify_all();
  spool_->Wake();
  if (thread_.joinable()) thread_.join();
  if (writer_thread_.joinable()) writer_thread_.join();
}

Dispatcher::Figures Dispatcher::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}

bool Dispatcher::Ending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return EndingLocked();
}

bool Dispatcher::EndingLocked() const { return stopping_ && Clock::now() >= drain_until_; }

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

void Dispatcher::WriteBatches() {
  while (true) {
    Batch batch;
    SpoolPosition end;
    uint64_t entries = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      writer_cv_.wait(lock, [this] { return writing_ || gathered_all_; });
      if (!writing_) {
        writer_ended_ = true;
        return;
      }
      batch = std::move(handed_);
      handed_ = Batch();
      end = handed_end_;
      entries = handed_entries_;
    }
    bool committed = Flush(batch);
    if (committed) spool_->Release(end, entries);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_write_ = Clock::now();
      writing_ = false;
      if (!committed) writer_ended_ = true;
    }
    writer_cv_.notify_all();
    spool_->Wake();  // the gatherer, waiting for entries, may hand its batch over now
    if (!committed) return;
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
  const size_t most_rows = limits_.max_rows * kGrowth;
  // Whether the writer is free, when the next write may begin, and whether to stop.
  bool writer_free = true;
  Clock::time_point next_write;
  bool stopping = false;
  auto look = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_free = !writing_;
    next_write = last_write_ + limits_.min_interval;
    stopping = stopping_;
    figures_.gathering_rows = batch_rows;
    return !writer_ended_;
  };
  // Waits until the writer is free (or has ended, or the drain time is up).
  auto wait_for_writer = [&] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (writing_ && !writer_ended_ && !EndingLocked()) {
      writer_cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  };
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gathered_all_ = true;
    }
    writer_cv_.notify_all();
  };
  while (true) {
    if (!look()) return finish();
    if (entries.empty()) {
      // While gathering, wait until the first entry's delay is up (or, for a batch that holds
      // its rows, until the next write may begin); while the writer is busy, until it is done
      // (it wakes the read); while idle, a while at a time.
      Clock::time_point now = Clock::now();
      auto until = !writer_free ? now + std::chrono::seconds(1)
                   : stopping   ? now
                   : batch_entries > 0 && batch_rows >= limits_.max_rows
                       ? std::min(next_write, first_at + limits_.max_delay)
                   : batch_entries > 0 ? first_at + limits_.max_delay
                                       : now + std::chrono::seconds(1);
      read.clear();
      std::string error;
      if (!reader->Read(&read, kReadBytes, until, &error)) {
        log_("spool: " + error);
        return finish();
      }
      for (auto& e : read) entries.push_back(std::move(e));
      if (!look()) return finish();
    }
    bool read_nothing = entries.empty();
    if (!entries.empty() && batch_entries == 0) first_at = Clock::now();
    // Entries join the batch one by one, until it holds its rows (more while the writer is busy
    // or it is too soon to write).
    Clock::time_point now = Clock::now();
    const size_t rows_bound = writer_free && now >= next_write ? limits_.max_rows : most_rows;
    while (!entries.empty() && batch_rows < rows_bound) {
      batch_end = entries.front().end;
      batch_rows += AddToBatch(*catalogue_, std::move(entries.front()), &batch);
      entries.pop_front();
      ++batch_entries;
    }
    now = Clock::now();
    bool due = batch_entries > 0 &&
               ((batch_rows >= limits_.max_rows && now >= next_write) ||
                batch_rows >= most_rows || now >= first_at + limits_.max_delay || stopping);
    if (due && writer_free) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        handed_ = std::move(batch);
        handed_end_ = batch_end;
        handed_entries_ = batch_entries;
        writing_ = true;
        figures_.gathering_rows = 0;
      }
      writer_cv_.notify_all();
      batch = Batch();
      batch_rows = 0;
      batch_entries = 0;
    } else if (due && (batch_rows >= most_rows || !entries.empty())) {
      wait_for_writer();  // it holds all it may: waits for the writer to take it
    } else if (stopping && read_nothing && batch_entries == 0) {
      wait_for_writer();  // everything durable is handed over: its write ends the run
      return finish();
    }
    if (Ending()) return finish();
  }
}

}  // namespace qtelrec::collector
