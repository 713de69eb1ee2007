// qtelrec-collector: the reference collection server and its store.
//
//   qtelrec-collector serve --formats qfmt.dat --db records.db [--address 127.0.0.1] [--port N]
//                           [--control qnetctrl.dat]
//                           [--fault refuse|wrong-crc|wrong-length|close|cut|delay=MS]
//   qtelrec-collector show --db records.db [--table NAME]
//   qtelrec-collector dump --db records.db [--table NAME]
//   qtelrec-collector redecode --db records.db --formats qfmt.dat
//
// serve answers POST /c/ (collection requests) and, with --control, GET /telrec/qctrl.telrec
// with a zip archive holding that file. Port 0 picks a free port; the first line on standard
// output names the address it listens on; a port in use is refused. SIGTERM and SIGINT stop it
// after the requests in flight are answered (exit 0). Each request gets one line on standard
// error. show and dump read an existing database only. dump prints the stored records for
// programs: one line each, newest first, with the fields id, request id, table id, time
// received, then the table name, the decoded text and the raw record in hexadecimal, separated
// by tabs. redecode decodes the quarantined records again with the formats file given and moves
// those that decode now into their tables.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "collector/http/archive_writer.h"
#include "collector/store/clickhouse/clickhouse_store.h"
#include "collector/ingest/group_commit.h"
#include "collector/http/http_server.h"
#include "collector/view/operator_view.h"
#include "collector/ingest/protocol.h"
#include "collector/store/sqlite/sqlite_store.h"
#include "format/format_catalogue.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"

