/*
 * Runs queued tasks on threads added on demand and kept until destruction. One mutex guards the
 * queue, the threads and the counts, and is released while a task runs. Destruction lets the
 * workers empty the queue before joining them.
 */
#include "collector/http/worker_pool.h"

#include <system_error>
#include <utility>

namespace qtelrec::collector {

WorkerPool::WorkerPool(size_t max_threads, Starter starter)
    : max_threads_(max_threads == 0 ? 1 : max_threads), starter_(std::move(starter)) {
  if (!starter_) {
    starter_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A notified worker counts as idle until it wakes, so queued tasks are set against idle_: with 1
  // idle and 1 queued, 1 <= 1 starts another thread.
  if (idle_ <= tasks_.size() && threads_.size() < max_threads_) {
    try {
      threads_.push_back(starter_([this] { Run(); }));
    } catch (const std::system_error&) {
      ++failed_starts_;
      // With no thread at all, a queued task would never run.
      if (threads_.empty()) return false;
    }
  }
  tasks_.push_back(std::move(task));
  lock.unlock();
  ready_.notify_one();
  return true;
}

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

size_t WorkerPool::failed_starts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_starts_;
}

void WorkerPool::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace qtelrec::collector
