// The collector's HTTP as a hostile or careless client meets it, over raw sockets: framing by
// the parser's rules, connections kept alive, a bound per client address, a request log that
// no request can forge, and /metrics whose series no request can add.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "collector/http/http_server.h"
#include "support/collector_process.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::CollectorProcess;
using testing::TestRoot;

constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int s:string\r\n";

// A connection from a chosen loopback address that sends bytes and reads answers one at a time.
class Connection {
 public:
  explicit Connection(int port, const char* from = "127.0.0.1") {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    bind(socket_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    timeval wait = {60, 0};  // a loaded machine may be slow; a test that hangs is cut off here
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Connection() { close(socket_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One answer: its status line and headers, then as many body bytes as Content-Length says
  // (none after HEAD). The status, or 0 when the connection closed first.
  int Read(std::string* head = nullptr, std::string* body = nullptr, bool head_request = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    std::string h = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    size_t length = 0;
    size_t at = h.find("Content-Length: ");
    if (at != std::string::npos && !head_request) length = std::strtoul(h.c_str() + at + 16, nullptr, 10);
    while (buffer_.size() < length) {
      if (!Fill()) return 0;
    }
    if (body != nullptr) *body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    if (head != nullptr) *head = h;
    return h.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(h.c_str() + 9) : -1;
  }
  // Whether the server closed the connection with nothing more sent (not merely silent for
  // the minute a read waits).
  bool Closed() { return buffer_.empty() && !Fill() && ended_; }

 private:
  bool Fill() {
    char chunk[4096];
    ssize_t n = recv(socket_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool ended_ = false;
  int socket_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Resident memory of a process, in KiB.
long ResidentKiB(long pid) {
  std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

class CollectorHttpTest : public ::testing::Test {
 protected:
  CollectorHttpTest() { root_.Write("qfmt.dat", kFormats); }
  TestRoot root_;
};

// Each case: the bytes sent on a fresh connection, the status of the first answer, and whether
// the connection stays open for another request.
TEST_F(CollectorHttpTest, FramingCasesAnswerByTheParsersRules) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"));
  const std::string big_header(20000, 'a');
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool stays_open;
  } cases[] = {
      {"Content-Length and Transfer-Encoding",
       "POST /c/ HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400, false},
      {"two different Content-Length values",
       "POST /c/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
       false},
      {"negative length", "POST /c/ HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, false},
      {"length not a number", "POST /c/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400,
       false},
      {"a transfer coding other than chunked",
       "POST /c/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400, false},
      {"a chunked body (the module's reply: refused, malformed)",
       "POST /c/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, true},
      {"an oversized header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big_header +
                                  "\r\n\r\n",
       431, false},
      {"a body past the bound",
       "POST /c/ HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413, false},
      {"an unknown path", "GET /nosuch HTTP/1.1\r\nHost: x\r\n\r\n", 404, true},
      {"a route's other method", "GET /c/ HTTP/1.1\r\nHost: x\r\n\r\n", 405, true},
      {"Connection: close", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
       false},
      {"HTTP/1.0 without keep-alive", "GET /healthz HTTP/1.0\r\n\r\n", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(collector.port());
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request);
    std::string head;
    EXPECT_EQ(conn.Read(&head), c.status) << head;
    if (c.stays_open) {
      conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(conn.Read(), 200) << "the connection did not stay open";
    } else {
      EXPECT_TRUE(conn.Closed()) << "the connection stayed open";
    }
  }

  // HEAD: the headers GET would send, no body; the connection goes on.
  {
    Connection conn(collector.port());
    conn.Send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head, body;
    EXPECT_EQ(conn.Read(&head, &body, true), 200) << head;
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
    conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.Read(&head, &body), 200) << "HEAD left a body behind: " << head;
    EXPECT_EQ(body, "ok\n");
  }
  // Expect: 100-continue is answered before the body is sent.
  {
    Connection conn(collector.port());
    conn.Send("POST /c/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(conn.Read(), 100);
    conn.Send("abc");
    std::string body;
    EXPECT_EQ(conn.Read(nullptr, &body), 200);
    EXPECT_NE(body.find("result=0"), std::string::npos);
  }
  // Two requests pipelined in one send: two answers, in order.
  {
    Connection conn(collector.port());
    conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /nosuch HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.Read(), 200);
    EXPECT_EQ(conn.Read(), 404);
  }
}

// One client address holding 256 idle connections takes no slot of another's: past its own
// bound it is answered 503 at once, and the others are served meanwhile.
TEST_F(CollectorHttpTest, OneClientsIdleConnectionsNeverTakeTheOthersSlots) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"),
                             {"--max-connections", "200", "--max-per-client", "64",
                              "--deadline-ms", "60000"});
  std::vector<std::unique_ptr<Connection>> hog;
  int refused = 0;
  for (int i = 0; i < 256; ++i) {
    hog.push_back(std::make_unique<Connection>(collector.port(), "127.0.0.2"));
    ASSERT_TRUE(hog.back()->connected());
    hog.back()->Send("P");  // a request begun, never finished
  }
  // The 64 held ones say nothing; the rest are refused at once.
  for (size_t i = 64; i < hog.size(); ++i) {
    std::string head;
    refused += hog[i]->Read(&head) == 503 && head.find("Retry-After: ") != std::string::npos;
  }
  EXPECT_EQ(refused, 256 - 64);
  for (int i = 0; i < 50; ++i) {
    Connection other(collector.port(), "127.0.0.3");
    other.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(other.Read(), 200) << "request " << i << " of another client";
  }
}

// A kept-alive connection's later requests have the deadline of a first one, from their own
// first byte; a connection idle past the idle bound is closed without an answer.
TEST_F(CollectorHttpTest, KeptAliveConnectionsKeepTheDeadlineAndTheIdleBound) {
  {
    CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"),
                               {"--deadline-ms", "5000", "--idle-timeout-ms", "120000"});
    Connection conn(collector.port());
    conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(conn.Read(), 200);
    conn.Send("GET /healthz HTTP/1.1\r\nHo");  // the second request, never finished
    std::string head;
    EXPECT_EQ(conn.Read(&head), 408) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_TRUE(conn.Closed());
  }
  {
    CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"),
                               {"--idle-timeout-ms", "1000"});
    Connection conn(collector.port());
    conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(conn.Read(), 200);
    EXPECT_TRUE(conn.Closed()) << "an idle connection stayed open, or was answered";
  }
}

// SIGTERM: a request in flight on a kept-alive connection is answered (and its connection
// closed after it); a kept-alive connection between requests and a new one that has sent
// nothing are closed at once, not at their bounds; the collector exits 0.
TEST_F(CollectorHttpTest, SigtermAnswersRequestsInFlightAndClosesTheWaitingConnections) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"),
                             {"--fault", "delay=3000", "--deadline-ms", "120000",
                              "--idle-timeout-ms", "120000"});
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  Connection busy(collector.port()), idle(collector.port()), silent(collector.port());
  busy.Send(health);
  ASSERT_EQ(busy.Read(), 200);
  idle.Send(health);
  ASSERT_EQ(idle.Read(), 200);
  // A collection request, held by the fault for three seconds.
  const std::string body(12, 'x');
  busy.Send("POST /c/ HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  // Terminated once that request is being handled (beside the scrape that asks) and the
  // silent connection has been taken.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool ready = false; !ready;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never got in flight";
    Connection scraper(collector.port());
    scraper.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string metrics;
    ASSERT_EQ(scraper.Read(nullptr, &metrics), 200);
    ready = metrics.find("\nqtelrec_in_flight 2\n") != std::string::npos &&
            metrics.find("\nqtelrec_connections_open 4\n") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  collector.Terminate();
  EXPECT_TRUE(idle.Closed()) << "a kept-alive connection between requests stayed open";
  EXPECT_TRUE(silent.Closed()) << "a connection that had sent nothing stayed open";
  std::string head, reply;
  EXPECT_EQ(busy.Read(&head, &reply), 200) << "the request in flight got no answer";
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_NE(reply.find("result=0"), std::string::npos) << reply;  // a body that is no request
  EXPECT_TRUE(busy.Closed());
  EXPECT_EQ(collector.Stop(), 0);
}

// Out of descriptors, a connection is answered 503 at once (a descriptor kept in reserve takes
// it), not left in the backlog; the connections held are served, and so is the next one once
// descriptors are free again.
TEST_F(CollectorHttpTest, ConnectionsPastTheDescriptorsAreAnswered503) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer reads memory for its checks through a pipe of its own: with no
  // descriptor left, it takes sound objects for broken ones and stops the collector.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  rlimit normal;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &normal), 0);
  rlimit low = normal;
  low.rlim_cur = 32;  // the collector inherits it; this process takes its own back at once
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<CollectorProcess> collector;
  try {
    collector = std::make_unique<CollectorProcess>(
        root_.Native("qfmt.dat"), root_.Native("db"),
        std::vector<std::string>{"--deadline-ms", "120000", "--max-per-client", "0"});
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &normal);
    throw;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &normal), 0);
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < 64; ++i) {
    conns.push_back(std::make_unique<Connection>(collector->port()));
    ASSERT_TRUE(conns.back()->connected());
    conns.back()->Send("G");  // a request begun: held by the collector while it has room
  }
  // At most 32 descriptors: the last ones cannot all be held, and each is told so.
  for (size_t i = 32; i < conns.size(); ++i) {
    std::string head;
    ASSERT_EQ(conns[i]->Read(&head), 503) << "connection " << i << ": " << head;
    EXPECT_NE(head.find("Retry-After: "), std::string::npos) << head;
    conns[i].reset();
  }
  conns[0]->Send("ET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(conns[0]->Read(), 200) << "a connection held was not served";
  conns.clear();
  std::string metrics;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    Connection next(collector->port());
    next.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    status = next.Read(nullptr, &metrics);  // 503 until the closed ones are let go
  }
  ASSERT_EQ(status, 200);
  size_t at = metrics.find("\nqtelrec_connections_refused_no_room_total ");
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GE(std::atol(metrics.c_str() + at + 43), 32) << metrics;
  EXPECT_EQ(collector->Stop(), 0);
}

// No worker thread to be had is a 503 with Retry-After, a handler that throws a 500; neither
// ends the server. With every worker running and no other to be had, a request waits for one.
TEST(HttpServerTest, NoWorkerThreadIsA503AndAThrowingHandlerA500) {
  std::atomic<int> failing{1000};  // thread starts to fail from now on
  std::atomic<int> started{0};
  collector::HttpServer::Limits limits;
  limits.start_thread = [&failing, &started](std::function<void()> body) {
    if (failing > 0) {
      --failing;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    ++started;
    return std::thread(std::move(body));
  };
  collector::HttpServer server(limits);
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
  server.Route("POST", "/work", [](const collector::HttpRequest&, collector::HttpResponse* res) {
    res->body = "done\n";
  });
  server.Route("POST", "/hold", [&](const collector::HttpRequest&, collector::HttpResponse* res) {
    std::unique_lock<std::mutex> lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    res->body = "released\n";
  });
  server.Route("GET", "/throw", [](const collector::HttpRequest&, collector::HttpResponse*) {
    throw std::runtime_error("broken");
  });
  std::string error;
  int port = server.Bind("127.0.0.1", 0, &error);
  ASSERT_GT(port, 0) << error;
  std::thread serving([&server] { server.Listen(); });
  const std::string work = "POST /work HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string hold = "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

  Connection conn(port);
  conn.Send(work);
  std::string head, body;
  EXPECT_EQ(conn.Read(&head, &body), 503) << head;
  EXPECT_NE(head.find("Retry-After: "), std::string::npos) << head;
  failing = 0;
  conn.Send(work);
  EXPECT_EQ(conn.Read(&head, &body), 200) << head;
  EXPECT_EQ(body, "done\n");
  conn.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(conn.Read(&head, &body), 500) << head;
  conn.Send(work);
  EXPECT_EQ(conn.Read(&head, &body), 200) << "the server did not go on: " << head;

  // Every worker started so far held busy (how many there are depends on how the requests
  // above met them: a worker is started whenever none is idle). While threads may start, each
  // new holder is taken at once, by an idle worker or a new one.
  std::vector<std::unique_ptr<Connection>> holders;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return held == static_cast<int>(holders.size()); }));
      if (held >= started) break;
    }
    holders.push_back(std::make_unique<Connection>(port));
    holders.back()->Send(hold);
  }
  // No other worker to be had: the next request asks for one, is refused it, and waits.
  failing = 1000;
  conn.Send(work);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (failing == 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(failing, 1000) << "the request never asked for a thread";
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  for (auto& h : holders) EXPECT_EQ(h->Read(&head, &body), 200) << head;
  EXPECT_EQ(conn.Read(&head, &body), 200) << "a request did not wait for the running worker: " << head;
  collector::HttpServer::Figures figures = server.figures();
  EXPECT_EQ(figures.no_worker, 1u);
  EXPECT_EQ(figures.handler_errors, 1u);
  server.Stop();
  serving.join();
}

