// Test support (POSIX): running a call in a child process under a deadline, with its peak
// memory, and a folder outside the test root whose every byte and mode can be compared before
// and after. For the tests of hostile files and hostile servers: a call that blocks on a pipe
// or swallows a gigabyte must fail the test, not hang or kill it.
#ifndef QTELREC_TESTS_SUPPORT_BOUNDED_RUN_H_
#define QTELREC_TESTS_SUPPORT_BOUNDED_RUN_H_

#include <functional>
#include <map>
#include <string>

namespace qtelrec::testing {

struct BoundedResult {
  bool finished = false;  // returned before the deadline (else the child was killed)
  int result = -1;        // what the call returned (0 to 255)
  long peak_kb = 0;       // the child's peak resident memory
  double seconds = 0;
};

// Forks; the child runs `call` and exits with its result. Waits at most `deadline_seconds`,
// calling `sample` (when given) every few milliseconds while the child runs.
BoundedResult RunBounded(const std::function<int()>& call, double deadline_seconds = 10,
                         const std::function<void()>& sample = nullptr);

// A fresh folder outside any test root, removed when destroyed.
class OutsideFolder {
 public:
  OutsideFolder();
  ~OutsideFolder();
  OutsideFolder(const OutsideFolder&) = delete;
  OutsideFolder& operator=(const OutsideFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string Native(const std::string& relative) const { return path_ + "/" + relative; }
  void Write(const std::string& relative, const std::string& bytes, int mode = 0644) const;

  // Every entry below the folder: its relative path, mode and content (links as their text).
  std::map<std::string, std::string> Snapshot() const;

 private:
  std::string path_;
};

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_BOUNDED_RUN_H_