namespace {

using qtelrec::collector::HttpRequest;
using qtelrec::collector::HttpResponse;
using qtelrec::collector::HttpServer;
using qtelrec::collector::SqliteStore;
using qtelrec::collector::Store;

constexpr char kUsage[] =
    "usage: qtelrec-collector serve --formats FILE STORE [--address ADDR] [--port N]\n"
    "                               [--control FILE] [--max-connections N] [--deadline-ms MS]\n"
    "                               [--ui-port N [--ui-address ADDR]]\n"
    "                               [--fault refuse|wrong-crc|wrong-length|close|cut|delay=MS]\n"
    "       qtelrec-collector show STORE [--table NAME]\n"
    "       qtelrec-collector dump STORE [--table NAME] [--json]\n"
    "       qtelrec-collector redecode STORE --formats FILE\n"
    "STORE: --db FILE (SQLite) or --clickhouse URL [--database NAME] (default qtelrec)\n"
    "       [--cluster NAME] (a cluster of the ClickHouse server: write to this node's shard,\n"
    "       read every shard)\n";

// Serializes the request log's lines.
std::mutex g_log_lock;

// One line per request: method, path, status, records stored and quarantined, the reason of a
// refusal, and the time it took.
void LogRequest(const HttpRequest& req, const HttpResponse& res, std::chrono::microseconds took) {
  std::lock_guard<std::mutex> lock(g_log_lock);
  std::cerr << req.method << " " << req.path << " " << res.status;
  if (!res.log_detail.empty()) std::cerr << " " << res.log_detail;
  std::cerr << " " << took.count() / 1000 << "." << (took.count() / 100) % 10 << "ms" << std::endl;
}

// The counters that /metrics shows, in the Prometheus text format.
class Metrics {
 public:
  void CountRequest(const std::string& path, int status, const std::string& detail) {
    // The reason, without what varies from request to request (a store's message).
    std::string reason;
    size_t at = detail.find("refused=\"");
    if (at != std::string::npos) {
      reason = detail.substr(at + 9, detail.size() - at - 10);
      if (reason.rfind("store: ", 0) == 0) reason = "store";
      if (reason.rfind("a record of table", 0) == 0 || reason.rfind("table ", 0) == 0) {
        reason = "record";
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[{path, status, reason}];
    if (!reason.empty()) {
      // Refusals per minute, for the operator's view; a week of them is kept.
      int64_t minute = static_cast<int64_t>(std::time(nullptr)) / 60 * 60;
      ++refused_[minute][reason];
      while (!refused_.empty() && refused_.begin()->first < minute - 8 * 86400) {
        refused_.erase(refused_.begin());
      }
    }
  }
  // Refusals per reason per bucket since a time.
  std::vector<std::pair<std::string, qtelrec::collector::Store::Series>> RefusedSince(
      int64_t bucket, int64_t since) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::map<int64_t, int64_t>> by_reason;
    for (auto it = refused_.lower_bound(since); it != refused_.end(); ++it) {
      for (const auto& [reason, n] : it->second)
        by_reason[reason][it->first / bucket * bucket] += n;
    }
    std::vector<std::pair<std::string, qtelrec::collector::Store::Series>> out;
    for (const auto& [reason, points] : by_reason) {
      qtelrec::collector::Store::Series series;
      for (const auto& [start, n] : points) series.push_back({start, n});
      out.emplace_back(reason, std::move(series));
    }
    return out;
  }
  void CountStored(const qtelrec::collector::CollectionRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : request.records) {
      ++stored_[qtelrec::platform::Utf16ToUtf8(r.values.table_name)];
    }
    quarantined_ += request.quarantined.size();
  }
  void ObserveCommit(std::chrono::steady_clock::duration took) {
    double seconds = std::chrono::duration<double>(took).count();
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      if (seconds <= kBuckets[i]) ++commit_buckets_[i];
    }
    ++commit_count_;
    commit_sum_ += seconds;
  }
  std::string Text(const HttpServer& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    out << "# HELP qtelrec_requests_total Requests answered, by path, status and refusal reason.\n"
        << "# TYPE qtelrec_requests_total counter\n";
    for (const auto& [key, n] : requests_) {
      out << "qtelrec_requests_total{path=\"" << Label(std::get<0>(key)) << "\",status=\""
          << std::get<1>(key) << "\",reason=\"" << Label(std::get<2>(key)) << "\"} " << n << "\n";
    }
    out << "# HELP qtelrec_records_stored_total Records stored, by table.\n"
        << "# TYPE qtelrec_records_stored_total counter\n";
    for (const auto& [table, n] : stored_) {
      out << "qtelrec_records_stored_total{table=\"" << Label(table) << "\"} " << n << "\n";
    }
    out << "# HELP qtelrec_records_quarantined_total Parts of requests put in quarantine.\n"
        << "# TYPE qtelrec_records_quarantined_total counter\n"
        << "qtelrec_records_quarantined_total " << quarantined_ << "\n"
        << "# HELP qtelrec_commit_seconds Time from a request's turn to its commit.\n"
        << "# TYPE qtelrec_commit_seconds histogram\n";
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      out << "qtelrec_commit_seconds_bucket{le=\"" << kBuckets[i] << "\"} " << commit_buckets_[i]
          << "\n";
    }
    out << "qtelrec_commit_seconds_bucket{le=\"+Inf\"} " << commit_count_ << "\n"
        << "qtelrec_commit_seconds_sum " << commit_sum_ << "\n"
        << "qtelrec_commit_seconds_count " << commit_count_ << "\n"
        << "# HELP qtelrec_in_flight Connections being served.\n"
        << "# TYPE qtelrec_in_flight gauge\n"
        << "qtelrec_in_flight " << server.in_flight() << "\n"
        << "# HELP qtelrec_connections_refused_busy_total Connections answered 503 past the cap.\n"
        << "# TYPE qtelrec_connections_refused_busy_total counter\n"
        << "qtelrec_connections_refused_busy_total " << server.refused_busy() << "\n"
        << "# HELP qtelrec_requests_timed_out_total Requests cut off at their deadline.\n"
        << "# TYPE qtelrec_requests_timed_out_total counter\n"
        << "qtelrec_requests_timed_out_total " << server.timed_out() << "\n";
    return out.str();
  }

 private:
  static constexpr std::array<double, 8> kBuckets = {0.001, 0.002, 0.005, 0.01,
                                                     0.025, 0.05,  0.1,   1.0};
  // A label value as the text format writes it: backslash, quote and line feed escaped.
  static std::string Label(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out.push_back('\\');
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out.push_back(c);
    }
    return out;
  }

  std::mutex mutex_;
  std::map<std::tuple<std::string, int, std::string>, uint64_t> requests_;
  std::map<std::string, uint64_t> stored_;
  std::map<int64_t, std::map<std::string, int64_t>> refused_;  // minute -> reason -> count
  uint64_t quarantined_ = 0;
  std::array<uint64_t, 8> commit_buckets_ = {};
  uint64_t commit_count_ = 0;
  double commit_sum_ = 0;
};