// Connections are spread over the threads that read and write, one after another as they are
// accepted, and each stays on its thread for all its requests.
TEST(HttpServerTest, ConnectionsTakeTheThreadsInTurnAndKeepTheirs) {
  collector::HttpServer::Limits limits;
  limits.io_threads = 4;
  collector::HttpServer server(limits);
  server.Route(
      "GET", "/who",
      [](const collector::HttpRequest&, collector::HttpResponse* res) {
        std::ostringstream id;
        id << std::this_thread::get_id();
        res->body = id.str();
      },
      collector::HttpServer::Blocking::kNever);
  std::string error;
  int port = server.Bind("127.0.0.1", 0, &error);
  ASSERT_GT(port, 0) << error;
  std::thread serving([&server] { server.Listen(); });
  const std::string ask = "GET /who HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<std::string> first;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<Connection>(port));
    conns.back()->Send(ask);
    std::string body;
    ASSERT_EQ(conns.back()->Read(nullptr, &body), 200);
    first.push_back(body);
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i]->Send(ask);
    std::string body;
    ASSERT_EQ(conns[i]->Read(nullptr, &body), 200);
    EXPECT_EQ(body, first[i]) << "connection " << i << " moved to another thread";
    if (i >= 4) {
      EXPECT_EQ(first[i], first[i - 4]) << "connection " << i;
    }
  }
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 4u);
  server.Stop();
  serving.join();
}

