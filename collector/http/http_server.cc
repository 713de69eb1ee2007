#include "collector/http/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/http/worker_pool.h"

namespace qtelrec::collector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Seconds a client is told to wait after a 503 of ours.
constexpr int kRetryAfterSeconds = 1;
// How long a connection closed after an error keeps reading (and dropping) what the client
// still sends, so that the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::milliseconds(1000);

// The answer written when a connection is refused before any request is read.
std::string Canned(int status, const char* reason, const char* text) {
  std::string body = std::string(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain\r\nRetry-After: " + std::to_string(kRetryAfterSeconds) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The status and the reason for a request the parser refused, with the parser's words.
int StatusOf(const error_code& ec, Refusal* reason, std::string* detail) {
  if (ec == http::error::header_limit) {
    *reason = Refusal::kHeaderTooLarge;
    return 431;
  }
  if (ec == http::error::body_limit) {
    *reason = Refusal::kBodyTooLarge;
    return 413;
  }
  *reason = Refusal::kBadRequest;
  *detail = ec.message();
  return 400;
}

bool Hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string HttpRequest::Param(const std::string& name) const {
  size_t at = 0;
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    std::string piece = query.substr(at, amp == std::string::npos ? amp : amp - at);
    size_t eq = piece.find('=');
    if (piece.substr(0, eq) == name) {
      std::string raw = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
      std::string out;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out.push_back(' ');
        } else if (raw[i] == '%' && i + 2 < raw.size() && Hex(raw[i + 1]) && Hex(raw[i + 2])) {
          out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(raw[i]);
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return std::string();
}

class Connection;

class HttpServer::Impl {
 public:
  explicit Impl(Limits limits)
      : limits_(limits),
        ios_(Contexts(limits.io_threads)),
        acceptor_(*ios_[0]),
        workers_(limits.max_workers, limits.start_thread) {
    spare_ = OpenSpare();
  }
  ~Impl() {
    if (spare_ >= 0) ::close(spare_);
  }

  // A descriptor held in reserve: when the process runs out of descriptors, it is given up for
  // a moment to take the waiting connection, answer it 503 and close it, so that clients are
  // told at once instead of waiting in the backlog.
  static int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  static std::vector<std::unique_ptr<asio::io_context>> Contexts(size_t n) {
    // Each holds descriptors of its own (epoll, an eventfd, a timerfd), opened with its first
    // timer or socket: opened here, so that with too few descriptors left there are fewer
    // contexts, never a failure later when a connection comes (the first one's is the server's).
    // The contexts take at most one in 64 of the descriptors the process may open.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      n = std::min<size_t>(n, static_cast<size_t>(files.rlim_cur / 64));
    }
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
      try {
        auto io = std::make_unique<asio::io_context>(1);  // run by one thread
        asio::steady_timer opens(*io);
        ios.push_back(std::move(io));
      } catch (const std::exception&) {
        if (i == 0) throw;
        break;
      }
    }
    return ios;
  }
  // Takes one waiting connection with the spare descriptor and refuses it. False when there is
  // no spare or no connection waits.
  bool RefuseWithSpare();

  void Accept();
  void Track(const std::shared_ptr<Connection>& c);
  void Forget(Connection* c, const std::string& peer);
  // Gives a request's answer, with the request (for the log), to its connection; called once,
  // on any thread.
  using Deliver = std::function<void(HttpResponse, std::shared_ptr<HttpRequest>)>;
  // Runs the request's handler (on a worker, on this thread when it never blocks, or
  // asynchronously) and hands the answer to `deliver`.
  void Dispatch(std::shared_ptr<HttpRequest> request, Deliver deliver);
  struct Route {
    Handler handler;
    AsyncHandler async;  // set instead of `handler` for an asynchronous route
    Blocking blocking;
  };
  // The route of a request (a GET route answers HEAD too), or null.
  const Route* Find(const HttpRequest& request) const;
  HttpResponse Handle(const Route* route, const HttpRequest& request);
  // Runs an asynchronous route's handler.
  void HandleAsync(const Route* route, std::shared_ptr<HttpRequest> request, Deliver deliver);
  void Log(const HttpRequest& req, const HttpResponse& res, Clock::time_point start) {
    if (logger_) {
      logger_(req, res,
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    }
  }
  void MaybeFinish();

  Limits limits_;
  // An io_context per thread that reads and writes, each run by its thread alone: a connection
  // lives on one of them, taken in turn as it is accepted, so the threads never contend for one
  // context's locks. The acceptor and the server's own work are on the first.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  size_t serving_ = 1;  // the contexts that have a thread (the first ones)
  size_t next_ = 0;     // the context of the next connection; on the accepting thread only
  tcp::acceptor acceptor_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  Logger logger_;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  int spare_ = -1;  // used on the accepting strand only

  std::mutex mutex_;  // guards what follows
  std::set<Connection*> connections_;
  std::unordered_map<std::string, size_t> per_client_;
  std::vector<std::weak_ptr<Connection>> weak_;  // for Stop, by position in connections_

  std::atomic<uint64_t> open_{0}, in_flight_{0}, refused_busy_{0}, refused_per_client_{0},
      refused_no_room_{0}, timed_out_{0}, no_worker_{0}, handler_errors_{0};
  WorkerPool workers_;
};

// One client connection: its requests are read, handled and answered one after another, on the
// connection's strand. The timer bounds the phase the connection is in.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kClosing };

  Connection(HttpServer::Impl* server, tcp::socket socket, std::string peer)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        delay_(socket_.get_executor()),
        peer_(std::move(peer)) {}

  // Called on the accepting thread: the connection begins on its own strand.
  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      // The first request's deadline runs from the connection.
      self->started_ = Clock::now();
      self->Arm(self->server_->limits_.request_deadline);
      self->ReadHeader();
    });
  }

  // From Stop: a connection that waits for a request closes now (kept alive between requests,
  // or new and silent: nothing was asked, so nothing is owed); one whose request has begun
  // finishes it and is answered first.
  void StopIfIdle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::kIdle || (self->phase_ == Phase::kReading && !self->begun())) {
        self->Close();
      }
    });
  }

  const std::string& peer() const { return peer_; }

 private:
  void Arm(std::chrono::milliseconds after) {
    expired_ = false;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), generation = ++generation_](error_code ec) {
      if (ec || generation != self->generation_) return;
      self->expired_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }
  void Disarm() {
    ++generation_;
    timer_.cancel();
  }

  // Waits for the next request's first byte for at most the idle timeout, then reads it whole
  // within the request deadline.
  void NextRequest() {
    if (server_->stopping_) return Close();
    if (buffer_.size() > 0) {  // pipelined: already here
      started_ = Clock::now();
      Arm(server_->limits_.request_deadline);
      return ReadHeader();
    }
    phase_ = Phase::kIdle;
    Arm(server_->limits_.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->server_->stopping_) return self->Close();
      self->started_ = Clock::now();
      self->Arm(self->server_->limits_.request_deadline);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    phase_ = Phase::kReading;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->limits_.max_header));
    parser_->body_limit(server_->limits_.max_body);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadError(ec);
    const auto& req = parser_->get();
    // A Transfer-Encoding whose last coding is not chunked leaves the length unknown (the
    // parser already refuses one beside a Content-Length).
    if (req.count(http::field::transfer_encoding) != 0 && !parser_->chunked()) {
      return Refuse(400, Refusal::kBadRequest, "transfer coding other than chunked");
    }
    if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
      phase_ = Phase::kWriting;
      auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      return asio::async_write(socket_, asio::buffer(*interim),
                               [self = shared_from_this(), interim](error_code e, size_t) {
                                 if (e) return self->Close();
                                 self->phase_ = Phase::kReading;
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnReadError(error_code ec) {
    if (expired_) {
      if (phase_ == Phase::kIdle || !begun()) return Close();  // nothing asked: nothing owed
      ++server_->timed_out_;
      return Refuse(408, Refusal::kDeadline);
    }
    // The client went away, before or inside a request: nobody to answer.
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == http::error::partial_message ||
        ec == asio::error::operation_aborted) {
      return Close();
    }
    Refusal reason = Refusal::kBadRequest;
    std::string detail;
    int status = StatusOf(ec, &reason, &detail);
    Refuse(status, reason, detail);
  }

  // Whether any byte of a request has arrived.
  bool begun() const { return buffer_.size() > 0 || parser_->got_some(); }

  void OnRequest(error_code ec) {
    if (ec) return OnReadError(ec);
    Disarm();
    auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    std::string target(message.target());
    size_t q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = std::string(field.value());
    }
    request.body = std::move(message.body());
    request.peer = peer_;
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    phase_ = Phase::kHandling;
    handling_started_ = Clock::now();
    // The answer comes back to this connection's strand, from whichever thread gives it. The
    // connection goes along with it, moved, so that no other thread keeps it alive after.
    server_->Dispatch(std::make_shared<HttpRequest>(std::move(request)),
                      [self = shared_from_this()](HttpResponse response,
                                                  std::shared_ptr<HttpRequest> request) mutable {
                        std::shared_ptr<Connection> c = std::move(self);
                        if (!c) return;
                        auto executor = c->socket_.get_executor();
                        asio::post(executor, [c = std::move(c), response = std::move(response),
                                              request = std::move(request)]() mutable {
                          c->Answer(std::move(response), *request);
                        });
                      });
  }

  // Logs a handled request's answer and writes it (after its delay, when a fault asks for one).
  void Answer(HttpResponse response, const HttpRequest& request) {
    if (response.delay.count() > 0) {
      delay_.expires_after(response.delay);
      response.delay = std::chrono::milliseconds(0);
      auto held = std::make_shared<std::pair<HttpResponse, HttpRequest>>(std::move(response),
                                                                        request);
      held->second.body.clear();
      delay_.async_wait([self = shared_from_this(), held](error_code) {
        self->Answer(std::move(held->first), held->second);
      });
      return;
    }
    // Told before the answer leaves, so that whoever reads the log or /metrics after the answer
    // finds the request there, and no longer counted in flight.
    --server_->in_flight_;
    std::string body = std::move(response.body);
    server_->Log(request, response, handling_started_);
    response.body = std::move(body);
    Write(std::move(response));
  }

  // Answers a request that could not be read, then closes.
  void Refuse(int status, Refusal reason, const std::string& detail = std::string()) {
    HttpResponse response;
    response.status = status;
    response.content_type = "text/plain";
    response.body = RefusalLogText(reason, detail) + "\n";
    response.reason = reason;
    response.log_detail = "refused=\"" + RefusalLogText(reason, detail) + "\"";
    HttpRequest request;
    if (parser_ && parser_->is_header_done()) {
      const auto& m = parser_->get();
      request.method = std::string(m.method_string());
      std::string target(m.target());
      request.path = target.substr(0, target.find('?'));
    }
    request.peer = peer_;
    server_->Log(request, response, started_);
    keep_alive_ = false;
    head_ = false;
    Write(std::move(response));
  }

  void Write(HttpResponse r) {
    if (phase_ == Phase::kClosing) return;
    phase_ = Phase::kWriting;
    bool cut = r.cut_after != SIZE_MAX;
    bool keep = keep_alive_ && !cut && !server_->stopping_;
    response_.emplace();
    auto& res = *response_;
    res.version(11);
    res.result(static_cast<unsigned>(r.status));
    res.set(http::field::content_type, r.content_type);
    if (r.retry_after > 0) res.set(http::field::retry_after, std::to_string(r.retry_after));
    res.keep_alive(keep);
    keep_alive_ = keep;
    res.body() = std::move(r.body);
    res.prepare_payload();
    if (cut) {
      tail_ = res.body().substr(0, std::min(r.cut_after, res.body().size()));
      res.body().clear();
    } else if (head_) {
      res.body().clear();  // Content-Length stays the body's
    }
    bool header_only = cut || head_;
    serializer_.emplace(res);
    // A client that does not read its answer is cut off like one that does not send.
    Arm(server_->limits_.request_deadline);
    auto self = shared_from_this();
    if (header_only) {
      http::async_write_header(socket_, *serializer_, [self](error_code ec, size_t) {
        if (ec || self->tail_.empty()) return self->AfterWrite(ec);
        asio::async_write(self->socket_, asio::buffer(self->tail_),
                          [self](error_code e, size_t) { self->AfterWrite(e); });
      });
    } else {
      http::async_write(socket_, *serializer_,
                        [self](error_code ec, size_t) { self->AfterWrite(ec); });
    }
  }

  void AfterWrite(error_code ec) {
    Disarm();
    serializer_.reset();
    response_.reset();
    tail_.clear();
    if (ec) return Close();
    if (!keep_alive_) return Linger();
    NextRequest();
  }

  // Closes the sending side, then drops what the client still sends for a moment, so that the
  // answer reaches it before the socket is closed.
  void Linger() {
    phase_ = Phase::kClosing;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
    Drain();
  }
  void Drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec,
                                                                                size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosing;
    Disarm();
    error_code ignored;
    socket_.close(ignored);
    server_->Forget(this, peer_);
  }

  HttpServer::Impl* server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer delay_;  // a fault's delay before an answer
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string tail_;
  std::array<char, 4096> scratch_;
  Phase phase_ = Phase::kReading;
  Clock::time_point started_;
  Clock::time_point handling_started_;
  uint64_t generation_ = 0;
  bool expired_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  bool closed_ = false;
};

