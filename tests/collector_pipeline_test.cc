// The collector's pipeline end to end, each server started by the test on loopback: what is
// acknowledged is durable in the spool and reaches the store exactly once, through a full
// spool or disk (503 with Retry-After, never an acknowledgement), a store that is away for a
// while, and a collector killed with SIGKILL under load and started again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "collector/store/clickhouse/clickhouse_store.h"
#include "collector/store/sqlite/sqlite_store.h"
#include "delivery/uploader.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "support/clickhouse_server.h"
#include "support/collector_process.h"
#include "support/read_result.h"
#include "support/process.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::CollectorProcess;
using testing::TestRoot;
using Clock = std::chrono::steady_clock;

constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int s:string\r\n";

// A collection request of the public information and one "ev" record holding `n`.
std::string Request(int n) {
  FormatCatalogue catalogue;
  catalogue.ParseText(platform::Utf8ToUtf16(kFormats));
  RecordBuffer record;
  record.SetCatalogue(&catalogue);
  record.SetTableName(u"ev");
  record.AddNumber(u"n", n);
  record.AddText(u"s", u"x");
  EXPECT_TRUE(record.Encode());
  ByteBuffer pub;
  pub.Append("\x01\x00\x07", 3);
  RequestBuilder builder(pub);
  builder.Append(record.EncodedData(), record.EncodedSize(), 1);
  const ByteBuffer& request = builder.Seal(1);
  return std::string(reinterpret_cast<const char*>(request.data()), request.size());
}

enum class Answer { kAccepted, kUnavailable, kOther };

Answer Post(httplib::Client* client, int n, bool* retry_after = nullptr) {
  auto res = client->Post("/c/", Request(n), "application/octet-stream");
  if (!res) return Answer::kOther;
  if (res->status == 503) {
    if (retry_after != nullptr) *retry_after = res->has_header("Retry-After");
    EXPECT_EQ(res->body.find("result=1"), std::string::npos);
    return Answer::kUnavailable;
  }
  return res->status == 200 && res->body.find("result=1") != std::string::npos ? Answer::kAccepted
                                                                                 : Answer::kOther;
}

// The "n" of every stored "ev" record, with how often each is there.
std::map<int, int> StoredN(const std::vector<collector::StoredRecord>& records) {
  std::map<int, int> out;
  for (const auto& r : records) {
    for (const auto& v : r.values) {
      if (v.field == "n") ++out[std::stoi(v.text)];
    }
  }
  return out;
}

// Every acknowledged record stored once; any other stored (a request whose answer was lost)
// at most once.
void ExpectExactlyOnce(const std::map<int, int>& stored, const std::set<int>& acknowledged) {
  for (int n : acknowledged) {
    auto it = stored.find(n);
    EXPECT_TRUE(it != stored.end() && it->second == 1) << "acknowledged " << n << " stored "
                                                       << (it == stored.end() ? 0 : it->second);
  }
  for (const auto& [n, times] : stored) EXPECT_EQ(times, 1) << n << " stored twice";
}

