// Test support (POSIX): an HTTP/1.1 server on a free loopback port that answers every request
// at once with one fixed response and keeps the connection open for the next request (unless
// the client asks to close it): a peer that costs next to nothing, for tests that count the
// connections a client makes and for benchmarks that must measure the client, not the server.
// One thread serves every connection (epoll). It counts connections, requests and body bytes,
// and can keep the bytes of each request as received, with the number of its connection.
//
// Run it on its own thread (Start, stopped by the destructor), or in a child process of a
// benchmark (Serve, after fork; the counters may then lie in memory shared with the parent).
// Requests are framed by Content-Length only (no chunked bodies); "Expect: 100-continue" is
// answered. A head over 64 KiB closes the connection.
#ifndef QTELREC_TESTS_SUPPORT_REPLY_SERVER_H_
#define QTELREC_TESTS_SUPPORT_REPLY_SERVER_H_

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtelrec::testing {

class ReplyServer {
 public:
  struct Counters {
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> body_bytes{0};
  };
  struct Request {
    uint64_t connection;  // 1 for the first connection accepted, and so on
    std::string bytes;    // head and body as received
  };

  // An "HTTP/1.1 200 OK" response carrying `body`.
  static std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Listens at once. `counters` null: the server's own.
  explicit ReplyServer(std::string response, Counters* counters = nullptr,
                       bool keep_requests = false)
      : response_(std::move(response)),
        counters_(counters != nullptr ? counters : &own_counters_),
        keep_requests_(keep_requests) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(listener_, 512) != 0) {
      std::abort();
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~ReplyServer() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    close(listener_);
    close(stop_);
  }
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const Counters& counters() const { return *counters_; }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Serves until the stop event is signalled (the destructor) or the process ends.
  void Serve() {
    int poller = epoll_create1(EPOLL_CLOEXEC);
    Watch(poller, listener_);
    Watch(poller, stop_);
    std::map<int, Connection> open;
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(poller, events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      bool stopping = false;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_) {
          stopping = true;
        } else if (fd == listener_) {
          for (int c;
               (c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            open[c].number = counters_->connections.fetch_add(1) + 1;
            Watch(poller, c);
          }
        } else if (!Read(fd, &open[fd])) {
          epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          open.erase(fd);
        }
      }
      if (stopping) break;
    }
    for (auto& [fd, connection] : open) close(fd);
    close(poller);
  }

 private:
  struct Connection {
    uint64_t number = 0;
    std::string in;
    bool continued = false;  // "100 Continue" sent for the request under way
  };

  static void Watch(int poller, int fd) {
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // The value of a header in a request head (names without regard to case), or empty.
  static std::string Header(const std::string& head, const char* name) {
    size_t length = std::strlen(name);
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      if (strncasecmp(head.c_str() + at + 2, name, length) == 0 && head[at + 2 + length] == ':') {
        size_t start = head.find_first_not_of(' ', at + 3 + length);
        size_t end = head.find("\r\n", start);
        return head.substr(start, end - start);
      }
    }
    return std::string();
  }

  // Reads what arrived and answers each complete request; false when the connection is to go.
  bool Read(int fd, Connection* c) {
    char buffer[16384];
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        return false;
      }
      c->in.append(buffer, static_cast<size_t>(n));
    }
    for (;;) {
      size_t end = c->in.find("\r\n\r\n");
      if (end == std::string::npos) return c->in.size() <= kMaxHead;
      std::string head = c->in.substr(0, end + 2);
      size_t body = std::strtoul(Header(head, "Content-Length").c_str(), nullptr, 10);
      if (c->in.size() < end + 4 + body) {
        if (!c->continued && strcasecmp(Header(head, "Expect").c_str(), "100-continue") == 0) {
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!SendAll(fd, kContinue, sizeof kContinue - 1)) return false;
          c->continued = true;
        }
        return true;
      }
      counters_->requests.fetch_add(1);
      counters_->body_bytes.fetch_add(body);
      if (keep_requests_) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(Request{c->number, c->in.substr(0, end + 4 + body)});
      }
      c->in.erase(0, end + 4 + body);
      c->continued = false;
      if (!SendAll(fd, response_.data(), response_.size())) return false;
      if (strcasecmp(Header(head, "Connection").c_str(), "close") == 0) return false;
    }
  }

  static constexpr size_t kMaxHead = 65536;
  const std::string response_;
  Counters own_counters_;
  Counters* counters_;
  const bool keep_requests_;
  int listener_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_REPLY_SERVER_H_