struct Options {
  std::string command;
  std::string address = "127.0.0.1";
  int port = 18710;
  std::string db;
  std::string formats;
  std::string fault;
  std::string table;
  std::string control;
  std::string clickhouse;  // the URL of a ClickHouse server's HTTP interface
  std::string database = "qtelrec";
  std::string cluster;     // a ClickHouse cluster the database spans
  bool json = false;       // dump: one JSON object per line
  long ui_port = -1;       // the operator's view: off unless a port is given (0: any free one)
  std::string ui_address;  // default: --address
  long max_connections = 256;
  long deadline_ms = 10000;
  bool help = false;
};

// The store the options name: ClickHouse with --clickhouse, else the SQLite file of --db.
std::unique_ptr<Store> OpenStore(const Options& o, Store::Mode mode) {
  if (!o.clickhouse.empty()) {
    return std::make_unique<qtelrec::collector::ClickHouseStore>(o.clickhouse, o.database, mode,
                                                                 o.cluster);
  }
  return std::make_unique<SqliteStore>(o.db, mode);
}

std::string StoreName(const Options& o) {
  return o.clickhouse.empty() ? o.db : o.clickhouse + " (database " + o.database + ")";
}

// The command line through CLI11: a subcommand and its options, every number checked. False
// with the reason in `error` (or, for --help and --version, true with `o->help` or the version
// printed and `o->command` empty).
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  CLI::App app("qtelrec-collector: the reference collection server and its store",
               "qtelrec-collector");
  app.set_help_flag();  // the usage text, not the parser's
  app.add_flag("-h,--help", o->help);
  bool version = false;
  app.add_flag("--version", version);
  app.require_subcommand(0, 1);
  // An option given twice takes its last value, as a later word overrides an earlier one.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  auto store_options = [&](CLI::App* sub) {
    sub->set_help_flag();
    sub->add_flag("-h,--help", o->help);
    sub->add_option("--db", o->db);
    sub->add_option("--clickhouse", o->clickhouse);
    sub->add_option("--database", o->database);
    sub->add_option("--cluster", o->cluster);
  };
  CLI::App* serve = app.add_subcommand("serve");
  store_options(serve);
  serve->add_option("--formats", o->formats);
  serve->add_option("--address", o->address);
  serve->add_option("--port", o->port)->check(CLI::Range(0, 65535));
  serve->add_option("--control", o->control);
  serve->add_option("--fault", o->fault);
  serve->add_option("--max-connections", o->max_connections)->check(CLI::Range(1L, 1000000L));
  serve->add_option("--deadline-ms", o->deadline_ms)->check(CLI::Range(1L, 1000000L));
  serve->add_option("--ui-port", o->ui_port)->check(CLI::Range(0L, 65535L));
  serve->add_option("--ui-address", o->ui_address);
  for (const char* name : {"show", "dump"}) {
    CLI::App* sub = app.add_subcommand(name);
    store_options(sub);
    sub->add_option("--table", o->table);
    if (std::string(name) == "dump") sub->add_flag("--json", o->json);
  }
  CLI::App* redecode = app.add_subcommand("redecode");
  store_options(redecode);
  redecode->add_option("--formats", o->formats);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (o->help) return true;
    *error = e.what();
    return false;
  }
  if (version) {
    std::cout << "qtelrec-collector " << QTELREC_VERSION_STRING << "\n";
    return true;
  }
  for (CLI::App* sub : app.get_subcommands()) o->command = sub->get_name();
  if (o->help || o->command.empty()) return true;
  if (o->db.empty() && o->clickhouse.empty()) {
    *error = "--db or --clickhouse is required";
    return false;
  }
  return true;
}

