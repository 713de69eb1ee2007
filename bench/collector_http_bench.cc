// Requests per second of one collector, against 1 and 64 clients, each client keeping its
// connection (keep-alive) or opening one per request ("Connection: close"), for three requests:
// GET of a path that is no route (answered 404: the HTTP side alone), GET of the control file
// (the file read and zipped at each request) and POST of a collection request of one record
// (the whole road to an acknowledgement).
//
// Usage: qtelrec_collector_http_bench [REFERENCE_COLLECTOR] [ROUNDS] [TURN_MS]
// With a reference collector (another build, such as an earlier commit's), every way runs
// against both in turn: each round runs every (collector, request, clients, keep-alive) once,
// in a random order, for TURN_MS (default 400) each, so that the machine's drift weighs on all
// alike; the ratios are taken within each round, and their medians reported.
//
// Clients are threads with plain blocking sockets, each from a loopback address of its own
// (127.0.0.2 and up), so that no per-address bound is met; a connection the client ends is
// reset (SO_LINGER 0) so that no TIME_WAIT piles up on its side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delivery/uploader.h"
#include "format/record_buffer.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int s:string\r\n";

// A collection request of product 1: the public information and one "ev" record.
std::string CollectionBody() {
  qtelrec::FormatCatalogue catalogue;
  catalogue.ParseText(qtelrec::platform::Utf8ToUtf16(kFormats));
  qtelrec::RecordBuffer record;
  record.SetCatalogue(&catalogue);
  record.SetTableName(u"ev");
  record.AddNumber(u"n", 7);
  record.AddText(u"s", u"benchmark");
  record.Encode();
  qtelrec::ByteBuffer pub;
  pub.Append("\x01\x00\x07", 3);
  qtelrec::RequestBuilder builder(pub);
  builder.Append(record.EncodedData(), record.EncodedSize(), 1);
  const qtelrec::ByteBuffer& request = builder.Seal(1);
  return std::string(reinterpret_cast<const char*>(request.data()), request.size());
}

// A collector serving on a free loopback port until destroyed (SIGTERM, then waited for).
class Collector {
 public:
  Collector(const std::string& program, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::string formats = (folder / "qfmt.dat").string();
    std::string control = (folder / "qnetctrl.dat").string();
    std::string db = (folder / "records.db").string();
    std::ofstream(formats, std::ios::binary) << kFormats;
    std::ofstream(control, std::ios::binary)
        << "[common]\r\nserver1=http://127.0.0.1:18710/c/\r\nupdateserver=http://127.0.0.1:18710/"
           "telrec/qctrl.telrec\r\n[ev]\r\npriority=1\r\nprobability=100\r\n";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      FILE* null = freopen("/dev/null", "w", stderr);  // the request log
      (void)null;
      close(out[0]);
      execl(program.c_str(), program.c_str(), "serve", "--formats", formats.c_str(), "--db",
            db.c_str(), "--control", control.c_str(), "--address", "127.0.0.1", "--port", "0",
            "--max-connections", "4096", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    output_ = out[0];  // kept open: a closed pipe would end the collector at its next line
    size_t colon = line.find_last_of(':');
    if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
      port_ = std::atoi(line.c_str() + colon + 1);
    }
  }
  ~Collector() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
};

