// Test support: the reference collector running as a child process on a free loopback port.
#ifndef QTELREC_TESTS_SUPPORT_COLLECTOR_PROCESS_H_
#define QTELREC_TESTS_SUPPORT_COLLECTOR_PROCESS_H_

#include <string>
#include <vector>

#include "collector/ingest/protocol.h"

namespace qtelrec::testing {

using collector::StoredRecord;

// The records of a collector's database, newest first. Read through the store itself, or, in
// the Windows build, through the native collector's "dump".
std::vector<StoredRecord> StoredRecords(const std::string& db);

#if defined(_WIN32)
// Under Wine: the Unix path of a Windows path (empty when there is none), and a native shell
// command run to its end, by the runner beside Wine or through /bin/sh (false when it could
// not be run). For the tests that need what only the host can make, such as a Unix symbolic
// link, which Wine shows as a reparse point.
std::string UnixPathOf(const std::string& path);
bool RunNativeCommand(const std::string& script);
#endif

class CollectorProcess {
 public:
  // Starts "qtelrec-collector serve" with the formats file, the database and extra options
  // (such as {"--fault", "refuse"}); waits until it listens.
  CollectorProcess(const std::string& formats, const std::string& db,
                   const std::vector<std::string>& extra = {},
                   const std::string& error_log = std::string());
  ~CollectorProcess();
  CollectorProcess(const CollectorProcess&) = delete;
  CollectorProcess& operator=(const CollectorProcess&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  // The operator's view's port, when "--ui-port" was among the options (POSIX); else 0.
  int ui_port() const { return ui_port_; }
  // The native process id (-1 once stopped).
  long pid() const { return pid_; }
  // Stops it with SIGTERM and waits. On POSIX its exit status (-1 when a signal ended it);
  // 0 elsewhere. `error_log`, when given, receives its standard error (POSIX).
  int Stop();
  // Sends SIGTERM without waiting (POSIX).
  void Terminate() const;
  // Ends it with SIGKILL, as a crash would, and waits (POSIX).
  void Kill();

 private:
  // Takes the address from the collector's first line of output, or stops it and throws.
  void TakeAddress(const std::string& line);

  long pid_ = -1;  // the native process id
#if defined(_WIN32)
  std::string folder_;  // where the launch leaves the process id and the output
#endif
  int port_ = 0;
  int ui_port_ = 0;
  std::string base_url_;
};

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_COLLECTOR_PROCESS_H_
