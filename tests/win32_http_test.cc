// The WinHTTP helper under Wine, against a loopback server in this process (Winsock) that
// counts its connections and can trickle its answer: one deadline holds for the whole transfer
// whether the server trickles its headers or its body, and requests in a row, of the helper
// alone and of an upload through the module's code, go over one connection with the bytes a
// new connection would carry.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/ingest/protocol.h"
#include "delivery/report_sender.h"
#include "delivery/transport.h"
#include "delivery/transport_holder.h"
#include "env/cache_files.h"
#include "platform/platform.h"
#include "publicinfo/public_info.h"
#include "qtelrec/http_helper.h"
#include "support/fake_paths.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool SendAll(SOCKET socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int n = send(socket, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether `s` has something to read within 50 ms.
bool Readable(SOCKET s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval wait = {0, 50000};
  return select(0, &set, nullptr, nullptr, &wait) > 0;
}

// A loopback HTTP/1.1 server that keeps its connections: each connection on a thread of its
// own reads requests (the head and the body its Content-Length names) and lets the handler
// answer each; it counts connections and keeps every request's bytes. Every wait of its own is
// short, so that it stops when destroyed whatever its peers do.
class LoopbackServer {
 public:
  // Answers one request; false closes the connection. `stopping` turns true when the server
  // is going.
  using Handler =
      std::function<bool(SOCKET socket, const std::string& request, const std::atomic<bool>& stopping)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 16);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    accepting_.join();
    for (auto& t : serving_) t.join();
    closesocket(listener_);
    WSACleanup();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  size_t connections() const { return connections_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      if (!Readable(listener_)) continue;
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      ++connections_;
      serving_.emplace_back([this, s] { Serve(s); });
    }
  }
  void Serve(SOCKET s) {
    std::string pending;
    char buffer[8192];
    while (!stopping_) {
      size_t end = pending.find("\r\n\r\n");
      size_t want = 0;
      if (end != std::string::npos) {
        size_t at = pending.find("Content-Length: ");
        size_t body = at != std::string::npos && at < end ? std::stoul(pending.substr(at + 16)) : 0;
        want = end + 4 + body;
      }
      if (end != std::string::npos && pending.size() >= want) {
        std::string request = pending.substr(0, want);
        pending.erase(0, want);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        if (!handler_(s, request, stopping_)) break;
        continue;
      }
      if (!Readable(s)) continue;
      int n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
    }
    shutdown(s, SD_BOTH);
    closesocket(s);
  }

  Handler handler_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread accepting_;
  std::vector<std::thread> serving_;  // only the accepting thread adds to it
};

// A sink that keeps what it gets.
class Keep final : public ResponseSink {
 public:
  void Unused0() override {}
  int OnData(const void* bytes, int32_t count) override {
    kept.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
    return 0;
  }
  int Query() override { return 0; }
  int GetReceived() override { return 0; }
  std::string kept;
};

// The real helper, loaded for the test.
class Helper {
 public:
  Helper() : module_(LoadLibraryA(QTELREC_HELPER_FILE)) {
    if (module_ != nullptr) {
      create_ = reinterpret_cast<QtCreateInstanceFn>(
          reinterpret_cast<void*>(GetProcAddress(module_, "CreateInstance")));
    }
  }
  bool loaded() const { return create_ != nullptr; }
  // A request object kept unused, as the module keeps one while the helper is loaded: the
  // helper keeps its session while it has request objects. Null when none could be made.
  HttpRequest* Keeper() {
    static const QtGuid kIid = QTELREC_HTTP_REQUEST_IID_INIT;
    void* object = nullptr;
    create_(&kIid, &object);
    return static_cast<HttpRequest*>(object);
  }
  // Posts `body` with the time-out and gives Perform's result; the reply lands in *sink.
  int Post(const std::string& url, const std::string& body, int32_t timeout, Keep* sink) {
    static const QtGuid kIid = QTELREC_HTTP_REQUEST_IID_INIT;
    void* object = nullptr;
    create_(&kIid, &object);
    auto* request = static_cast<HttpRequest*>(object);
    if (request == nullptr) return -1;
    std::u16string wide(url.begin(), url.end());
    request->SetMethod(u"Post");
    request->SetBody(body.data(), static_cast<int32_t>(body.size()), 0);
    request->SetTimeout(timeout);
    request->SetSink(sink);
    int result = request->Perform(wide.c_str());
    request->Dispose();
    return result;
  }

 private:
  HMODULE module_;  // stays loaded: the helper keeps its session for the process
  QtCreateInstanceFn create_ = nullptr;
};

// Sends `bytes` one at a time, `gap` apart, until they are sent, the peer has gone or the
// server stops.
bool Trickle(SOCKET s, const std::string& bytes, milliseconds gap,
             const std::atomic<bool>& stopping) {
  for (char c : bytes) {
    if (stopping || !SendAll(s, std::string(1, c))) return false;
    std::this_thread::sleep_for(gap);
  }
  return true;
}