// Answered at once and closed: a short write into a fresh socket's buffer.
void RefuseNow(int fd, const char* why) {
  std::string answer = Canned(503, "Service Unavailable", why);
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

bool HttpServer::Impl::RefuseWithSpare() {
  // Lost when another thread took the descriptor freed for a moment: taken again when it can be.
  if (spare_ < 0) spare_ = OpenSpare();
  if (spare_ < 0) return false;
  ::close(spare_);
  int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    ++refused_no_room_;
    RefuseNow(fd, "busy");
    ::close(fd);
  }
  spare_ = OpenSpare();
  return fd >= 0;
}

void HttpServer::Impl::Accept() {
  asio::io_context& io = *ios_[next_++ % serving_];
  acceptor_.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
      // Out of descriptors: the waiting connection is refused with the spare one, and the next
      // is taken. Without a spare (or out of memory), it waits in the backlog; try again
      // shortly rather than spin or stop serving.
      bool no_descriptor = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      if (no_descriptor && RefuseWithSpare()) return Accept();
      auto wait = std::make_shared<asio::steady_timer>(*ios_[0], std::chrono::milliseconds(50));
      wait->async_wait([this, wait](error_code) {
        if (!stopping_) Accept();
      });
      return;
    }
    error_code peer_error;
    std::string peer = socket.remote_endpoint(peer_error).address().to_string();
    const char* refusal = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connections_.size() >= limits_.max_connections) {
        refusal = "busy";
        ++refused_busy_;
      } else if (limits_.max_per_client > 0 && per_client_[peer] >= limits_.max_per_client) {
        refusal = "too many connections from this address";
        ++refused_per_client_;
      }
    }
    if (refusal == nullptr) {
      try {
        auto c = std::make_shared<Connection>(this, std::move(socket), peer);
        Track(c);
        c->Start();
      } catch (const std::exception&) {  // no memory for the connection: refused, not fatal
        refusal = "busy";
        ++refused_no_room_;
      }
    }
    if (refusal != nullptr && socket.is_open()) {
      RefuseNow(socket.native_handle(), refusal);
      error_code ignored;
      socket.close(ignored);
    }
    Accept();
  });
}