int Serve(const Options& o) {
  if (o.formats.empty()) {
    std::cerr << "qtelrec-collector: --formats is required\n";
    return 1;
  }
  qtelrec::FormatCatalogue catalogue;
  catalogue.LoadFile(qtelrec::platform::Utf8ToUtf16(o.formats));
  if (catalogue.tables().empty()) {
    std::cerr << "qtelrec-collector: no table formats in " << o.formats << "\n";
    return 1;
  }
  // Blocked before any thread starts, so that only the stopper below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::unique_ptr<Store> opened = OpenStore(o, Store::Mode::kCreate);
  Store& store = *opened;
  if (!store.ok() || !store.Prepare(catalogue)) {
    std::cerr << "qtelrec-collector: " << StoreName(o) << ": " << store.error() << "\n";
    return 1;
  }
  // Concurrent requests share commits: up to 256 at once, gathered for at most 2 ms.
  qtelrec::collector::GroupCommit commits(&store, 256, std::chrono::microseconds(2000));
  int delay_ms = 0;
  if (o.fault.rfind("delay=", 0) == 0) delay_ms = std::atoi(o.fault.c_str() + 6);

  HttpServer::Limits limits;
  limits.max_connections = static_cast<size_t>(o.max_connections);
  limits.request_deadline = std::chrono::milliseconds(o.deadline_ms);
  HttpServer server(limits);
  Metrics metrics;
  server.SetLogger(
      [&](const HttpRequest& req, const HttpResponse& res, std::chrono::microseconds took) {
        LogRequest(req, res, took);
        if (req.path != "/metrics") metrics.CountRequest(req.path, res.status, res.log_detail);
      });

  server.Route("POST", "/c/", [&](const HttpRequest& req, HttpResponse* res) {
    qtelrec::collector::CollectionRequest request;
    std::string error;
    if (o.fault == "refuse") {
      error = "refused";
    } else if (qtelrec::collector::ParseCollectionRequest(catalogue, req.body, &request, &error)) {
      auto start = std::chrono::steady_clock::now();
      bool committed = commits.Add(request, static_cast<int64_t>(std::time(nullptr))) >= 0;
      metrics.ObserveCommit(std::chrono::steady_clock::now() - start);
      if (committed) {
        metrics.CountStored(request);
      } else {
        error = "store: " + store.error();
      }
    }
    std::string text =
        error.empty() ? qtelrec::collector::AcceptedText(static_cast<int64_t>(std::time(nullptr)))
                      : qtelrec::collector::RefusedText(error);
    res->log_detail =
        "stored=" + std::to_string(error.empty() ? request.records.size() : 0) +
        " quarantined=" + std::to_string(error.empty() ? request.quarantined.size() : 0) +
        (error.empty() ? std::string() : " refused=\"" + error + "\"");
    std::string reply = qtelrec::collector::BuildReply(text);
    if (o.fault == "wrong-crc") reply[3] = static_cast<char>(reply[3] ^ 0xFF);
    if (o.fault == "wrong-length") reply[0] = static_cast<char>(reply[0] + 1);
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Headers go out, then the connection is dropped: nothing, or half the reply.
    if (o.fault == "close") res->cut_after = 0;
    if (o.fault == "cut") res->cut_after = reply.size() / 2;
    res->body = std::move(reply);
  });

  server.Route("POST", "/u/", [&](const HttpRequest& req, HttpResponse* res) {
    int type = 0, protocol = 0;
    std::string error;
    bool checked = qtelrec::collector::CheckLegacyReport(req.body, &type, &protocol, &error);
    if (o.fault == "refuse" || !checked) {
      if (checked) error = "refused";
    } else if (store.AddLegacy(type, protocol, qtelrec::collector::LegacySummary(req.body),
                               req.body, static_cast<int64_t>(std::time(nullptr))) < 0) {
      error = "store: " + store.error();
    }
    std::string text =
        error.empty() ? qtelrec::collector::AcceptedText(static_cast<int64_t>(std::time(nullptr)))
                      : qtelrec::collector::RefusedText(error);
    res->log_detail = std::string("stored=") + (error.empty() ? "1" : "0") + " quarantined=0" +
                      (error.empty() ? std::string() : " refused=\"" + error + "\"");
    // A survey report (protocol 2) is answered behind the 7-byte header.
    res->body = protocol == 2 ? qtelrec::collector::BuildReply(text) : text;
    res->content_type = protocol == 2 ? "application/octet-stream" : "text/plain";
  });

  server.Route("GET", "/telrec/qctrl.telrec", [&](const HttpRequest&, HttpResponse* res) {
    std::string archive;
    if (o.control.empty() || !qtelrec::collector::ZipOneFile(o.control, "qnetctrl.dat", &archive)) {
      res->status = 404;
      res->content_type = "text/plain";
      res->body = "no control file\n";
      res->log_detail = "refused=\"no control file\"";
      return;
    }
    res->content_type = "application/zip";
    res->body = std::move(archive);
  });

  server.Route("GET", "/metrics", [&](const HttpRequest&, HttpResponse* res) {
    res->content_type = "text/plain; version=0.0.4";
    res->body = metrics.Text(server);
  });

  std::string bind_error;
  int port = server.Bind(o.address, o.port, &bind_error);
  if (port <= 0) {
    std::cerr << "qtelrec-collector: cannot listen on " << o.address << ":" << o.port << ": "
              << bind_error << "\n";
    return 1;
  }
  std::cout << "listening on http://" << o.address << ":" << port << std::endl;
  // The operator's view, read only, on a port of its own.
  std::unique_ptr<HttpServer> ui;
  std::thread ui_thread;
  if (o.ui_port >= 0) {
    ui = std::make_unique<HttpServer>(limits);
    qtelrec::collector::AddOperatorView(
        ui.get(), &store,
        [&metrics](int64_t bucket, int64_t since) { return metrics.RefusedSince(bucket, since); },
        [] { return static_cast<int64_t>(std::time(nullptr)); },
        "/usr/share/javascript/chart.js/chart.min.js");
    std::string ui_address = o.ui_address.empty() ? o.address : o.ui_address;
    int ui_port = ui->Bind(ui_address, static_cast<int>(o.ui_port), &bind_error);
    if (ui_port <= 0) {
      std::cerr << "qtelrec-collector: cannot listen on " << ui_address << ":" << o.ui_port
                << " for the operator's view: " << bind_error << "\n";
      return 1;
    }
    std::cout << "operator view on http://" << ui_address << ":" << ui_port << "/" << std::endl;
    ui_thread = std::thread([&ui] { ui->Listen(); });
  }
  // SIGTERM and SIGINT (blocked in every thread, taken here) stop the server: it stops
  // accepting, answers the requests in flight, each committed before its answer, and exits 0.
  std::thread stopper([&server, &ui, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.Stop();
    if (ui) ui->Stop();
  });
  stopper.detach();  // ends with the process
  bool listened = server.Listen();
  if (ui_thread.joinable()) ui_thread.join();
  return listened ? 0 : 1;
}

