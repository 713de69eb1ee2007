// The collector's settings, typed, as the command line gives them (cli/options.h). Paths are
// absolute: the command line resolves them against the working directory.
#ifndef QTELREC_COLLECTOR_APP_CONFIG_H_
#define QTELREC_COLLECTOR_APP_CONFIG_H_

#include <string>

#include "collector/http/faults.h"

namespace qtelrec::collector {

// Where the records are: the SQLite file, or a ClickHouse server's HTTP interface.
struct StoreConfig {
  std::string db;
  std::string clickhouse;  // a URL; empty for SQLite
  std::string database = "qtelrec";
  std::string cluster;  // a ClickHouse cluster the database spans
  std::string Name() const {
    return clickhouse.empty() ? db : clickhouse + " (database " + database + ")";
  }
};

struct ServeConfig {
  StoreConfig store;
  std::string formats;
  std::string control;  // empty: no control file to download
  std::string address = "127.0.0.1";
  int port = 18710;
  int ui_port = -1;  // the operator's view: off unless a port is given (0: any free one)
  std::string ui_address = "127.0.0.1";
  long max_connections = 1024;
  long max_per_client = 128;
  long deadline_ms = 10000;
  long idle_timeout_ms = 15000;
  long io_threads = 0;  // threads that read and write connections (0: one per two cores, 2 to 8)
  Fault fault;
  // The spool (empty: "<db>.spool" beside the SQLite file, or "qtelrec-spool" in the working
  // folder with ClickHouse) and its bound.
  std::string spool;
  long long spool_max_bytes = 1LL << 30;
  // A batch closes at this many rows, or when its first request has waited this long (-1: 0 for
  // SQLite, 1000 for ClickHouse).
  long batch_rows = 100000;
  long batch_ms = -1;
  // At a stop, how long the writer may go on writing what the spool holds.
  long drain_ms = 30000;
  std::string chart_js = "/usr/share/javascript/chart.js/chart.min.js";
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_APP_CONFIG_H_