// One client's connection: sends a request, reads its answer whole.
class Client {
 public:
  Client(int port, int index) : port_(port) {
    source_ = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(index));
  }
  ~Client() { Drop(); }

  // One request and its answer; false when it failed or was not answered `status`. A kept
  // connection that the server closed before answering is opened again once, as HTTP clients
  // do (a server that closes after each answer without saying so).
  bool Exchange(const std::string& request, int status) {
    bool reused = socket_ >= 0;
    if (!reused && !Connect()) return false;
    if (!SendAll(request)) return Drop(), reused && Exchange(request, status);
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) {
        bool retry = reused && buffer_.empty();
        Drop();
        return retry && Exchange(request, status);
      }
    }
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    size_t length = 0;
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) at = head.find("content-length: ");
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (buffer_.size() < length) {
      if (!Fill()) return Drop(), false;
    }
    buffer_.erase(0, length);
    bool ok = head.rfind("HTTP/1.1 " + std::to_string(status), 0) == 0;
    if (head.find("Connection: close") != std::string::npos ||
        head.find("connection: close") != std::string::npos) {
      Drop();
    }
    return ok;
  }
  void Drop() {
    if (socket_ < 0) return;
    linger reset = {1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(socket_);
    socket_ = -1;
    buffer_.clear();
  }

 private:
  bool Connect() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(socket_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source_;
    bind(socket_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Drop();
      return false;
    }
    return true;
  }
  bool SendAll(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = send(socket_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  bool Fill() {
    char chunk[16384];
    ssize_t n = recv(socket_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int port_;
  uint32_t source_;
  int socket_ = -1;
  std::string buffer_;
};

struct Way {
  size_t collector;  // 0: this build's, 1: the reference
  size_t request;    // index into the requests
  int clients;
  bool keep_alive;
};

// Requests answered as expected per second by `clients` threads over `turn`; failures counted apart.
double Turn(int port, const std::string& request, int status, int clients,
            std::chrono::milliseconds turn, uint64_t* failed) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> done{0}, bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Client client(port, i);
      uint64_t n = 0, f = 0;
      while (!go) std::this_thread::yield();
      while (!stop) (client.Exchange(request, status) ? n : f)++;
      done += n;
      bad += f;
    });
  }
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(turn);
  stop = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *failed += bad;
  return static_cast<double>(done) / seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string reference = argc > 1 ? argv[1] : "";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  auto turn = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 400);
  char folder_template[] = "/tmp/qtelrec-http-bench-XXXXXX";
  if (mkdtemp(folder_template) == nullptr) return 1;
  std::filesystem::path folder = folder_template;

  std::vector<std::unique_ptr<Collector>> collectors;
  collectors.push_back(std::make_unique<Collector>(QTELREC_COLLECTOR_FILE, folder / "this"));
  if (!reference.empty()) {
    collectors.push_back(std::make_unique<Collector>(reference, folder / "reference"));
  }
  for (const auto& c : collectors) {
    if (c->port() <= 0) {
      std::fprintf(stderr, "a collector did not start\n");
      return 1;
    }
  }
  std::string body = CollectionBody();
  struct Request {
    std::string name;
    std::string head;
    std::string body;
    int status;
  };
  const std::vector<Request> requests = {
      {"GET no route", "GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\n", "", 404},
      {"GET control file", "GET /telrec/qctrl.telrec HTTP/1.1\r\nHost: 127.0.0.1\r\n", "", 200},
      {"POST collection",
       "POST /c/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
       "Content-Length: " + std::to_string(body.size()) + "\r\n",
       body, 200},
  };
  auto wire = [&](const Way& w) {
    const Request& r = requests[w.request];
    return r.head + (w.keep_alive ? "" : "Connection: close\r\n") + "\r\n" + r.body;
  };
  std::vector<Way> ways;
  for (size_t c = 0; c < collectors.size(); ++c) {
    for (size_t r = 0; r < requests.size(); ++r) {
      for (int clients : {1, 64}) {
        for (bool keep : {true, false}) ways.push_back({c, r, clients, keep});
      }
    }
  }
  auto key = [](const Way& w) {
    return std::to_string(w.collector) + "/" + std::to_string(w.request) + "/" +
           std::to_string(w.clients) + "/" + (w.keep_alive ? "1" : "0");
  };
  std::map<std::string, std::vector<double>> rates;
  std::map<std::string, uint64_t> failures;
  std::mt19937 random(std::random_device{}());
  for (const Way& w : ways) {
    Turn(collectors[w.collector]->port(), wire(w), requests[w.request].status, w.clients,
         turn / 4, &failures["warm-up"]);
  }
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(ways.begin(), ways.end(), random);
    for (const Way& w : ways) {
      rates[key(w)].push_back(
          Turn(collectors[w.collector]->port(), wire(w), requests[w.request].status, w.clients,
               turn, &failures[key(w)]));
    }
  }
  std::printf("%d rounds, %lld ms a turn; requests/s, medians (min-max of the ratio)\n", rounds,
              static_cast<long long>(turn.count()));
  std::printf("%-17s %7s %-10s %12s %12s %22s %8s\n", "request", "clients", "connection",
              "this build", "reference", "this/reference", "failed");
  for (size_t r = 0; r < requests.size(); ++r) {
    for (int clients : {1, 64}) {
      for (bool keep : {true, false}) {
        Way mine = {0, r, clients, keep}, theirs = {1, r, clients, keep};
        const auto& a = rates[key(mine)];
        double ratio = 0, low = 0, high = 0;
        std::string reference_rate = "-";
        if (collectors.size() > 1) {
          const auto& b = rates[key(theirs)];
          std::vector<double> ratios;
          for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            ratios.push_back(b[i] > 0 ? a[i] / b[i] : 0);
          }
          ratio = Median(ratios);
          low = *std::min_element(ratios.begin(), ratios.end());
          high = *std::max_element(ratios.begin(), ratios.end());
          reference_rate = std::to_string(static_cast<long long>(Median(b)));
        }
        char ratio_text[64];
        std::snprintf(ratio_text, sizeof ratio_text, "%.2f (%.2f-%.2f)", ratio, low, high);
        std::printf("%-17s %7d %-10s %12lld %12s %22s %8llu\n", requests[r].name.c_str(),
                    clients, keep ? "kept" : "new each", static_cast<long long>(Median(a)),
                    reference_rate.c_str(), collectors.size() > 1 ? ratio_text : "-",
                    static_cast<unsigned long long>(failures[key(mine)] +
                                                    failures[key(theirs)]));
      }
    }
  }
  collectors.clear();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