int Show(const Options& o) {
  std::unique_ptr<Store> opened = OpenStore(o, Store::Mode::kExisting);
  Store& store = *opened;
  if (!store.ok()) {
    std::cerr << "qtelrec-collector: " << StoreName(o) << ": " << store.error() << "\n";
    return 1;
  }
  auto counts = store.CountsByTable();
  int64_t total = 0;
  for (const auto& [table, n] : counts) total += n;
  std::cout << total << " record(s) stored";
  if (!counts.empty()) {
    std::cout << ":";
    for (const auto& [table, n] : counts) std::cout << " " << table << " " << n;
  }
  std::cout << "\n";
  auto quarantine = store.Quarantine();
  if (!quarantine.empty()) std::cout << quarantine.size() << " part(s) in quarantine\n";
  for (const auto& e : quarantine) {
    std::cout << "quarantined: request " << e.request_id << ", record " << e.index << ", table "
              << e.table_id << ": " << e.reason << " (" << e.raw.size() << " bytes)\n";
  }
  for (const auto& summary : store.LegacySummaries()) std::cout << "legacy " << summary << "\n";
  // Each table's rows under a header of its columns, newest first.
  std::map<std::string, std::vector<qtelrec::collector::StoredRecord>> by_table;
  for (auto& r : store.Records(o.table)) by_table[r.table_name].push_back(std::move(r));
  for (const auto& [table, rows] : by_table) {
    std::vector<std::string> fields;
    for (const auto& r : rows) {
      for (const auto& v : r.values) {
        if (std::find(fields.begin(), fields.end(), v.field) == fields.end()) {
          fields.push_back(v.field);
        }
      }
    }
    // Columns as wide as their widest cell.
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"received (UTC)", "request"});
    cells.back().insert(cells.back().end(), fields.begin(), fields.end());
    for (const auto& r : rows) {
      char when[32];
      std::time_t t = static_cast<std::time_t>(r.received_at);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
      std::vector<std::string> line = {when, std::to_string(r.request_id)};
      for (const auto& f : fields) {
        auto v = std::find_if(r.values.begin(), r.values.end(),
                              [&](const auto& value) { return value.field == f; });
        line.push_back(v == r.values.end() ? std::string("-") : v->text);
      }
      cells.push_back(std::move(line));
    }
    std::vector<size_t> width(cells.front().size(), 0);
    for (const auto& line : cells) {
      for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
    }
    std::cout << "\n" << table << " (" << rows.size() << " record(s))\n";
    for (const auto& line : cells) {
      std::cout << " ";
      for (size_t i = 0; i < line.size(); ++i) {
        std::cout << " " << line[i] << std::string(width[i] - line[i].size(), ' ');
      }
      std::cout << "\n";
    }
  }
  return 0;
}

