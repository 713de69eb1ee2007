// Process-wide instances created on first use, and their teardown when the module unloads.
//
// A FirstUse<T> holder is a namespace-scope object with constant initialisation, so it exists
// before any code runs and needs no destruction order. Get() checks for the instance, takes
// the holder's own lock (a StaticLock), checks again, and creates it; a failed creation (null or an
// exception) returns null and the next call tries again. Each created instance registers its
// destruction; RunTeardowns() (called once, at unload) destroys them in reverse order of
// creation. Reading an instance after creation takes no lock.
#ifndef QTELREC_ENV_FIRST_USE_H_
#define QTELREC_ENV_FIRST_USE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace qtelrec {

// A lock for namespace-scope objects: constant-initialised and trivially destructible on every
// runtime (std::mutex is neither with some thread libraries), so it works from any static
// initialiser and still at unload. Waiters yield; it guards only short or one-time work.
class StaticLock {
 public:
  constexpr StaticLock() = default;
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};
static_assert(std::is_trivially_destructible_v<StaticLock>);

// Registers a teardown step; steps run in reverse order of registration.
void RegisterTeardown(std::function<void()> step);
// Runs and forgets every registered step. Called when the module unloads.
void RunTeardowns();

template <typename T>
class FirstUse {
 public:
  constexpr FirstUse() = default;

  // REQUIRES: `make` returns a new instance or null; it may throw.
  template <typename Make>
  T* Get(Make make) {
    T* instance = instance_.load(std::memory_order_acquire);
    if (instance != nullptr) return instance;
    std::lock_guard<StaticLock> lock(lock_);
    instance = instance_.load(std::memory_order_relaxed);
    if (instance != nullptr) return instance;
    std::unique_ptr<T> made;
    try {
      made = make();
      if (made == nullptr) return nullptr;
      RegisterTeardown([this] { delete instance_.exchange(nullptr, std::memory_order_acq_rel); });
    } catch (...) {
      return nullptr;
    }
    instance = made.release();
    instance_.store(instance, std::memory_order_release);
    return instance;
  }

  // The instance if it was created, else null; never creates.
  T* Peek() const { return instance_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> instance_{nullptr};
  StaticLock lock_;
};

}  // namespace qtelrec

#endif  // QTELREC_ENV_FIRST_USE_H_
