#include "env/first_use.h"

#include <vector>

namespace qtelrec {

namespace {

// Constant-initialised lock; the list is created on first registration (so registration works
// from any static initialiser) and freed by RunTeardowns.
StaticLock g_teardown_lock;
std::vector<std::function<void()>>* g_teardowns = nullptr;

}  // namespace

void RegisterTeardown(std::function<void()> step) {
  std::lock_guard<StaticLock> lock(g_teardown_lock);
  if (g_teardowns == nullptr) g_teardowns = new std::vector<std::function<void()>>();
  g_teardowns->push_back(std::move(step));
}

void RunTeardowns() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard<StaticLock> lock(g_teardown_lock);
    if (g_teardowns == nullptr) return;
    steps.swap(*g_teardowns);
    delete g_teardowns;
    g_teardowns = nullptr;
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
}

}  // namespace qtelrec
