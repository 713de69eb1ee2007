/*
 * Tests FirstUse, a holder that creates its object on the first Get, and RunTeardowns, which
 * destroys what the holders made and leaves them empty.
 */
#include "env/first_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qtelrec {
namespace {

// Writes its id to the log when destroyed, so the vector records the teardown order.
struct Counted {
  explicit Counted(std::vector<int>* log, int id) : log_(log), id_(id) {}
  ~Counted() { log_->push_back(id_); }
  std::vector<int>* log_;
  int id_;
};

FirstUse<Counted> g_first;
FirstUse<Counted> g_second;

TEST(FirstUseTest, FailedCreationIsRetriedAndTeardownRunsInReverseOrder) {
  std::vector<int> destroyed;
  int attempts = 0;
  // Fails by returning null, then by throwing, then succeeds. Get reports both failures as null
  // and tries again, so four calls make three attempts.
  auto failing = [&]() -> std::unique_ptr<Counted> {
    ++attempts;
    if (attempts == 1) return nullptr;
    if (attempts == 2) throw std::bad_alloc();
    return std::make_unique<Counted>(&destroyed, 1);
  };
  EXPECT_EQ(g_first.Get(failing), nullptr);
  EXPECT_EQ(g_first.Get(failing), nullptr);
  Counted* first = g_first.Get(failing);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(g_first.Get(failing), first);
  EXPECT_EQ(attempts, 3);

  Counted* second = g_second.Get([&] { return std::make_unique<Counted>(&destroyed, 2); });
  ASSERT_NE(second, nullptr);
  // Runs while the local vector still exists, since both objects hold a pointer to it.
  RunTeardowns();
  EXPECT_EQ(destroyed, (std::vector<int>{2, 1}));
  EXPECT_EQ(g_first.Peek(), nullptr);
  EXPECT_EQ(g_second.Peek(), nullptr);
}

TEST(FirstUseTest, ConcurrentFirstCallsCreateOneInstance) {
  static FirstUse<int> holder;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  std::vector<int*> seen(16, nullptr);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot, and the slots are read after the joins, so seen
      // needs no lock.
      seen[i] = holder.Get([&] {
        ++made;
        return std::make_unique<int>(7);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (int* p : seen) EXPECT_EQ(p, seen[0]);
  RunTeardowns();
}

}  // namespace
}  // namespace qtelrec
