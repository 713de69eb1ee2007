#include "collector/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qtelrec::collector {

namespace {

using Clock = std::chrono::steady_clock;

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is there, waiting until the deadline. The bytes read; 0 at the end of the stream,
// -1 on an error or at the deadline (*timed_out then set).
ssize_t ReadSome(int socket, char* buffer, size_t size, Clock::time_point deadline,
                 bool* timed_out) {
  while (true) {
    pollfd p = {socket, POLLIN, 0};
    int ready = poll(&p, 1, Remaining(deadline));
    if (ready == 0) {
      *timed_out = true;
      return -1;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    ssize_t n = recv(socket, buffer, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

// Writes all the bytes before the deadline.
bool WriteAll(int socket, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    pollfd p = {socket, POLLOUT, 0};
    int ready = poll(&p, 1, Remaining(deadline));
    if (ready <= 0) {
      if (ready < 0 && errno == EINTR) continue;
      return false;
    }
    ssize_t n = send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string Head(int status, const std::string& content_type, size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
         "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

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
        auto hex = [&](size_t k) { return std::isxdigit(static_cast<unsigned char>(raw[k])) != 0; };
        if (raw[i] == '+') {
          out.push_back(' ');
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex(i + 1) && hex(i + 2)) {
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

HttpServer::HttpServer(Limits limits) : limits_(limits) {}

HttpServer::~HttpServer() {
  if (listener_ >= 0) close(listener_);
}

void HttpServer::Route(const std::string& method, const std::string& path, Handler handler) {
  routes_[{method, path}] = std::move(handler);
}

int HttpServer::Bind(const std::string& address, int port, std::string* error) {
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    return -1;
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  // The address may be taken again right after a restart; the port is never shared with a
  // server still running.
  int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  socklen_t size = sizeof where;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&where), size) != 0 ||
      listen(listener_, 512) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
    *error = std::strerror(errno);
    close(listener_);
    listener_ = -1;
    return -1;
  }
  return ntohs(where.sin_port);
}

bool HttpServer::Listen() {
  if (listener_ < 0) return false;
  while (!stopping_.load()) {
    pollfd p = {listener_, POLLIN, 0};
    int ready = poll(&p, 1, 100);  // wakes now and then to see Stop
    if (ready <= 0) continue;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    int yes = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (active_.load() >= limits_.max_connections) {
      // Past the cap: answered at once, without reading the request, so that slow clients
      // cannot make the others wait.
      ++refused_busy_;
      std::string head = Head(503, "text/plain", 5);
      WriteAll(connection, (head + "busy\n").data(), head.size() + 5,
               Clock::now() + std::chrono::milliseconds(200));
      close(connection);
      continue;
    }
    ++active_;
    std::thread([this, connection] {
      Serve(connection);
      close(connection);
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
      idle_.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return active_.load() == 0; });
  return true;
}

void HttpServer::Stop() { stopping_.store(true); }

void HttpServer::Serve(int socket) {
  auto start = Clock::now();
  auto deadline = start + limits_.request_deadline;
  HttpRequest request;
  HttpResponse response;
  std::string data;
  char buffer[16384];
  bool timed_out = false;
  auto answer_error = [&](int status) {
    std::string text = std::string(Reason(status)) + "\n";
    std::string bytes = Head(status, "text/plain", text.size()) + text;
    WriteAll(socket, bytes.data(), bytes.size(), Clock::now() + std::chrono::seconds(1));
    if (logger_) {
      HttpResponse shown;
      shown.status = status;
      logger_(request, shown,
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    }
  };
  // More of the request; false (answered 408 at the deadline) when none comes.
  auto read_more = [&] {
    ssize_t n = ReadSome(socket, buffer, sizeof buffer, deadline, &timed_out);
    if (n <= 0) {
      if (timed_out) {
        ++timed_out_;
        answer_error(408);
      }
      return false;
    }
    data.append(buffer, static_cast<size_t>(n));
    return true;
  };
  // The head: request line and headers, at most 64 KiB.
  size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 65536) return answer_error(400);
    if (!read_more()) return;
  }
  std::string head = data.substr(0, end);
  data.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return answer_error(400);
  request.method = line.substr(0, sp1);
  request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (size_t q = request.path.find('?'); q != std::string::npos) {
    request.query = request.path.substr(q + 1);
    request.path = request.path.substr(0, q);
  }
  for (size_t at = line_end; at != std::string::npos && at < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    std::string header =
        head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    size_t colon = header.find(':');
    if (colon != std::string::npos) {
      request.headers[Lower(Trim(header.substr(0, colon)))] = Trim(header.substr(colon + 1));
    }
    at = next;
  }
  size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    char* stop = nullptr;
    unsigned long long n = std::strtoull(it->second.c_str(), &stop, 10);
    if (stop == it->second.c_str() || *stop != '\0') return answer_error(400);
    if (n > limits_.max_body) return answer_error(413);
    length = static_cast<size_t>(n);
  } else if (request.headers.count("transfer-encoding") != 0) {
    return answer_error(411);
  }
  if (Lower(request.headers["expect"]) == "100-continue" && data.size() < length) {
    std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!WriteAll(socket, go_on.data(), go_on.size(), deadline)) return;
  }
  while (data.size() < length) {
    if (!read_more()) return;
  }
  request.body = data.substr(0, length);

  auto route = routes_.find({request.method, request.path});
  if (route == routes_.end()) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "Not Found\n";
  } else {
    route->second(request, &response);
  }
  std::string bytes = Head(response.status, response.content_type, response.body.size());
  bytes += response.cut_after < response.body.size() ? response.body.substr(0, response.cut_after)
                                                     : response.body;
  WriteAll(socket, bytes.data(), bytes.size(), Clock::now() + std::chrono::seconds(10));
  if (logger_) {
    request.body.clear();
    response.body.clear();
    logger_(request, response,
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
  }
}

}  // namespace qtelrec::collector
