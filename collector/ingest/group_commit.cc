/*
 * Groups concurrent Add calls into shared store writes. Each caller queues a Pending and sleeps;
 * one committer thread takes a batch, writes it and wakes the callers with their ids. The mutex
 * guards the queue and each Pending's result.
 */
#include "collector/ingest/group_commit.h"

#include <vector>

namespace qtelrec::collector {

GroupCommit::GroupCommit(Store* store, size_t max_batch, std::chrono::microseconds max_wait)
    : store_(store), max_batch_(max_batch == 0 ? 1 : max_batch), max_wait_(max_wait) {
  committer_ = std::thread([this] { Run(); });
}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  arrived_.notify_all();
  committer_.join();
}

int64_t GroupCommit::Add(const CollectionRequest& request, int64_t received_at) {
  // Lives on this stack while the queue points to it, so Add must not return before done is set.
  Pending pending{Store::Incoming{&request, received_at}};
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&pending);
  arrived_.notify_all();
  finished_.wait(lock, [&] { return pending.done; });
  return pending.id;
}

uint64_t GroupCommit::commits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commits_;
}

uint64_t GroupCommit::committed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return committed_;
}

void GroupCommit::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    arrived_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    // Others that arrive within the wait join the batch.
    auto deadline = std::chrono::steady_clock::now() + max_wait_;
    // A full batch or a stop ends the wait early. With max_batch_ 3 and 5 queued, 3 go at once and
    // 2 wait for company.
    arrived_.wait_until(lock, deadline, [&] { return stopping_ || queue_.size() >= max_batch_; });
    std::vector<Pending*> batch;
    while (!queue_.empty() && batch.size() < max_batch_) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    // Unlocked during the write, so new callers can queue for the next batch.
    lock.unlock();
    std::vector<Store::Incoming> incoming;
    for (Pending* p : batch) incoming.push_back(p->incoming);
    std::vector<int64_t> ids = store_->AddAll(incoming);
    lock.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      // A result of another length fails the whole batch: every caller gets -1.
      batch[i]->id = ids.size() == batch.size() ? ids[i] : -1;
      batch[i]->done = true;
    }
    ++commits_;
    if (ids.size() == batch.size()) committed_ += batch.size();
    finished_.notify_all();
  }
}

}  // namespace qtelrec::collector