TEST(Win32HttpTest, OneDeadlineHoldsHoweverTheServerTrickles) {
  Helper helper;
  ASSERT_TRUE(helper.loaded());
  // A header line without end, or a body of 200 bytes, a byte every 300 ms: the transfer
  // would take a minute; a deadline of 2 s ends it at 2 s.
  struct Case {
    const char* what;
    std::string head;
    std::string rest;
  } cases[] = {
      {"trickled headers", "HTTP/1.1 200 OK\r\nX-Slow: ", std::string(200, 'a')},
      {"trickled body", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n", std::string(200, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server([&](SOCKET s, const std::string&, const std::atomic<bool>& stopping) {
      SendAll(s, c.head);
      Trickle(s, c.rest, milliseconds(300), stopping);
      return false;
    });
    Keep sink;
    auto start = steady_clock::now();
    EXPECT_EQ(helper.Post(server.Url("/slow"), "body", 2, &sink), 0);
    auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(1500));
    EXPECT_LT(took, milliseconds(6000)) << "took "
                                        << std::chrono::duration_cast<milliseconds>(took).count()
                                        << " ms";
    EXPECT_LT(sink.kept.size(), 200u);
  }
  // The same server answering at once is answered in full.
  LoopbackServer quick([](SOCKET s, const std::string&, const std::atomic<bool>&) {
    return SendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  Keep sink;
  EXPECT_EQ(helper.Post(quick.Url("/quick"), "body", 2, &sink), 1);
  EXPECT_EQ(sink.kept, "hello");
}

// Requests of the helper in a row, while a request object is kept (as the module keeps one),
// share one connection, each with the bytes a request on a connection of its own carries.
// (Wine's WinHTTP pools connections across sessions, so under Wine this would hold with a
// session per request too; on Windows the pool is the session's, and this shows the helper
// keeping its session.)
TEST(Win32HttpTest, RequestsInARowShareOneConnection) {
  Helper helper;
  ASSERT_TRUE(helper.loaded());
  LoopbackServer server([](SOCKET s, const std::string&, const std::atomic<bool>&) {
    return SendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpRequest* keeper = helper.Keeper();
  ASSERT_NE(keeper, nullptr);
  for (int i = 0; i < 5; ++i) {
    Keep sink;
    EXPECT_EQ(helper.Post(server.Url("/c/"), "body " + std::to_string(i), 30, &sink), 1);
    EXPECT_EQ(sink.kept, "ok");
  }
  keeper->Dispose();
  EXPECT_EQ(server.connections(), 1u);
  ASSERT_EQ(server.requests().size(), 5u);
  // Every request carries what a request on a connection of its own does.
  std::string port = std::to_string(server.port());
  for (int i = 0; i < 5; ++i) {
    std::string body = "body " + std::to_string(i);
    std::string request = server.requests()[i];
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body);
    EXPECT_NE(request.find("POST /c/ HTTP/1.1\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(request.find("Host: 127.0.0.1:" + port + "\r\n"), std::string::npos) << request;
  }
}

// An upload of the cache in several requests, through the module's own code and the real
// helper, goes over one connection (as above, Wine's pool across sessions holds it too).
TEST(Win32HttpTest, AnUploadOfTheCacheGoesOverOneConnection) {
  LoopbackServer server([](SOCKET s, const std::string&, const std::atomic<bool>&) {
    std::string reply = collector::BuildReply("[common]\r\nresult=1\r\n");
    return SendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                          "\r\n\r\n" + reply);
  });
  testing::TestRoot root;
  testing::FakePaths paths(root.Wide("module/" + testing::ModuleFile("qtelrec")));
  platform::ScopedPlatformOverride scope(&paths);
  TransportHolder legacy;
  SetLegacyTransport(&legacy);
  root.MakeFolder("module");
  root.MakeFolder("work");
  root.Write("module/qfmt.dat", "pub:1 type:byte\r\nev:5 n:int s:string\r\n");
  root.Write("module/qctrl.dat", "[common]\r\nproduct=2\r\nserver2=" + server.Url("/c/") + "\r\n");
  testing::PlaceHelperInWorkFolder(root, QTELREC_HELPER_FILE);
  PublicInfoImpl info;
  ASSERT_EQ(info.Init(), 1);
  ASSERT_EQ(info.SavePublicInfo("\x01\x00\x07", 3), 1);
  // 120 records of about 100 bytes: several requests of about 3 KB.
  std::u16string folder = CacheFolder(2);
  for (int n = 0; n < 120; ++n) {
    std::string record("\x05\x00", 2);
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    record += std::string("\x5a\x00", 2) + std::string(90, static_cast<char>('a' + n % 26));
    std::u16string name = CacheFileName(5, record.data(), record.size());
    char tick[8];
    std::snprintf(tick, sizeof tick, "%x", n);
    name = name.substr(0, name.find_last_of(u'-') + 1) + platform::Utf8ToUtf16(tick) + u".ich";
    ASSERT_TRUE(WriteCacheFile(folder + name, record.data(), record.size()));
  }
  {
    ReportSenderImpl sender;
    ASSERT_EQ(sender.Init(), 1);
    EXPECT_EQ(sender.SendCached(nullptr), 1);
  }
  EXPECT_TRUE(ListCacheFiles(folder, u"*.ich").empty());
  EXPECT_GE(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
  SetLegacyTransport(nullptr);
}

}  // namespace
}  // namespace qtelrec