int Redecode(const Options& o) {
  if (o.formats.empty()) {
    std::cerr << "qtelrec-collector: --formats is required\n";
    return 1;
  }
  qtelrec::FormatCatalogue catalogue;
  catalogue.LoadFile(qtelrec::platform::Utf8ToUtf16(o.formats));
  std::unique_ptr<Store> opened = OpenStore(o, Store::Mode::kCreate);
  Store& store = *opened;
  int64_t moved = store.ok() && store.Prepare(catalogue) ? store.Redecode(catalogue) : -1;
  if (moved < 0) {
    std::cerr << "qtelrec-collector: " << StoreName(o) << ": " << store.error() << "\n";
    return 1;
  }
  std::cout << moved << " quarantined part(s) decoded and stored; " << store.Quarantine().size()
            << " left\n";
  return 0;
}

int Dump(const Options& o) {
  std::unique_ptr<Store> opened = OpenStore(o, Store::Mode::kExisting);
  Store& store = *opened;
  if (!store.ok()) {
    std::cerr << "qtelrec-collector: " << StoreName(o) << ": " << store.error() << "\n";
    return 1;
  }
  for (const auto& r : store.Records(o.table)) {
    if (o.json) {
      // One object per line: the record's place, its table, its typed values, its bytes.
      nlohmann::json values = nlohmann::json::object();
      for (const auto& v : r.values) {
        values[v.field] = v.number ? nlohmann::json(std::stoll(v.text)) : nlohmann::json(v.text);
      }
      nlohmann::json line = {{"id", r.id},
                             {"request_id", r.request_id},
                             {"table", r.table_name},
                             {"table_id", r.table_id},
                             {"received_at", r.received_at},
                             {"values", values},
                             {"raw", qtelrec::collector::HexOf(r.raw)}};
      // Text that is not UTF-8 is written with replacement characters, never refused.
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      continue;
    }
    std::cout << r.id << "\t" << r.request_id << "\t" << r.table_id << "\t" << r.received_at << "\t"
              << qtelrec::collector::HexOf(r.table_name) << "\t"
              << qtelrec::collector::HexOf(r.decoded) << "\t" << qtelrec::collector::HexOf(r.raw)
              << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::cerr << "qtelrec-collector: " << error << "\n" << kUsage;
    return 2;
  }
  if (options.help || options.command.empty()) {
    bool version_only = !options.help && argc == 2;  // --version, already printed
    if (!version_only) (options.help ? std::cout : std::cerr) << kUsage;
    return options.help || version_only ? 0 : 2;
  }
  if (options.command == "serve") return Serve(options);
  if (options.command == "redecode") return Redecode(options);
  if (options.command == "show") return Show(options);
  return Dump(options);
}
