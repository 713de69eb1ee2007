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
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "collector/archive_writer.h"
#include "collector/clickhouse_store.h"
#include "collector/group_commit.h"
#include "collector/protocol.h"
#include "collector/sqlite_store.h"
#include "format/format_catalogue.h"
#include "platform/platform.h"

namespace {

using qtelrec::collector::SqliteStore;
using qtelrec::collector::Store;

constexpr char kUsage[] =
    "usage: qtelrec-collector serve --formats FILE STORE [--address ADDR] [--port N]\n"
    "                               [--control FILE]\n"
    "                               [--fault refuse|wrong-crc|wrong-length|close|cut|delay=MS]\n"
    "       qtelrec-collector show STORE [--table NAME]\n"
    "       qtelrec-collector dump STORE [--table NAME]\n"
    "       qtelrec-collector redecode STORE --formats FILE\n"
    "STORE: --db FILE (SQLite) or --clickhouse URL [--database NAME] (default qtelrec)\n"
    "       [--cluster NAME] (a cluster of the ClickHouse server: write to this node's shard,\n"
    "       read every shard)\n";

// Serializes the request log's lines.
std::mutex g_log_lock;

// One line per request: method, path, status, records stored and quarantined, the reason of a
// refusal, and the time it took.
void LogRequest(const httplib::Request& req, int status, size_t stored, size_t quarantined,
                const std::string& reason, std::chrono::steady_clock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  std::lock_guard<std::mutex> lock(g_log_lock);
  std::cerr << req.method << " " << req.path << " " << status << " stored=" << stored
            << " quarantined=" << quarantined;
  if (!reason.empty()) std::cerr << " refused=\"" << reason << "\"";
  std::cerr << " " << us / 1000 << "." << (us / 100) % 10 << "ms" << std::endl;
}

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
  std::string cluster;  // a ClickHouse cluster the database spans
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

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  if (argc < 2) {
    *error = "no command";
    return false;
  }
  o->command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o->help = true;
      return true;
    }
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string port;
    if (arg == "--address"      ? value(&o->address)
        : arg == "--db"         ? value(&o->db)
        : arg == "--formats"    ? value(&o->formats)
        : arg == "--fault"      ? value(&o->fault)
        : arg == "--table"      ? value(&o->table)
        : arg == "--control"    ? value(&o->control)
        : arg == "--clickhouse" ? value(&o->clickhouse)
        : arg == "--database"   ? value(&o->database)
        : arg == "--cluster"    ? value(&o->cluster)
                                : false) {
      continue;
    }
    if (arg == "--port" && value(&port)) {
      char* end = nullptr;
      long n = std::strtol(port.c_str(), &end, 10);
      if (end == port.c_str() || *end != '\0' || n < 0 || n > 65535) {
        *error = "bad port: " + port;
        return false;
      }
      o->port = static_cast<int>(n);
      continue;
    }
    *error = "unknown or incomplete option: " + arg;
    return false;
  }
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

  httplib::Server server;
  server.set_payload_max_length(1 << 20);
  server.Post("/c/", [&](const httplib::Request& req, httplib::Response& res) {
    auto start = std::chrono::steady_clock::now();
    qtelrec::collector::CollectionRequest request;
    std::string error;
    std::string text;
    if (o.fault == "refuse") {
      error = "refused";
    } else if (!qtelrec::collector::ParseCollectionRequest(catalogue, req.body, &request, &error)) {
    } else if (commits.Add(request, static_cast<int64_t>(std::time(nullptr))) < 0) {
      error = "store: " + store.error();
    }
    text = error.empty()
               ? qtelrec::collector::AcceptedText(static_cast<int64_t>(std::time(nullptr)))
               : qtelrec::collector::RefusedText(error);
    LogRequest(req, 200, error.empty() ? request.records.size() : 0,
               error.empty() ? request.quarantined.size() : 0, error, start);
    std::string reply = qtelrec::collector::BuildReply(text);
    if (o.fault == "wrong-crc") reply[3] = static_cast<char>(reply[3] ^ 0xFF);
    if (o.fault == "wrong-length") reply[0] = static_cast<char>(reply[0] + 1);
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (o.fault == "close" || o.fault == "cut") {
      // Headers go out, then the connection is dropped: nothing, or half the reply.
      size_t sent = o.fault == "cut" ? reply.size() / 2 : 0;
      res.set_content_provider(reply.size(), "application/octet-stream",
                               [reply, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < sent) sink.write(reply.data(), sent);
                                 return offset < sent;
                               });
      return;
    }
    res.set_content(reply, "application/octet-stream");
  });

  server.Post("/u/", [&](const httplib::Request& req, httplib::Response& res) {
    auto start = std::chrono::steady_clock::now();
    int type = 0, protocol = 0;
    std::string error;
    std::string text;
    bool checked = qtelrec::collector::CheckLegacyReport(req.body, &type, &protocol, &error);
    if (o.fault == "refuse" || !checked) {
      if (checked) error = "refused";
    } else if (store.AddLegacy(type, protocol, qtelrec::collector::LegacySummary(req.body),
                               req.body, static_cast<int64_t>(std::time(nullptr))) < 0) {
      error = "store: " + store.error();
    }
    text = error.empty()
               ? qtelrec::collector::AcceptedText(static_cast<int64_t>(std::time(nullptr)))
               : qtelrec::collector::RefusedText(error);
    LogRequest(req, 200, error.empty() ? 1 : 0, 0, error, start);
    // A survey report (protocol 2) is answered behind the 7-byte header.
    res.set_content(protocol == 2 ? qtelrec::collector::BuildReply(text) : text,
                    protocol == 2 ? "application/octet-stream" : "text/plain");
  });

  server.Get("/telrec/qctrl.telrec", [&](const httplib::Request& req, httplib::Response& res) {
    auto start = std::chrono::steady_clock::now();
    std::string archive;
    if (o.control.empty() || !qtelrec::collector::ZipOneFile(o.control, "qnetctrl.dat", &archive)) {
      res.status = 404;
      LogRequest(req, 404, 0, 0, "no control file", start);
      return;
    }
    res.set_content(archive, "application/zip");
    LogRequest(req, 200, 0, 0, "", start);
  });

  // Two servers on one port would split the traffic between two databases: the listening
  // socket takes the address for reuse after a restart (SO_REUSEADDR), never SO_REUSEPORT, so a
  // port in use is refused.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  int port = o.port;
  if (port == 0) {
    port = server.bind_to_any_port(o.address);
  } else if (!server.bind_to_port(o.address, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "qtelrec-collector: cannot listen on " << o.address << ":" << o.port << "\n";
    return 1;
  }
  std::cout << "listening on http://" << o.address << ":" << port << std::endl;
  // SIGTERM and SIGINT (blocked in every thread, taken here) stop the server: it stops
  // accepting, answers the requests in flight, each committed before its answer, and exits 0.
  std::thread stopper([&server, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  bool listened = server.listen_after_bind();
  if (stopper.joinable()) {
    if (listened) {
      stopper.join();
    } else {
      stopper.detach();
    }
  }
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
  for (const auto& r : store.Records(o.table)) {
    char when[32];
    std::time_t t = static_cast<std::time_t>(r.received_at);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    std::cout << "#" << r.request_id << "." << r.id % 65536 << " " << when << " UTC  " << r.decoded
              << "\n";
  }
  return 0;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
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
    std::cout << r.id << "\t" << r.request_id << "\t" << r.table_id << "\t" << r.received_at << "\t"
              << Hex(r.table_name) << "\t" << Hex(r.decoded) << "\t" << Hex(r.raw) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options;
  std::string error;
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::cerr << "qtelrec-collector: " << error << "\n" << kUsage;
    return 1;
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  if (options.command == "serve") return Serve(options);
  if (options.command == "redecode") return Redecode(options);
  if (options.command == "show") return Show(options);
  if (options.command == "dump") return Dump(options);
  std::cerr << "qtelrec-collector: unknown command " << options.command << "\n" << kUsage;
  return 1;
}
