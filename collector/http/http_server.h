// The collector's HTTP/1.1 server: one thread per connection, at most `max_connections` at
// once (a connection past that is answered "503 Service Unavailable" at once and closed), a
// total deadline for reading each request (a client that trickles its request is cut off when
// it passes, however often it sends a byte), one request per connection ("Connection: close").
// Bodies need a Content-Length; "Expect: 100-continue" is answered. The listening socket is not
// shared with other servers (no SO_REUSEPORT): a port in use is refused. Stop ends the accept
// loop and waits for the connections in flight. Thread-safe.
#ifndef QTELREC_COLLECTOR_HTTP_HTTP_SERVER_H_
#define QTELREC_COLLECTOR_HTTP_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qtelrec::collector {

struct HttpRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent
  // A parameter of the query ("name=value&..."), percent-decoded; empty when missing.
  std::string Param(const std::string& name) const;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  // For fault injection: the response is cut after this many bytes of its body (headers
  // announce the whole), then the connection closes.
  size_t cut_after = SIZE_MAX;
  // What the request log's line tells beside method, path, status and time.
  std::string log_detail;
};

class HttpServer {
 public:
  struct Limits {
    size_t max_connections = 256;
    std::chrono::milliseconds request_deadline{10000};
    size_t max_body = 1 << 20;
  };
  using Handler = std::function<void(const HttpRequest&, HttpResponse*)>;
  // Called after each request is answered: the request (body dropped), the response (body
  // dropped), the time taken.
  using Logger =
      std::function<void(const HttpRequest&, const HttpResponse&, std::chrono::microseconds)>;

  explicit HttpServer(Limits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Route(const std::string& method, const std::string& path, Handler handler);
  void SetLogger(Logger logger) { logger_ = std::move(logger); }

  // Binds the address (port 0: any free port). The port, or -1 with the reason in `error`.
  int Bind(const std::string& address, int port, std::string* error);
  // Accepts and serves until Stop; then waits for the connections in flight. False when not
  // bound.
  bool Listen();
  // Ends Listen (from any thread).
  void Stop();

  // Connections being served now; connections refused because the cap was reached; requests
  // cut off at their deadline.
  size_t in_flight() const { return active_.load(); }
  uint64_t refused_busy() const { return refused_busy_.load(); }
  uint64_t timed_out() const { return timed_out_.load(); }

 private:
  void Serve(int socket);

  Limits limits_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Logger logger_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> active_{0};
  std::atomic<uint64_t> refused_busy_{0};
  std::atomic<uint64_t> timed_out_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_HTTP_HTTP_SERVER_H_
