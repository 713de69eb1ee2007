// Test support: a ClickHouse server of Debian's clickhouse-server package, started for a test
// on free loopback ports with a configuration generated in a temporary folder, and stopped by
// its process id. POSIX only.
#ifndef QTELREC_TESTS_SUPPORT_CLICKHOUSE_SERVER_H_
#define QTELREC_TESTS_SUPPORT_CLICKHOUSE_SERVER_H_

#include <string>

namespace qtelrec::testing {

class ClickHouseServer {
 public:
  // The server program; empty when it is not installed.
  static std::string Program();

  // Starts it and waits (up to 60 s) until its HTTP interface answers; check ok().
  ClickHouseServer();
  ~ClickHouseServer();
  ClickHouseServer(const ClickHouseServer&) = delete;
  ClickHouseServer& operator=(const ClickHouseServer&) = delete;

  bool ok() const { return ok_; }
  // Stops it (SIGTERM, then SIGKILL after 20 s) and waits; Start runs it again on the same
  // ports and data, waiting until it answers.
  void Stop();
  bool Start();
  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  // What went wrong, with the end of its error log.
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  std::string url_;
  std::string error_;
  long pid_ = -1;
  bool ok_ = false;
};

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_CLICKHOUSE_SERVER_H_
