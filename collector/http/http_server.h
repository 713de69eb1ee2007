// The collector's HTTP/1.1 server: a thin adapter over Boost.Beast (framing by its parser,
// RFC 9112) on Boost.Asio. Connections stay open between requests (keep-alive) until they have
// been idle for `idle_timeout`; each request must arrive whole within `request_deadline` of its
// first byte (of the connection, for the first one), else it is answered 408, however often
// the client sends a byte. At most `max_connections` connections are open at once and at most
// `max_per_client` from one client address: a connection past either cap is answered
// "503 Service Unavailable" with Retry-After at once and closed, so one client's idle or slow
// connections never take the others' slots. Handlers run on a pool of worker threads of their
// own (a handler may block on a commit), never on the threads that read and write (but for
// those that never block, and the answers to requests for no route); a handler
// that throws is answered 500, and a request for which no worker can be started 503, as is a
// connection that cannot be taken for want of a descriptor (one is kept in reserve to answer
// it) or of memory. GET
// routes answer HEAD too. The listening socket is not shared with other servers (no
// SO_REUSEPORT): a port in use is refused. Stop closes the listener and the connections that
// wait for a request (kept alive, or new and silent), lets the requests begun finish and be
// answered ("Connection: close"), then Listen returns. Thread-safe.
#ifndef QTELREC_COLLECTOR_HTTP_HTTP_SERVER_H_
#define QTELREC_COLLECTOR_HTTP_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "collector/http/worker_pool.h"
#include "collector/observe/refusal.h"

namespace qtelrec::collector {

struct HttpRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent
  // A parameter of the query ("name=value&..."), percent-decoded; empty when missing.
  std::string Param(const std::string& name) const;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string peer;  // the client's address
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  // Seconds for a Retry-After header (503); none when 0.
  int retry_after = 0;
  // For fault injection: the response is cut after this many bytes of its body (headers
  // announce the whole), then the connection closes; and it is held this long before it is
  // written.
  size_t cut_after = SIZE_MAX;
  std::chrono::milliseconds delay{0};
  // Why the request was refused (the log's and /metrics' reason); kNone when it was not.
  Refusal reason = Refusal::kNone;
  // What the request log's line tells beside method, path, status and time.
  std::string log_detail;
};

class HttpServer {
 public:
  struct Limits {
    size_t max_connections = 1024;
    size_t max_per_client = 128;  // 0: no bound per client address
    std::chrono::milliseconds request_deadline{10000};
    std::chrono::milliseconds idle_timeout{15000};
    size_t max_body = 1 << 20;
    size_t max_header = 16 << 10;  // the request line and headers together
    size_t max_workers = 256;      // handlers running at once
    size_t io_threads = 2;
    // Starts a worker's thread; std::thread's own when empty (tests fail chosen starts).
    WorkerPool::Starter start_thread;
  };
  using Handler = std::function<void(const HttpRequest&, HttpResponse*)>;
  // Gives the answer to a request, from any thread, once (a later call does nothing). When
  // every copy is gone without a call, the request is answered 500.
  using Respond = std::function<void(HttpResponse)>;
  // A handler that answers through `respond`, at once or later (once what it waits for is
  // done). It runs on the thread that read the request and must never block; it may take the
  // request's body. A throw before it answered is answered 500.
  using AsyncHandler = std::function<void(HttpRequest& request, Respond respond)>;
  // Called once per request, after its handler and before its answer is written: the request
  // (body dropped; method and path empty when the request could not be parsed), the response
  // (body dropped), the time taken so far. Requests that never began (a connection closed
  // before its first byte) are not told.
  using Logger =
      std::function<void(const HttpRequest&, const HttpResponse&, std::chrono::microseconds)>;

  explicit HttpServer(Limits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Whether a handler may block (a commit, a store's query, a file read): it then runs on a
  // worker. One that never does (it answers from memory) runs on the thread that read the
  // request, as does the answer to a request that matches no route.
  enum class Blocking { kMay, kNever };
  // REQUIRES: before Listen.
  void Route(const std::string& method, const std::string& path, Handler handler,
             Blocking blocking = Blocking::kMay);
  // REQUIRES: before Listen.
  void RouteAsync(const std::string& method, const std::string& path, AsyncHandler handler);
  void SetLogger(Logger logger);

  // Binds the address (port 0: any free port). The port, or -1 with the reason in `error`.
  int Bind(const std::string& address, int port, std::string* error);
  // Accepts and serves until Stop, then waits for the requests in flight. False when not bound.
  bool Listen();
  // Ends Listen (from any thread, also before Listen has begun).
  void Stop();

  struct Figures {
    uint64_t connections_open = 0;
    uint64_t requests_in_flight = 0;  // being handled now
    uint64_t refused_busy = 0;        // connections answered 503 past max_connections
    uint64_t refused_per_client = 0;  // connections answered 503 past max_per_client
    uint64_t refused_no_room = 0;     // answered 503: no descriptor or memory to take them
    uint64_t timed_out = 0;           // requests answered 408 at their deadline
    uint64_t no_worker = 0;           // requests answered 503: no worker thread could start
    uint64_t handler_errors = 0;      // requests answered 500: the handler threw or gave none
  };
  Figures figures() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_HTTP_HTTP_SERVER_H_
