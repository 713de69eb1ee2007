// Test support (POSIX): a small HTTP server on a free loopback port for tests and benchmarks
// that need a peer the reference collector cannot play (one that lies, or one that costs
// nothing). One connection at a time on its own thread: the handler gets the connected socket
// and the request read whole (headers and the body its Content-Length names); the connection
// is closed after the handler returns. Stops when destroyed.
#ifndef QTELREC_TESTS_SUPPORT_LOOPBACK_SERVER_H_
#define QTELREC_TESTS_SUPPORT_LOOPBACK_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qtelrec::testing {

// Sends every byte; false when the peer has gone.
inline bool SendAll(int socket, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(socket, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class LoopbackServer {
 public:
  using Handler = std::function<void(int socket, const std::string& request)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 64);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The path of a request's first line.
  static std::string PathOf(const std::string& request) {
    size_t start = request.find(' ');
    if (start == std::string::npos) return std::string();
    size_t end = request.find(' ', start + 1);
    return request.substr(start + 1, end == std::string::npos ? end : end - start - 1);
  }

 private:
  void Serve() {
    char buffer[8192];
    while (!stopping_) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      std::string request;
      size_t end = std::string::npos, want = 0;
      while (end == std::string::npos || request.size() < want) {
        ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        if (end == std::string::npos && (end = request.find("\r\n\r\n")) != std::string::npos) {
          size_t at = request.find("Content-Length: ");
          want = end + 4 +
                 (at == std::string::npos || at > end ? 0 : std::stoul(request.substr(at + 16)));
        }
      }
      if (end != std::string::npos) handler_(connection, request);
      shutdown(connection, SHUT_RDWR);
      close(connection);
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qtelrec::testing

#endif  // QTELREC_TESTS_SUPPORT_LOOPBACK_SERVER_H_
