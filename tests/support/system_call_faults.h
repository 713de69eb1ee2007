// Test support (POSIX): one injector of system-call failures for the POSIX backend, through its
// table of calls (platform/posix/system_calls.h), in the manner of SQLite's test harness: fail
// the Nth call of a kind, optionally every call after it too, with a chosen errno; a call that
// names a path can be limited to paths containing a text, and reads and writes to descriptors
// opened on such paths. The real calls come back when the injector is destroyed.
//
// Only for tests that link the module's internals (the table of a loaded module copy is out
// of reach). One injector at a time; not for use while other threads call the platform.
#ifndef QTELREC_TESTS_SUPPORT_SYSTEM_CALL_FAULTS_H_
#define QTELREC_TESTS_SUPPORT_SYSTEM_CALL_FAULTS_H_

#include <string>
#include <vector>

namespace qtelrec::testing {

enum class Call { kOpen, kRead, kWrite, kClose, kRename, kUnlink, kMkdir, kLink };

struct Fault {
  Fault(Call call, int nth, int error, bool every_after = false, std::string path_part = {},
        int open_flags = 0, long partial = -1)
      : call(call),
        nth(nth),
        error(error),
        every_after(every_after),
        path_part(std::move(path_part)),
        open_flags(open_flags),
        partial(partial) {}

  Call call;
  int nth;           // the first matching call to fail (1 is the next one)
  int error;         // errno of the failure
  bool every_after;  // fail every matching call from the nth on
  // Only calls on paths containing this text (for reads and writes: descriptors opened on
  // such a path). Empty: every call of the kind.
  std::string path_part;
  // Only opens whose flags hold all of these (O_TMPFILE: a file system without unnamed files).
  int open_flags;
  // A failing write first writes this many bytes and reports them (a short write); the next
  // one fails with `error`. Negative: the write fails outright.
  long partial;
};

class SystemCallFaults {
 public:
  explicit SystemCallFaults(std::vector<Fault> faults);
  ~SystemCallFaults();
  SystemCallFaults(const SystemCallFaults&) = delete;
  SystemCallFaults& operator=(const SystemCallFaults&) = delete;

  // How many calls were failed so far.
  int failed() const { return failed_; }

  // For the table's wrappers: whether this call fails (errno is then set; a short write gives
  // the bytes it still takes in *partial).
  bool Fails(Call call, const char* path, int fd, int open_flags = 0, long* partial = nullptr);
  void Opened(const char* path, int fd);
  void Closed(int fd);

 private:
  std::vector<Fault> faults_;
  std::vector<int> seen_;              // matching calls so far, per fault
  std::vector<std::vector<int>> fds_;  // descriptors on matching paths, per fault
  std::vector<bool> short_written_;    // a short write was given, per fault
  int failed_ = 0;
};

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_SYSTEM_CALL_FAULTS_H_