// Holds the SQLite database's write lock, as a long transaction of another program would: the
// collector's writer cannot commit meanwhile.
class WriteLock {
 public:
  explicit WriteLock(const std::string& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class CollectorPipelineTest : public ::testing::Test {
 protected:
  CollectorPipelineTest() { root_.Write("qfmt.dat", kFormats); }
  TestRoot root_;
};

// Past the spool's bound, and on a file system that is full, a request is answered 503 with
// Retry-After and never acknowledged; once the store takes the spool's entries, requests are
// accepted again; every acknowledged record is stored once.
TEST_F(CollectorPipelineTest, AFullSpoolOrDiskIsA503NeverAnAcknowledgement) {
  for (const char* kind : {"bound", "full disk"}) {
    SCOPED_TRACE(kind);
    std::string db = root_.Native(std::string(kind) == "bound" ? "bound.db" : "disk.db");
    std::string spool = db + ".spool";
    std::vector<std::string> options = {"--spool-max-bytes", "65536"};
    bool disk = std::string(kind) == "full disk";
    // Unmounted whatever happens, after the collector using it has stopped.
    struct Unmount {
      std::string path;
      ~Unmount() {
        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
      }
    } unmount;
    if (disk) {
      spool = root_.Native("small");
      std::filesystem::create_directories(spool);
      if (mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=128k") != 0) {
        std::filesystem::remove(spool);
        std::cout << "no tmpfs mount here (needs root): the full disk is not tried\n";
        continue;
      }
      unmount.path = spool;
      options = {"--spool", spool + "/spool", "--spool-max-bytes", "67108864"};
    }
    std::set<int> acknowledged;
    {
      CollectorProcess collector(root_.Native("qfmt.dat"), db, options, root_.Native("log"));
      httplib::Client client("127.0.0.1", collector.port());
      bool retry_after = false;
      {
        WriteLock lock(db);
        int n = 0;
        Answer answer = Answer::kAccepted;
        while (answer == Answer::kAccepted && n < 20000) {
          answer = Post(&client, ++n, &retry_after);
          if (answer == Answer::kAccepted) acknowledged.insert(n);
        }
        ASSERT_EQ(answer, Answer::kUnavailable) << "after " << n << " requests";
        EXPECT_TRUE(retry_after);
        EXPECT_GT(acknowledged.size(), 10u);
        // Counted once its answer is out: looked for until it is there.
        const std::string counted =
            "qtelrec_requests_total{path=\"/c/\",status=\"503\",reason=\"spool\"}";
        bool seen = false;
        for (auto until = Clock::now() + std::chrono::seconds(30); !seen && Clock::now() < until;) {
          auto metrics = client.Get("/metrics");
          seen = metrics && metrics->body.find(counted) != std::string::npos;
          if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(seen);
        auto ready = client.Get("/readyz");
        EXPECT_EQ(ready->status, 503) << ready->body;
      }
      // The store takes the spool's entries: room again.
      int n = 100000;
      auto deadline = Clock::now() + std::chrono::seconds(60);
      Answer answer = Answer::kUnavailable;
      while (answer != Answer::kAccepted && Clock::now() < deadline) {
        answer = Post(&client, ++n);
        if (answer != Answer::kAccepted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_EQ(answer, Answer::kAccepted) << client.Get("/readyz")->body
                                           << client.Get("/metrics")->body;
      acknowledged.insert(n);
      EXPECT_EQ(collector.Stop(), 0);
    }
    ExpectExactlyOnce(
        StoredN(testing::ValueOf(collector::SqliteStore(db, collector::Store::Mode::kExisting).Records())),
        acknowledged);
  }
}

// Clients keep sending while the collector is killed (SIGKILL) and started again on the same
// database and spool: every acknowledged record is stored exactly once, in SQLite and in
// ClickHouse (read with FINAL).
class CollectorKillTest : public CollectorPipelineTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(CollectorKillTest, KilledUnderLoadAndStartedAgainLosesNothingAndDoublesNothing) {
  bool clickhouse = std::string(GetParam()) == "clickhouse";
  std::unique_ptr<testing::ClickHouseServer> server;
  std::vector<std::string> options = {"--spool", root_.Native("spool")};
  if (clickhouse) {
    if (testing::ClickHouseServer::Program().empty()) GTEST_SKIP() << "no clickhouse-server";
    server = std::make_unique<testing::ClickHouseServer>();
    ASSERT_TRUE(server->ok()) << server->error();
    options.insert(options.end(), {"--clickhouse", server->url(), "--database", "kill",
                                   "--batch-ms", "300"});
  }
  std::string db = root_.Native("kill.db");
  std::mutex mutex;
  std::set<int> acknowledged;
  std::atomic<int> next{0};
  for (int run = 0; run < 3; ++run) {
    CollectorProcess collector(root_.Native("qfmt.dat"), db, options, root_.Native("log"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", collector.port());
        while (!stop) {
          int n = ++next;
          if (Post(&client, n) == Answer::kAccepted) {
            std::lock_guard<std::mutex> lock(mutex);
            acknowledged.insert(n);
          }
        }
      });
    }
    // Under load for a while (counted in acknowledgements, not in time), then killed; the last
    // run is stopped cleanly.
    size_t target = acknowledged.size() + 300;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (acknowledged.size() >= target) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (run < 2) collector.Kill();
    stop = true;
    for (auto& t : clients) t.join();
    if (run == 2) {
      EXPECT_EQ(collector.Stop(), 0);
    }
  }
  ASSERT_GE(acknowledged.size(), 900u);
  std::vector<collector::StoredRecord> records;
  if (clickhouse) {
    collector::ClickHouseStore store(server->url(), "kill", collector::Store::Mode::kExisting);
    records = testing::ValueOf(store.Records());
  } else {
    records = testing::ValueOf(collector::SqliteStore(db, collector::Store::Mode::kExisting).Records());
  }
  ExpectExactlyOnce(StoredN(records), acknowledged);
}

INSTANTIATE_TEST_SUITE_P(Stores, CollectorKillTest, ::testing::Values("sqlite", "clickhouse"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// A ClickHouse server stopped for a while under load and started again: no request is refused
// while the spool has room, and every spooled request is stored once it is back.
TEST_F(CollectorPipelineTest, AStoreAwayForAWhileRefusesNothingAndGetsEverythingBack) {
  if (testing::ClickHouseServer::Program().empty()) GTEST_SKIP() << "no clickhouse-server";
  testing::ClickHouseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  CollectorProcess collector(root_.Native("qfmt.dat"), "unused",
                             {"--clickhouse", server.url(), "--database", "away", "--spool",
                              root_.Native("spool"), "--batch-ms", "200"},
                             root_.Native("log"));
  httplib::Client client("127.0.0.1", collector.port());
  std::set<int> acknowledged;
  int refused = 0;
  int n = 0;
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (Post(&client, ++n) == Answer::kAccepted) {
        acknowledged.insert(n);
      } else {
        ++refused;
      }
    }
  };
  send(100);
  server.Stop();
  // Away: requests keep being accepted into the spool while the writer fails and waits.
  auto away_until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < away_until) send(20);
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("qtelrec_store_up 0"), std::string::npos);
  // Still ready (the spool takes requests), and saying that the store's reads fail.
  auto ready = client.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_NE(ready->body.find("store reads fail: ClickHouse: "), std::string::npos) << ready->body;
  ASSERT_TRUE(server.Start()) << server.error();
  ready = client.Get("/readyz");
  EXPECT_NE(ready->body.find("store reads answer"), std::string::npos) << ready->body;
  send(100);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(collector.Stop(), 0);
  collector::ClickHouseStore store(server.url(), "away", collector::Store::Mode::kExisting);
  ExpectExactlyOnce(StoredN(testing::ValueOf(store.Records())), acknowledged);
  EXPECT_EQ(StoredN(testing::ValueOf(store.Records())).size(), acknowledged.size());
}

// A formats file whose table names a field twice is refused at start-up, naming its line.
TEST_F(CollectorPipelineTest, AFieldNamedTwiceIsRefusedAtStartUpWithItsLine) {
  root_.Write("twice.dat", "pub:1 type:byte\r\n\r\nev:5 n:int s:string n:string\r\n");
  std::string out;
  int status = testing::RunProgram(QTELREC_COLLECTOR_FILE, "serve --formats " +
                                                               root_.Native("twice.dat") +
                                                               " --db " + root_.Native("t.db") +
                                                               " --port 0",
                                   &out);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("line 3: table ev names the field n twice"), std::string::npos) << out;
  EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
}

// Ends a process that is not this one's child (SIGTERM, or SIGKILL) and waits until it is gone.
void EndProcess(long pid, int signal_number) {
  kill(static_cast<pid_t>(pid), signal_number);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (kill(static_cast<pid_t>(pid), 0) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Three collectors behind Debian's haproxy (the repository's configuration, started by
// scripts/collectors-haproxy), sharing one SQLite database, each with its own spool; one is
// killed (SIGKILL) while clients send. haproxy stops sending to it (a connection it refuses is
// sent to another; its health check fails), so only the requests it held at that moment can
// fail; when it comes back, its spool goes to the store; every acknowledged record is stored
// once.
TEST_F(CollectorPipelineTest, OneOfThreeCollectorsKilledBehindHaproxyLosesNothing) {
  if (access("/usr/sbin/haproxy", X_OK) != 0) GTEST_SKIP() << "no haproxy";
  std::string build = std::filesystem::path(QTELREC_COLLECTOR_FILE).parent_path().parent_path();
  std::string folder = root_.Native("lb");
  std::string db = folder + "/records.db";
  std::string out;
  ASSERT_EQ(testing::RunProgram("bash", std::string(QTELREC_SOURCE_DIR) +
                                            "/scripts/collectors-haproxy " + build + " " + folder +
                                            " 3 " + root_.Native("qfmt.dat") + " --db " + db,
                                &out),
            0)
      << out;
  std::istringstream started(out);
  std::string url;
  std::vector<long> pids;  // haproxy's, then each collector's
  started >> url;
  for (long pid = 0; started >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 4u) << out;
  int port = std::stoi(url.substr(url.find_last_of(':') + 1));

  std::mutex mutex;
  std::set<int> acknowledged;
  std::atomic<int> next{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  constexpr int kClients = 8;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      while (!stop) {
        int n = ++next;
        if (Post(&client, n) == Answer::kAccepted) {
          std::lock_guard<std::mutex> lock(mutex);
          acknowledged.insert(n);
        } else {
          ++failed;
        }
      }
    });
  }
  auto wait_for = [&](size_t count) {
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (acknowledged.size() >= count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  wait_for(300);
  EXPECT_EQ(failed.load(), 0);
  EndProcess(pids[1], SIGKILL);
  size_t before = acknowledged.size();
  wait_for(before + 1000);
  stop = true;
  for (auto& t : clients) t.join();
  // Only what the killed one held when it died; the module sends those files again.
  EXPECT_LE(failed.load(), kClients);
  for (size_t i = 2; i < pids.size(); ++i) EndProcess(pids[i], SIGTERM);
  EndProcess(pids[0], SIGTERM);
  {
    // The killed collector back on its spool: what it had acknowledged goes to the store.
    CollectorProcess again(root_.Native("qfmt.dat"), db, {"--spool", folder + "/c0/spool"},
                           root_.Native("log"));
    EXPECT_EQ(again.Stop(), 0);
  }
  ASSERT_GE(acknowledged.size(), before + 1000);
  ExpectExactlyOnce(
      StoredN(testing::ValueOf(collector::SqliteStore(db, collector::Store::Mode::kExisting).Records())),
      acknowledged);
}

// A stand-in for a collector behind haproxy, on a loopback port of its own: GET /readyz is
// answered 200 (so that haproxy's health check keeps it in), and a POST as `mode` says: 503
// with Retry-After (the collector's own trouble, nothing kept), or the connection closed once
// the whole request is read (an answer lost after the request arrived). It counts the POSTs
// that reached it.
class StandIn {
 public:
  enum class Mode { kUnavailable, kAnswerLost };
  explicit StandIn(Mode mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(listener_, 64), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~StandIn() {
    stop_ = true;
    accepting_.join();
    for (auto& t : connections_) t.join();
    close(listener_);
  }
  int port() const { return port_; }
  int posts() const { return posts_; }

 private:
  static bool Readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }
  void Accept() {
    while (!stop_) {
      if (!Readable(listener_)) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Requests one after another on a kept-alive connection, until it closes.
  void Serve(int fd) {
    std::string in;
    while (!stop_) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = head.find("content-length:");
        size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        if (in.size() >= end + 4 + length) {
          in.erase(0, end + 4 + length);
          if (head.rfind("post ", 0) != 0) {
            Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nready\n");
            break;
          }
          ++posts_;
          if (mode_ == Mode::kAnswerLost) break;
          Send(fd,
               "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
          continue;
        }
      }
      if (!Readable(fd)) continue;
      char buffer[65536];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
  }
  static void Send(int fd, const std::string& text) {
    EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  const Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> posts_{0};
  std::thread accepting_;
  std::vector<std::thread> connections_;  // only the accepting thread adds
};

// Debian's haproxy with the repository's configuration (deploy/haproxy.cfg.in) in front of
// the servers given as its server lines, logging each request to "haproxy.log" beside its
// configuration (which server took it, how often it was sent again); stopped (SIGTERM) when it
// goes out of scope.
class Haproxy {
 public:
  Haproxy(const std::string& folder, const std::vector<std::string>& servers) {
    std::ifstream in(std::string(QTELREC_SOURCE_DIR) + "/deploy/haproxy.cfg.in");
    std::ostringstream config;
    port_ = FreePort();
    for (std::string line; std::getline(in, line);) {
      if (line == "  bind @BIND@") {
        config << "  bind 127.0.0.1:" << port_ << "\n";
      } else if (line == "@SERVERS@") {
        for (const auto& s : servers) config << "  " << s << "\n";
      } else {
        config << line << "\n";
        if (line == "global") config << "  log stderr format raw local0\n";
        if (line == "defaults") config << "  log global\n  option httplog\n";
      }
    }
    std::string path = folder + "/haproxy.cfg";
    std::ofstream(path) << config.str();
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      int log = open((folder + "/haproxy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 2);
      execl("/usr/sbin/haproxy", "haproxy", "-db", "-f", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Haproxy() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// haproxy sends a request on to another collector only where the first certainly kept
// nothing: a collector that answers 503, or one whose port refuses the connection, costs the
// client nothing (every request is stored, once, by the other); a request whose answer was
// lost after it arrived is not sent again (its collector may have kept it: the module sends
// it again itself), so it reached that collector once and no other.
TEST_F(CollectorPipelineTest, HaproxySendsElsewhereOnlyWhatNoCollectorKept) {
  if (access("/usr/sbin/haproxy", X_OK) != 0) GTEST_SKIP() << "no haproxy";
  enum class Fault { kUnavailable, kConnectionRefused, kAnswerLost };
  const struct {
    const char* name;
    Fault fault;
  } kCases[] = {{"503", Fault::kUnavailable},
                {"connection refused", Fault::kConnectionRefused},
                {"answer lost", Fault::kAnswerLost}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string folder = root_.Native(std::string("lb ") + c.name);
    std::filesystem::create_directories(folder);
    std::string db = folder + "/records.db";
    CollectorProcess collector(root_.Native("qfmt.dat"), db,
                               {"--spool", folder + "/spool", "--max-per-client", "0"},
                               root_.Native("log"));
    // The faulty one's health check goes to a stand-in that answers 200, so that haproxy keeps
    // sending to it for the whole test, as it does until its checks have failed.
    StandIn standin(c.fault == Fault::kAnswerLost ? StandIn::Mode::kAnswerLost
                                                  : StandIn::Mode::kUnavailable);
    int refusing_port = 0;
    int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
    {
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), size), 0);
      getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &size);
      refusing_port = ntohs(address.sin_port);
    }
    std::string faulty = c.fault == Fault::kConnectionRefused
                             ? "server faulty 127.0.0.1:" + std::to_string(refusing_port) +
                                   " check port " + std::to_string(standin.port())
                             : "server faulty 127.0.0.1:" + std::to_string(standin.port());
    Haproxy haproxy(folder, {faulty, "server good 127.0.0.1:" + std::to_string(collector.port())});
    httplib::Client client("127.0.0.1", haproxy.port());
    client.set_read_timeout(std::chrono::seconds(30));
    bool up = false;
    for (auto until = Clock::now() + std::chrono::seconds(20); !up && Clock::now() < until;) {
      auto ready = client.Get("/readyz");
      up = ready && ready->status == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "haproxy did not start";

    std::set<int> acknowledged;
    int failed = 0;
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) {
      if (Post(&client, ++n) == Answer::kAccepted) {
        acknowledged.insert(n);
      } else {
        ++failed;
      }
    }
    if (c.fault == Fault::kAnswerLost) {
      // Each request whose answer was lost failed, and went nowhere else.
      EXPECT_GT(standin.posts(), 0);
      EXPECT_EQ(failed, standin.posts());
    } else {
      EXPECT_EQ(failed, 0);
      if (c.fault == Fault::kUnavailable) {
        EXPECT_GT(standin.posts(), 0);
      }
    }
    EXPECT_EQ(acknowledged.size() + static_cast<size_t>(failed), static_cast<size_t>(kRequests));
    close(refusing);
    EXPECT_EQ(collector.Stop(), 0);
    auto stored = StoredN(testing::ValueOf(collector::SqliteStore(db, collector::Store::Mode::kExisting).Records()));
    ExpectExactlyOnce(stored, acknowledged);
    EXPECT_EQ(stored.size(), acknowledged.size());
  }
}
}  // namespace
}  // namespace qtelrec