// An asynchronous route answers from another thread, later, once (a second answer is dropped);
// one whose handler throws, or lets go of its answer without giving it, is answered 500; the
// request is counted in flight until its answer is written, and the server goes on.
TEST(HttpServerTest, AnAsynchronousRouteAnswersOnceFromAnyThread) {
  collector::HttpServer server(collector::HttpServer::Limits{});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<collector::HttpServer::Respond> waiting;
  server.RouteAsync("POST", "/later", [&](collector::HttpRequest& req,
                                          collector::HttpServer::Respond respond) {
    std::lock_guard<std::mutex> lock(mutex);
    (void)req;
    waiting.push_back(std::move(respond));
    changed.notify_all();
  });
  server.RouteAsync("POST", "/throw", [](collector::HttpRequest&, collector::HttpServer::Respond) {
    throw std::runtime_error("broken");
  });
  server.RouteAsync("POST", "/none", [](collector::HttpRequest&, collector::HttpServer::Respond) {});
  std::string error;
  int port = server.Bind("127.0.0.1", 0, &error);
  ASSERT_GT(port, 0) << error;
  std::thread serving([&server] { server.Listen(); });
  auto post = [](const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab";
  };

  Connection conn(port);
  conn.Send(post("/later"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting.size() == 1; }));
  }
  EXPECT_EQ(server.figures().requests_in_flight, 1u);
  std::thread answering([&] {
    collector::HttpResponse first;
    first.body = "first\n";
    collector::HttpResponse second;
    second.body = "second\n";
    waiting[0](first);
    waiting[0](second);
  });
  answering.join();
  std::string head, body;
  EXPECT_EQ(conn.Read(&head, &body), 200) << head;
  EXPECT_EQ(body, "first\n");
  conn.Send(post("/throw"));
  EXPECT_EQ(conn.Read(&head, &body), 500) << head;
  conn.Send(post("/none"));
  EXPECT_EQ(conn.Read(&head, &body), 500) << head;
  conn.Send(post("/later"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting.size() == 2; }));
    waiting.clear();  // every copy of the answer let go without it
  }
  EXPECT_EQ(conn.Read(&head, &body), 500) << "the server did not go on: " << head;
  collector::HttpServer::Figures figures = server.figures();
  EXPECT_EQ(figures.handler_errors, 3u);
  EXPECT_EQ(figures.requests_in_flight, 0u);
  server.Stop();
  serving.join();
}