void HttpServer::Impl::Track(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.insert(c.get());
  ++per_client_[c->peer()];
  weak_.push_back(c);
  if (weak_.size() > 2 * connections_.size() + 64) {  // drop the ended ones now and then
    std::vector<std::weak_ptr<Connection>> alive;
    for (auto& w : weak_) {
      if (!w.expired()) alive.push_back(w);
    }
    weak_.swap(alive);
  }
  open_ = connections_.size();
}

void HttpServer::Impl::Forget(Connection* c, const std::string& peer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(c);
    auto it = per_client_.find(peer);
    if (it != per_client_.end() && --it->second == 0) per_client_.erase(it);
    open_ = connections_.size();
  }
  MaybeFinish();
}

void HttpServer::Impl::MaybeFinish() {
  if (!stopping_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (connections_.empty()) {
    for (auto& io : ios_) io->stop();
  }
}

const HttpServer::Impl::Route* HttpServer::Impl::Find(const HttpRequest& request) const {
  auto route = routes_.find({request.method, request.path});
  if (route == routes_.end() && request.method == "HEAD") route = routes_.find({"GET", request.path});
  return route == routes_.end() ? nullptr : &route->second;
}

HttpResponse HttpServer::Impl::Handle(const Route* route, const HttpRequest& request) {
  HttpResponse response;
  if (route == nullptr) {
    bool other_method = false;
    for (const auto& [key, r] : routes_) other_method = other_method || key.second == request.path;
    response.status = other_method ? 405 : 404;
    response.content_type = "text/plain";
    response.body = other_method ? "method not allowed\n" : "not found\n";
    return response;
  }
  try {
    route->handler(request, &response);
  } catch (const std::exception& e) {
    ++handler_errors_;
    response = HttpResponse();
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "internal error\n";
    response.log_detail = std::string("error=\"") + e.what() + "\"";
  } catch (...) {
    ++handler_errors_;
    response = HttpResponse();
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "internal error\n";
  }
  return response;
}

namespace {

HttpResponse InternalError(const std::string& why) {
  HttpResponse response;
  response.status = 500;
  response.content_type = "text/plain";
  response.body = "internal error\n";
  if (!why.empty()) response.log_detail = "error=\"" + why + "\"";
  return response;
}

}  // namespace

// The answer an asynchronous handler owes: given once, through any copy of its Respond; 500
// when the last copy goes without it.
class PendingAnswer {
 public:
  PendingAnswer(HttpServer::Impl* server, std::shared_ptr<HttpRequest> request,
                HttpServer::Impl::Deliver deliver)
      : server_(server), request_(std::move(request)), deliver_(std::move(deliver)) {}
  ~PendingAnswer() {
    if (!given_.exchange(true)) {
      ++server_->handler_errors_;
      Finish(InternalError("the handler gave no answer"));
    }
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  // False when an answer was given already.
  bool Give(HttpResponse response) {
    if (given_.exchange(true)) return false;
    Finish(std::move(response));
    return true;
  }

 private:
  void Finish(HttpResponse response) {
    HttpServer::Impl::Deliver deliver = std::move(deliver_);
    deliver(std::move(response), std::move(request_));
  }

  HttpServer::Impl* server_;
  std::shared_ptr<HttpRequest> request_;
  HttpServer::Impl::Deliver deliver_;
  std::atomic<bool> given_{false};
};

void HttpServer::Impl::HandleAsync(const Route* route, std::shared_ptr<HttpRequest> request,
                                   Deliver deliver) {
  HttpRequest* req = request.get();  // alive while the handler runs: `request` is held here
  auto pending = std::make_shared<PendingAnswer>(this, request, std::move(deliver));
  Respond respond = [pending](HttpResponse response) { pending->Give(std::move(response)); };
  std::string error;
  try {
    route->async(*req, std::move(respond));
    return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
  }
  ++handler_errors_;
  pending->Give(InternalError(error));
}

void HttpServer::Impl::Dispatch(std::shared_ptr<HttpRequest> request, Deliver deliver) {
  ++in_flight_;  // until its answer is written (Connection::Answer)
  const Route* route = Find(*request);
  if (route != nullptr && route->async) return HandleAsync(route, std::move(request), std::move(deliver));
  // What the answer needs, moved out when it is given (so that the worker's copy of the task
  // keeps no connection alive).
  struct Job {
    std::shared_ptr<HttpRequest> request;
    Deliver deliver;
    void Give(HttpResponse response) {
      Deliver give = std::move(deliver);
      give(std::move(response), std::move(request));
    }
  };
  auto job = std::make_shared<Job>(Job{std::move(request), std::move(deliver)});
  auto run = [this, route, job] {
    HttpResponse response = Handle(route, *job->request);
    job->request->body.clear();
    job->Give(std::move(response));
  };
  // No route, or a handler that never blocks: answered here, without the hand-over to a worker
  // and back (two thread wake-ups, most of the cost of a small request).
  if (route == nullptr || route->blocking == Blocking::kNever) return run();
  if (!workers_.Submit(run)) {
    ++no_worker_;
    HttpResponse busy;
    busy.status = 503;
    busy.content_type = "text/plain";
    busy.body = "busy\n";
    busy.retry_after = kRetryAfterSeconds;
    busy.reason = Refusal::kNoWorker;
    busy.log_detail = std::string("refused=\"") + RefusalText(Refusal::kNoWorker) + "\"";
    job->request->body.clear();
    job->Give(std::move(busy));
  }
}

HttpServer::HttpServer(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() = default;

void HttpServer::Route(const std::string& method, const std::string& path, Handler handler,
                       Blocking blocking) {
  impl_->routes_[{method, path}] = Impl::Route{std::move(handler), nullptr, blocking};
}

void HttpServer::RouteAsync(const std::string& method, const std::string& path,
                            AsyncHandler handler) {
  impl_->routes_[{method, path}] = Impl::Route{nullptr, std::move(handler), Blocking::kNever};
}

void HttpServer::SetLogger(Logger logger) { impl_->logger_ = std::move(logger); }

int HttpServer::Bind(const std::string& address, int port, std::string* error) {
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    *error = "not an IP address: " + address;
    return -1;
  }
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  tcp::acceptor& a = impl_->acceptor_;
  a.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only (a restart need not wait out TIME_WAIT); never SO_REUSEPORT, so a port
  // that another server holds is refused.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = ec.message();
    error_code ignored;
    a.close(ignored);
    return -1;
  }
  impl_->bound_ = true;
  return a.local_endpoint().port();
}

bool HttpServer::Listen() {
  if (!impl_->bound_) return false;
  auto& ios = impl_->ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) guards.push_back(asio::make_work_guard(*io));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < ios.size(); ++i) {
    try {
      threads.emplace_back([io = ios[i].get()] { io->run(); });
    } catch (const std::system_error&) {
      break;  // fewer threads read and write (connections go to those that run); this one does
    }
  }
  impl_->serving_ = threads.size() + 1;
  impl_->Accept();
  ios[0]->run();
  for (std::thread& t : threads) t.join();
  return true;
}

void HttpServer::Stop() {
  Impl* impl = impl_.get();
  if (impl->stopping_.exchange(true)) return;
  asio::post(*impl->ios_[0], [impl] {
    error_code ignored;
    impl->acceptor_.close(ignored);
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard<std::mutex> lock(impl->mutex_);
      for (auto& w : impl->weak_) {
        if (auto c = w.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->StopIfIdle();
    impl->MaybeFinish();
  });
}

HttpServer::Figures HttpServer::figures() const {
  Figures f;
  f.connections_open = impl_->open_;
  f.requests_in_flight = impl_->in_flight_;
  f.refused_busy = impl_->refused_busy_;
  f.refused_per_client = impl_->refused_per_client_;
  f.refused_no_room = impl_->refused_no_room_;
  f.timed_out = impl_->timed_out_;
  f.no_worker = impl_->no_worker_;
  f.handler_errors = impl_->handler_errors_;
  return f;
}

}  // namespace qtelrec::collector
