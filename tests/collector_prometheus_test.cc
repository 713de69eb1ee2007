// The collector scraped by a real Prometheus (Debian's prometheus, started here on loopback and
// stopped by its process id): the scrape parses, label values with quotes and backslashes
// included; its query API gives the requests and records the collector counted; requests to
// random paths add no series.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "delivery/uploader.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "support/collector_process.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::CollectorProcess;
using testing::TestRoot;

// A table whose name holds a quote and a backslash: its label value must be escaped.
constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int\r\nwe\"ird\\x:6 n:int\r\n";
constexpr char kProgram[] = "/usr/bin/prometheus";

// A collection request of product 1: the public information and one record of `table`.
std::string Request(const char16_t* table, int n) {
  FormatCatalogue catalogue;
  catalogue.ParseText(platform::Utf8ToUtf16(kFormats));
  RecordBuffer record;
  record.SetCatalogue(&catalogue);
  record.SetTableName(table);
  record.AddNumber(u"n", n);
  EXPECT_TRUE(record.Encode());
  ByteBuffer pub;
  pub.Append("\x01\x00\x07", 3);
  RequestBuilder builder(pub);
  builder.Append(record.EncodedData(), record.EncodedSize(), 1);
  const ByteBuffer& request = builder.Seal(1);
  return std::string(reinterpret_cast<const char*>(request.data()), request.size());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls `condition` every 100 ms until it holds or two minutes have passed.
bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string UrlEncoded(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kDigits[c >> 4], kDigits[c & 15]};
    }
  }
  return out;
}

// Prometheus on a loopback port of its own choosing (read from its log), scraping `target`
// every second, its data in `folder`.
class Prometheus {
 public:
  Prometheus(const std::string& folder, const std::string& target) : folder_(folder) {
    std::ofstream(folder + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: collector\n    static_configs:\n"
           "      - targets: ['"
        << target << "']\n";
    pid_ = fork();
    if (pid_ == 0) {
      std::string config = "--config.file=" + folder + "/prometheus.yml";
      std::string data = "--storage.tsdb.path=" + folder + "/data";
      std::string log = folder + "/log";
      if (freopen(log.c_str(), "w", stderr) == nullptr) _exit(126);
      dup2(2, 1);
      execl(kProgram, kProgram, config.c_str(), data.c_str(),
            "--web.listen-address=127.0.0.1:0", static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string kListening = "msg=\"Listening on\" address=127.0.0.1:";
    WaitFor([&] {
      std::string log = ReadAll(folder_ + "/log");
      size_t at = log.find(kListening);
      if (at != std::string::npos) port_ = std::atoi(log.c_str() + at + kListening.size());
      return port_ > 0 || waitpid(pid_, nullptr, WNOHANG) == pid_;
    });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
  }
  ~Prometheus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string log() const { return ReadAll(folder_ + "/log"); }

  // The result of an instant query (an empty array when it failed).
  nlohmann::json Query(const std::string& promql) {
    auto reply = client_->Get(("/api/v1/query?query=" + UrlEncoded(promql)).c_str());
    if (!reply || reply->status != 200) return nlohmann::json::array();
    return nlohmann::json::parse(reply->body)["data"]["result"];
  }
  // The value of a query that gives one series, or -1.
  double Value(const std::string& promql) {
    nlohmann::json result = Query(promql);
    if (result.size() != 1) return -1;
    return std::atof(result[0]["value"][1].get<std::string>().c_str());
  }
  // The one target's health and last scrape error.
  nlohmann::json Target() {
    auto reply = client_->Get("/api/v1/targets");
    if (!reply || reply->status != 200) return nlohmann::json();
    nlohmann::json active = nlohmann::json::parse(reply->body)["data"]["activeTargets"];
    return active.size() == 1 ? active[0] : nlohmann::json();
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST(CollectorPrometheusTest, ARealPrometheusScrapesWhatTheCollectorCounted) {
  if (access(kProgram, X_OK) != 0) GTEST_SKIP() << "no prometheus here";
  TestRoot root;
  root.Write("qfmt.dat", kFormats);
  root.Write("prometheus/.keep", "");
  CollectorProcess collector(root.Native("qfmt.dat"), root.Native("db"), {"--ui-port", "0"});
  ASSERT_GT(collector.ui_port(), 0);
  httplib::Client client("127.0.0.1", collector.port());
  client.set_keep_alive(true);
  client.set_read_timeout(60, 0);
  for (int n = 0; n < 3; ++n) {
    auto reply = client.Post("/c/", Request(u"ev", n), "application/octet-stream");
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->body.find("result=1"), std::string::npos) << reply->body;
  }
  ASSERT_TRUE(client.Post("/c/", Request(u"we\"ird\\x", 9), "application/octet-stream"));
  std::string bad = Request(u"ev", 1);
  bad[6] = static_cast<char>(bad[6] ^ 1);  // its CRC-32 no longer matches
  ASSERT_TRUE(client.Post("/c/", bad, "application/octet-stream"));

  // Scraped on the operator's port.
  Prometheus prometheus(root.Native("prometheus"),
                        "127.0.0.1:" + std::to_string(collector.ui_port()));
  ASSERT_GT(prometheus.port(), 0) << prometheus.log();
  const std::string accepted = "qtelrec_requests_total{path=\"/c/\",status=\"200\",reason=\"\"}";
  ASSERT_TRUE(WaitFor([&] { return prometheus.Value(accepted) == 4; }))
      << prometheus.Query(accepted).dump() << "\n" << prometheus.Target().dump();
  nlohmann::json target = prometheus.Target();
  EXPECT_EQ(target["health"], "up") << target.dump();
  EXPECT_EQ(target["lastError"], "") << target.dump();
  EXPECT_EQ(prometheus.Value("qtelrec_requests_total{path=\"/c/\",reason=\"CRC-32 does not "
                             "match\"}"),
            1);
  EXPECT_EQ(prometheus.Value("qtelrec_records_stored_total{table=\"ev\"}"), 3);
  EXPECT_EQ(prometheus.Value("qtelrec_records_stored_total{table=\"we\\\"ird\\\\x\"}"), 1)
      << prometheus.Query("qtelrec_records_stored_total").dump();
  EXPECT_EQ(prometheus.Value("qtelrec_commit_seconds_count"), 4);

  // Requests to random paths: counted as "other", and no series more.
  std::mt19937 random(11);
  auto wander = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::string path = "/" + std::to_string(random()) + "%22x" + std::to_string(random());
      auto reply = client.Get(path.c_str());
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 404);
    }
  };
  const std::string other = "qtelrec_requests_total{path=\"other\",status=\"404\"}";
  const std::string series = "count({__name__=~\"qtelrec_.*\"})";
  wander(10);
  ASSERT_TRUE(WaitFor([&] { return prometheus.Value(other) == 10; }))
      << prometheus.Query(other).dump();
  double before = prometheus.Value(series);
  EXPECT_GT(before, 10);
  wander(300);
  ASSERT_TRUE(WaitFor([&] { return prometheus.Value(other) == 310; }))
      << prometheus.Query(other).dump();
  EXPECT_EQ(prometheus.Value(series), before)
      << prometheus.Query("{__name__=~\"qtelrec_.*\"}").dump();
  EXPECT_EQ(prometheus.Query("{__name__=~\"qtelrec_.*\",path=~\"/[0-9].*\"}").size(), 0u);
}

}  // namespace
}  // namespace qtelrec
