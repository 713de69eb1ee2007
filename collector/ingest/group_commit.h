// GroupCommit: concurrent requests written to the store together. Each caller's Add waits
// while a committer thread gathers the requests that arrive within a bounded wait (or until a
// batch is full), commits them in one store commit, and answers every caller with the outcome
// of that commit: so throughput grows with concurrent clients while each reply still follows
// its own commit. Thread-safe.
#ifndef QTELREC_COLLECTOR_INGEST_GROUP_COMMIT_H_
#define QTELREC_COLLECTOR_INGEST_GROUP_COMMIT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "collector/store/store.h"

namespace qtelrec::collector {

class GroupCommit {
 public:
  // Commits at most `max_batch` requests at once, waiting at most `max_wait` after the first
  // for others to join it.
  GroupCommit(Store* store, size_t max_batch, std::chrono::microseconds max_wait);
  // Commits what is waiting, then stops.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Blocks until the request is committed: its id, or -1 when the commit failed.
  int64_t Add(const CollectionRequest& request, int64_t received_at);

  // The batches committed so far and the requests in them.
  uint64_t commits() const;
  uint64_t committed() const;

 private:
  struct Pending {
    Store::Incoming incoming;
    int64_t id = -1;
    bool done = false;
  };
  void Run();

  Store* store_;
  size_t max_batch_;
  std::chrono::microseconds max_wait_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable finished_;
  std::deque<Pending*> queue_;
  bool stopping_ = false;
  uint64_t commits_ = 0;
  uint64_t committed_ = 0;
  std::thread committer_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_INGEST_GROUP_COMMIT_H_