// A request line carrying CR, LF and escape bytes leaves one line in the log, escaped.
TEST_F(CollectorHttpTest, TheRequestLogHoldsOneEscapedLinePerRequest) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"), {},
                             root_.Native("log"));
  for (const std::string& target : {std::string("/x\x1b[2J\x1b]0;owned\x07"),
                                    std::string("/x\xff\xfe"), std::string("/x%0d%0aforged")}) {
    Connection conn(collector.port());
    conn.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_GT(conn.Read(), 0);
  }
  {
    Connection conn(collector.port());
    conn.Send("GET /a\rGET /forged 200\n HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.Read(), 400);
  }
  EXPECT_EQ(collector.Stop(), 0);
  std::string log = ReadAll(root_.Native("log"));
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  // "loaded ...", four requests, "stopped".
  EXPECT_EQ(lines, 6u) << log;
  for (char c : log) {
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (u >= 0x20 && u < 0x7F)) << "byte " << int(u) << " in\n" << log;
  }
  EXPECT_EQ(log.find("\nGET /forged"), std::string::npos) << log;
  EXPECT_NE(log.find("\\xff\\xfe"), std::string::npos) << log;
}

// 3,000 requests to random paths add no series to /metrics and leave memory where it was.
TEST_F(CollectorHttpTest, RandomPathsAddNoSeriesAndNoMemory) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"));
  auto scrape = [&] {
    Connection conn(collector.port());
    conn.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string body;
    EXPECT_EQ(conn.Read(nullptr, &body), 200);
    return body;
  };
  auto series = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\nqtelrec_requests_total{", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  std::mt19937 random(7);
  auto wander = [&](int count) {
    Connection conn(collector.port());  // one kept-alive connection
    for (int i = 0; i < count; ++i) {
      std::string path = "/" + std::to_string(random()) + "\"\\" + std::to_string(random());
      conn.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(conn.Read(), 404);
    }
  };
  wander(100);  // every series a wanderer can reach now exists, and the scrape's own
  scrape();
  std::string before = scrape();
  long memory_before = ResidentKiB(collector.pid());
  wander(3000);
  std::string after = scrape();
  EXPECT_EQ(series(after), series(before)) << after;
  EXPECT_NE(after.find("qtelrec_requests_total{path=\"other\",status=\"404\",reason=\"\"} 3100\n"),
            std::string::npos)
      << after;
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps freed memory aside for a while
  EXPECT_LT(ResidentKiB(collector.pid()) - memory_before, 16 * 1024) << "KiB grown";
#else
  (void)memory_before;
#endif
}

}  // namespace
}  // namespace qtelrec
