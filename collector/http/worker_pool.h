// WorkerPool: the threads that run the HTTP handlers, started as they are needed up to a cap
// and kept afterwards. A thread that cannot be started is not fatal: the task waits for a
// running worker, or, when there is none, Submit says so and the caller answers 503.
// Thread-safe.
#ifndef QTELREC_COLLECTOR_HTTP_WORKER_POOL_H_
#define QTELREC_COLLECTOR_HTTP_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qtelrec::collector {

class WorkerPool {
 public:
  // Starts a thread running `body`; throws std::system_error when it cannot (std::thread's
  // own rule). Tests replace it to fail chosen starts.
  using Starter = std::function<std::thread(std::function<void()> body)>;

  explicit WorkerPool(size_t max_threads, Starter starter = nullptr);
  // Runs what was submitted, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task, starting a thread when none is idle and the cap allows. False (the task
  // dropped) when no thread runs and none could be started.
  bool Submit(std::function<void()> task);

  size_t threads() const;
  // Starts that failed so far.
  size_t failed_starts() const;

 private:
  void Run();

  const size_t max_threads_;
  Starter starter_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t failed_starts_ = 0;
  bool stopping_ = false;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_HTTP_WORKER_POOL_H_
