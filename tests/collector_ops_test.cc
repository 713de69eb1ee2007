// The reference collector as its operators run it: a port in use is refused, SIGTERM finishes
// the requests in flight and exits 0, show and dump never make a database, every subcommand
// answers --help, and each request gets one log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "collector/http/http_server.h"
#include "collector/http/routes.h"
#include "collector/view/operator_view.h"
#include "collector/ingest/protocol.h"
#include "collector/store/sqlite/sqlite_store.h"
#include "delivery/uploader.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"
#include "support/clickhouse_server.h"
#include "support/collector_process.h"
#include "support/process.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::CollectorProcess;
using testing::TestRoot;

constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int s:string\r\n";

// A request of product 1 framed as the module frames it: the public information and one record.
std::string Framed(const ByteBuffer& public_info, const RecordBuffer& record) {
  RequestBuilder builder(public_info);
  builder.Append(record.EncodedData(), record.EncodedSize(), 1);
  const ByteBuffer& request = builder.Seal(1);
  return std::string(reinterpret_cast<const char*>(request.data()), request.size());
}

// A collection request of the public-information record and one "ev" record.
std::string Request(int n) {
  FormatCatalogue catalogue;
  catalogue.ParseText(platform::Utf8ToUtf16(kFormats));
  RecordBuffer record;
  record.SetCatalogue(&catalogue);
  record.SetTableName(u"ev");
  record.AddNumber(u"n", n);
  record.AddText(u"s", u"x");
  EXPECT_TRUE(record.Encode());
  ByteBuffer pub;
  pub.Append("\x01\x00\x07", 3);
  return Framed(pub, record);
}

// A client of the collector that waits as long as a loaded machine may need.
std::unique_ptr<httplib::Client> Client(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(60, 0);
  client->set_read_timeout(60, 0);
  client->set_write_timeout(60, 0);
  return client;
}

// The value of a metric line ("NAME VALUE") in a scrape, or -1.
double MetricValue(const std::string& scrape, const std::string& name) {
  size_t at = scrape.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atof(scrape.c_str() + at + name.size() + 2);
}

// Polls `condition` every 20 ms until it holds or a minute has passed.
bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CollectorOpsTest : public ::testing::Test {
 protected:
  CollectorOpsTest() { root_.Write("qfmt.dat", kFormats); }
  // Runs the collector, stopped after 10 s should it keep running (as a second server on a
  // port in use once did); its exit status as text.
  std::string Collector(const std::string& args, std::string* out) {
    int status = testing::RunProgram("timeout",
                                     std::string("10 ") + QTELREC_COLLECTOR_FILE + " " + args, out);
    return std::to_string(status);
  }
  TestRoot root_;
};

TEST_F(CollectorOpsTest, APortInUseIsRefused) {
  CollectorProcess first(root_.Native("qfmt.dat"), root_.Native("a.db"));
  std::string out;
  EXPECT_EQ(Collector("serve --formats " + root_.Native("qfmt.dat") + " --db " +
                          root_.Native("b.db") + " --port " + std::to_string(first.port()),
                      &out),
            "1")
      << out;
  EXPECT_NE(out.find("cannot listen"), std::string::npos) << out;
}

TEST_F(CollectorOpsTest, SigtermAnswersTheRequestInFlightThenExits0) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"),
                             {"--fault", "delay=3000"}, root_.Native("log"));
  auto client = Client(collector.port());
  int status = 0;
  std::string body;
  std::thread post([&] {
    if (auto reply = client->Post("/c/", Request(7), "application/octet-stream")) {
      status = reply->status;
      body = reply->body;
    }
  });
  // Terminated once the request is being handled: in flight beside the scrape that asks.
  auto scraper = Client(collector.port());
  EXPECT_TRUE(WaitFor([&] {
    auto m = scraper->Get("/metrics");
    return m && MetricValue(m->body, "qtelrec_in_flight") >= 2;
  }));
  collector.Terminate();
  post.join();
  EXPECT_EQ(status, 200) << "the request in flight got no answer";
  EXPECT_NE(body.find("result=1"), std::string::npos) << body;
  EXPECT_EQ(collector.Stop(), 0);
  auto stored = testing::StoredRecords(root_.Native("db"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].decoded, "ev:5&n=7&s=x");
  // One line per request: method, path, status, what was stored, how long it took.
  std::string log = ReadAll(root_.Native("log"));
  EXPECT_NE(log.find("POST /c/ 200 stored=1 quarantined=0 "), std::string::npos) << log;
  EXPECT_NE(log.find("ms\n"), std::string::npos) << log;
}

TEST_F(CollectorOpsTest, ARefusalIsLoggedWithItsReason) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"), {}, root_.Native("log"));
  httplib::Client client("127.0.0.1", collector.port());
  std::string bad = Request(1);
  bad[6] = static_cast<char>(bad[6] ^ 1);
  auto reply = client.Post("/c/", bad, "application/octet-stream");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("result=0"), std::string::npos);
  EXPECT_EQ(collector.Stop(), 0);
  std::string log = ReadAll(root_.Native("log"));
  EXPECT_NE(log.find("POST /c/ 200 stored=0 quarantined=0 refused=\"CRC-32 does not match\""),
            std::string::npos)
      << log;
}

TEST_F(CollectorOpsTest, ShowAndDumpNeverMakeADatabaseAndEverySubcommandHasHelp) {
  std::string out;
  for (const char* command : {"show", "dump"}) {
    SCOPED_TRACE(command);
    out.clear();
    EXPECT_EQ(Collector(std::string(command) + " --db " + root_.Native("typo.db"), &out), "1");
    EXPECT_FALSE(root_.Exists("typo.db"));
  }
  // Usage errors: exit 2, naming the option.
  for (const char* args : {"serve --port abc --db x", "serve --port 70000 --db x",
                           "serve --max-connections 0 --db x", "frobnicate", "show --bogus"}) {
    SCOPED_TRACE(args);
    out.clear();
    EXPECT_EQ(Collector(args, &out), "2") << out;
  }
  out.clear();
  EXPECT_EQ(Collector("--version", &out), "0");
  EXPECT_EQ(out, std::string("qtelrec-collector ") + QTELREC_VERSION_STRING + "\n");
  for (const char* command : {"serve", "show", "dump", "redecode"}) {
    SCOPED_TRACE(command);
    out.clear();
    EXPECT_EQ(Collector(std::string(command) + " --help", &out), "0") << out;
    EXPECT_NE(out.find(std::string("Usage: qtelrec-collector ") + command), std::string::npos)
        << out;
  }
  // Each option's default is in its help.
  out.clear();
  EXPECT_EQ(Collector("serve --help", &out), "0");
  for (const char* shown : {"=18710", "=127.0.0.1", "=10000", "=1024", "=128"}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
  }
}

// Start-up checks: each broken setting or option is refused with its reason and exit status,
// before anything is printed on standard output.
TEST_F(CollectorOpsTest, BrokenSettingsAreRefusedAtStartUp) {
  CollectorProcess taken(root_.Native("qfmt.dat"), root_.Native("a.db"));  // holds a port, and a store
  taken.Stop();
  CollectorProcess holder(root_.Native("qfmt.dat"), root_.Native("b.db"));
  std::string busy = std::to_string(holder.port());
  root_.Write("lf.dat", "pub:1 type:byte\nev:5 n:int\n");
  root_.Write("type.dat", "pub:1 type:byte\r\nev:5 n:Int\r\n");
  root_.Write("repeat.dat", "pub:1 type:byte\r\n\r\nev:5 n:int\r\nother:5 m:int\r\n");
  std::string db = " --db " + root_.Native("c.db");
  struct Case {
    const char* name;
    std::string args;  // run in the test root
    int status;
    std::string said;
  } cases[] = {
      // Found relative to the working directory: the start goes on to the taken port.
      {"a relative formats path", "serve --formats qfmt.dat" + db + " --port " + busy, 1,
       "cannot listen on"},
      {"no formats file", "serve --formats nosuch.dat" + db, 1,
       "cannot read the formats file " + root_.Native("nosuch.dat") + ": no such file"},
      {"line feeds only", "serve --formats lf.dat" + db, 1, "line 1: its lines end with a line feed"},
      {"an unknown type", "serve --formats type.dat" + db, 1,
       "line 2: table ev: field n has the unknown type \"Int\""},
      {"a repeated id", "serve --formats repeat.dat" + db, 1, "line 4 repeats a table id (5)"},
      {"redecode with a broken formats file", "redecode --formats lf.dat" + db, 1,
       "line feed alone"},
      {"an unknown fault", "serve --formats qfmt.dat" + db + " --fault bogus", 2,
       "unknown fault \"bogus\""},
      {"a control file that is not there",
       "serve --formats qfmt.dat" + db + " --control /nonexistent", 1,
       "cannot read the control file /nonexistent"},
      {"the operator's port taken",
       "serve --formats qfmt.dat" + db + " --port 0 --ui-port " + busy, 1,
       "for the operator's view"},
      {"no formats option", "serve" + db, 2, "--formats is required"},
      {"show of an unknown table", "show --db a.db --table nosuch", 1, "no table \"nosuch\""},
      {"dump of an unknown table", "dump --db a.db --table nosuch", 1, "no table \"nosuch\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    int status = testing::RunProgram(
        "sh", "-c 'cd " + root_.Native("") + " && exec timeout 20 " + QTELREC_COLLECTOR_FILE +
                  " " + c.args + "'",
        &out);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
  }
}

// A connection to the collector that sends what it is told, when it is told.
class RawClient {
 public:
  explicit RawClient(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  ~RawClient() { close(socket_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What the server sent until it closed (or a minute passed).
  std::string Answer() {
    std::string out;
    char buffer[4096];
    timeval wait = {60, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n;
    while ((n = recv(socket_, buffer, sizeof buffer, 0)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  int socket_ = -1;
  bool connected_ = false;
};

// Clients that send their request a byte at a time hold a connection each but never the
// others: each is cut off at the request deadline, and a normal client is answered meanwhile.
TEST_F(CollectorOpsTest, SlowClientsAreCutOffAndNeverHoldUpTheOthers) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"),
                             {"--deadline-ms", "8000", "--max-per-client", "0"});
  std::string head = "POST /c/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<RawClient>(collector.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->Send(head.substr(0, 5));
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    for (size_t at = 5; dripping && at < head.size(); ++at) {
      for (auto& c : slow) c->Send(head.substr(at, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto normal = Client(collector.port());
  auto reply = normal->Post("/c/", Request(3), "application/octet-stream");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("result=1"), std::string::npos);
  // Answered while the slow ones still held their connections: none was cut off yet.
  auto before = normal->Get("/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(MetricValue(before->body, "qtelrec_requests_timed_out_total"), 0) << before->body;
  // Every slow client is answered 408 at its deadline, though it still sends now and then.
  for (auto& c : slow) EXPECT_EQ(c->Answer().rfind("HTTP/1.1 408", 0), 0u);
  dripping = false;
  drip.join();
  auto metrics = normal->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(MetricValue(metrics->body, "qtelrec_requests_timed_out_total"), 50) << metrics->body;
}

// Past the cap on connections, a connection is answered 503 at once.
TEST_F(CollectorOpsTest, ConnectionsPastTheCapAreAnswered503) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"),
                             {"--max-connections", "5", "--deadline-ms", "60000", "--ui-port", "0"});
  ASSERT_GT(collector.ui_port(), 0);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<RawClient>(collector.port()));
    idle.back()->Send("POST");
  }
  // All five held (and the operator's port's scrape that asks).
  auto scraper = Client(collector.ui_port());
  ASSERT_TRUE(WaitFor([&] {
    auto m = scraper->Get("/metrics");
    return m && MetricValue(m->body, "qtelrec_connections_open") >= 6;
  }));
  RawClient sixth(collector.port());
  std::string answer = sixth.Answer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
}

// /metrics tells requests by status and reason, records stored per table, quarantined parts,
// commit latencies and connections in flight, in the Prometheus text format.
TEST_F(CollectorOpsTest, MetricsCountRequestsRecordsAndCommits) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"));
  auto client = Client(collector.port());
  ASSERT_TRUE(client->Post("/c/", Request(1), "application/octet-stream"));
  ASSERT_TRUE(client->Post("/c/", Request(2), "application/octet-stream"));
  std::string bad = Request(1);
  bad[6] = static_cast<char>(bad[6] ^ 1);
  ASSERT_TRUE(client->Post("/c/", bad, "application/octet-stream"));
  // Counted before each answer left: the scrape after them sees them all.
  auto metrics = client->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  for (const char* line : {
           "qtelrec_requests_total{path=\"/c/\",status=\"200\",reason=\"\"} 2\n",
           "qtelrec_requests_total{path=\"/c/\",status=\"200\",reason=\"CRC-32 does not match\"} "
           "1\n",
           "qtelrec_records_stored_total{table=\"ev\"} 2\n",
           "qtelrec_records_quarantined_total 0\n", "qtelrec_commit_seconds_count 2\n",
           "qtelrec_commit_seconds_bucket{le=\"+Inf\"} 2\n",
           "# TYPE qtelrec_commit_seconds histogram\n",
           "qtelrec_in_flight 1\n",  // this request
       }) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << "\n" << metrics->body;
  }
}

// dump --json gives one object per record with its typed values; show prints each table's rows
// under a header of its fields.
TEST_F(CollectorOpsTest, DumpJsonAndShowGiveTypedRows) {
  {
    CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"));
    httplib::Client client("127.0.0.1", collector.port());
    ASSERT_TRUE(client.Post("/c/", Request(7), "application/octet-stream"));
  }
  std::string out;
  ASSERT_EQ(Collector("dump --json --db " + root_.Native("db"), &out), "0") << out;
  nlohmann::json line = nlohmann::json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(line["table"], "ev");
  EXPECT_EQ(line["table_id"], 5);
  EXPECT_EQ(line["values"]["n"], 7);  // a number, not text
  EXPECT_EQ(line["values"]["s"], "x");
  EXPECT_EQ(line["raw"].get<std::string>().substr(0, 4), "0500");
  out.clear();
  ASSERT_EQ(Collector("show --db " + root_.Native("db"), &out), "0") << out;
  EXPECT_NE(out.find("ev (1 record(s))\n  received (UTC)"), std::string::npos) << out;
  EXPECT_NE(out.find(" request n s"), std::string::npos) << out;
}

// A collection request of a public-information record (with its uuid) and one "ev" record.
std::string PageRequest(const FormatCatalogue& catalogue, const char16_t* uuid, int n,
                        const char16_t* text) {
  RecordBuffer pub, ev;
  pub.SetCatalogue(&catalogue);
  pub.SetTableName(u"pub");
  pub.AddText(u"type", u"7");
  pub.AddText(u"uuid", uuid);
  ev.SetCatalogue(&catalogue);
  ev.SetTableName(u"ev");
  ev.AddNumber(u"n", n);
  ev.AddText(u"s", text);
  EXPECT_TRUE(pub.Encode() && ev.Encode());
  ByteBuffer info;
  info.Append(pub.EncodedData(), pub.EncodedSize());
  return Framed(info, ev);
}

// The operator's view: its endpoints give the store's aggregates; the page builds every text
// from the store as text, never as markup.
TEST(OperatorViewTest, EndpointsGiveTheStoresNumbersAndThePageNeverTakesMarkup) {
  TestRoot root;
  FormatCatalogue catalogue;
  catalogue.ParseText(u"pub:1 type:byte uuid:binary\rev:5 n:int s:string\r");
  collector::SqliteStore store(root.Native("db"), collector::Store::Mode::kCreate);
  ASSERT_TRUE(store.ok() && store.Prepare(catalogue)) << store.error();
  int64_t now = 1700000000;
  for (int k = 0; k < 3; ++k) {
    std::string body =
        PageRequest(catalogue, k == 2 ? u"bb" : u"aa", k, u"<script>alert(1)</script>");
    collector::CollectionRequest request;
    std::string error;
    ASSERT_TRUE(collector::ParseCollectionRequest(catalogue, body, &request, &error)) << error;
    collector::Batch batch;
    batch.requests.push_back({store.NewId(), now - 600 + k * 60, request});
    ASSERT_EQ(store.Write(batch), "");
  }
  collector::OperatorView view(
      &store,
      [](int64_t, int64_t) {
        return std::vector<std::pair<std::string, collector::Store::Series>>{
            {"CRC-32 does not match", {{1699999800, 2}}}};
      },
      [now] { return now; }, "/usr/share/javascript/chart.js/chart.min.js");
  collector::HttpServer ui(collector::HttpServer::Limits{});
  collector::AddViewRoutes(&ui, &view);
  std::string error;
  int port = ui.Bind("127.0.0.1", 0, &error);
  ASSERT_GT(port, 0) << error;
  std::thread serving([&ui] { ui.Listen(); });
  httplib::Client client("127.0.0.1", port);
  auto get = [&](const std::string& path) {
    auto reply = client.Get(path.c_str());
    EXPECT_TRUE(reply) << path;
    return reply ? nlohmann::json::parse(reply->body) : nlohmann::json();
  };
  nlohmann::json records = get("/api/records?range=hour");
  EXPECT_EQ(records["bucket"], 60);
  ASSERT_EQ(records["tables"].size(), 1u);
  EXPECT_EQ(records["tables"][0]["table"], "ev");
  // Every minute of the hour up to now, the empty ones as 0; the records fell in minutes 49-51.
  ASSERT_EQ(records["buckets"].size(), 60u);
  EXPECT_EQ(records["buckets"][0], records["since"]);
  EXPECT_EQ(records["buckets"][59], now / 60 * 60);
  nlohmann::json expected = nlohmann::json::array();
  for (int i = 0; i < 60; ++i) expected.push_back(i >= 49 && i <= 51 ? 1 : 0);
  EXPECT_EQ(records["tables"][0]["counts"], expected);
  nlohmann::json requests = get("/api/requests?range=days");
  EXPECT_EQ(requests["bucket"], 3600);
  ASSERT_EQ(requests["buckets"].size(), 168u);
  EXPECT_EQ(requests["accepted"][167], 3);
  EXPECT_EQ(requests["accepted"][166], 0);
  EXPECT_EQ(requests["refused"][0]["reason"], "CRC-32 does not match");
  EXPECT_EQ(requests["refused"][0]["counts"][167], 2);
  EXPECT_EQ(get("/api/machines")["machines"], 2);
  EXPECT_EQ(get("/api/tables")["tables"], nlohmann::json::parse("[\"ev\"]"));
  nlohmann::json latest = get("/api/latest?table=ev&limit=2");
  ASSERT_EQ(latest["rows"].size(), 2u);
  // Identifiers and values as text: a 63-bit id would not survive a JavaScript number.
  EXPECT_EQ(latest["rows"][0]["values"]["n"], "2");
  EXPECT_TRUE(latest["rows"][0]["request_id"].is_string());
  EXPECT_EQ(latest["rows"][0]["values"]["s"], "<script>alert(1)</script>");
  EXPECT_EQ(get("/api/quarantine")["by_reason"].size(), 0u);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("textContent"), std::string::npos);
  EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page->body.find("http://"), std::string::npos);  // nothing fetched from outside
  auto library = client.Get("/chart.js");
  ASSERT_TRUE(library);
  if (std::filesystem::exists("/usr/share/javascript/chart.js/chart.min.js")) {
    EXPECT_EQ(library->status, 200);
    EXPECT_GT(library->body.size(), 10000u);
  }
  // Read only: nothing else answers.
  auto post = client.Post("/api/records", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  ui.Stop();
  serving.join();
}

// A store with records for the page: two tables, a text that looks like markup.
void FillForThePage(collector::Store* store, const FormatCatalogue& catalogue, int64_t now) {
  for (int k = 0; k < 4; ++k) {
    std::string body = PageRequest(catalogue, u"aa", k, u"<script>window.injected=1</script>");
    collector::CollectionRequest request;
    std::string error;
    ASSERT_TRUE(collector::ParseCollectionRequest(catalogue, body, &request, &error)) << error;
    collector::Batch batch;
    batch.requests.push_back({store->NewId(), now - 300 + k * 60, request});
    ASSERT_EQ(store->Write(batch), "");
  }
}

// The page in a real browser (Debian's chromium, driven through chromedriver): it loads without
// console errors, its charts are drawn, a value holding "<script>" shows as text and never
// runs, and a screenshot is kept as a test artifact.
TEST(OperatorViewTest, ThePageInAHeadlessBrowser) {
  if (access("/usr/bin/chromedriver", X_OK) != 0 || access("/usr/bin/chromium", X_OK) != 0) {
    GTEST_SKIP() << "no chromium and chromedriver here";
  }
  TestRoot root;
  FormatCatalogue catalogue;
  catalogue.ParseText(u"pub:1 type:byte uuid:binary\rev:5 n:int s:string\r");
  collector::SqliteStore store(root.Native("db"), collector::Store::Mode::kCreate);
  ASSERT_TRUE(store.ok() && store.Prepare(catalogue)) << store.error();
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  FillForThePage(&store, catalogue, now);
  collector::OperatorView view(
      &store,
      [](int64_t, int64_t) {
        return std::vector<std::pair<std::string, collector::Store::Series>>{};
      },
      [] { return static_cast<int64_t>(std::time(nullptr)); },
      "/usr/share/javascript/chart.js/chart.min.js");
  collector::HttpServer ui(collector::HttpServer::Limits{});
  collector::AddViewRoutes(&ui, &view);
  std::string error;
  int port = ui.Bind("127.0.0.1", 0, &error);
  ASSERT_GT(port, 0) << error;
  std::thread serving([&ui] { ui.Listen(); });

  // chromedriver on a port it picks itself (--port=0), read from its first lines.
  int to_us[2];
  ASSERT_EQ(pipe(to_us), 0);
  pid_t driver = fork();
  if (driver == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(to_us[1], 1);
    dup2(null, 2);
    close(to_us[0]);
    execl("/usr/bin/chromedriver", "chromedriver", "--port=0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_us[1]);
  int driver_port = 0;
  {
    const std::string kStarted = "started successfully on port ";
    std::string said;
    char c;
    while (driver_port == 0 && read(to_us[0], &c, 1) == 1) {
      said.push_back(c);
      size_t at = said.find(kStarted);
      if (c == '\n' && at != std::string::npos) driver_port = std::atoi(said.c_str() + at + kStarted.size());
    }
  }
  // Left open until it stops: it may say more, and a closed pipe would end it.
  httplib::Client wd("127.0.0.1", driver_port);
  wd.set_read_timeout(60, 0);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    auto status = wd.Get("/status");
    up = status && status->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto finish = [&] {
    kill(driver, SIGTERM);
    waitpid(driver, nullptr, 0);
    close(to_us[0]);
    ui.Stop();
    serving.join();
  };
  if (!up) {
    finish();
    FAIL() << "chromedriver did not start";
  }
  nlohmann::json caps = {{"capabilities",
                          {{"alwaysMatch",
                            {{"browserName", "chrome"},
                             {"goog:chromeOptions",
                              {{"binary", "/usr/bin/chromium"},
                               {"args",
                                {"--headless=new", "--no-sandbox", "--disable-gpu",
                                 "--disable-dev-shm-usage", "--window-size=1200,1800"}}}},
                             {"goog:loggingPrefs", {{"browser", "ALL"}}}}}}}};
  auto created = wd.Post("/session", caps.dump(), "application/json");
  std::string session;
  if (created && created->status == 200) {
    session = nlohmann::json::parse(created->body)["value"]["sessionId"].get<std::string>();
  }
  if (session.empty()) {
    finish();
    FAIL() << "no browser session: " << (created ? created->body : std::string("no answer"));
  }
  std::string base = "/session/" + session;
  auto script = [&](const std::string& body) {
    auto reply = wd.Post((base + "/execute/sync").c_str(),
                         nlohmann::json{{"script", body}, {"args", nlohmann::json::array()}}.dump(),
                         "application/json");
    return reply ? nlohmann::json::parse(reply->body)["value"] : nlohmann::json();
  };
  wd.Post((base + "/url").c_str(),
          nlohmann::json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/"}}.dump(),
          "application/json");
  // Drawn: the chart's canvas holds marks, the latest records' table has rows.
  const std::string marks =
      "const c = document.getElementById('records'); const d = c.getContext('2d')"
      ".getImageData(0, 0, c.width, c.height).data; let n = 0;"
      "for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++; return n;";
  int64_t drawn = 0;
  for (int i = 0; i < 50 && drawn == 0; ++i) {
    nlohmann::json n = script(marks);
    drawn = n.is_number() ? n.get<int64_t>() : 0;
    nlohmann::json rows = script("return document.querySelectorAll('#latest td').length;");
    if (drawn > 0 && (!rows.is_number() || rows.get<int>() == 0)) drawn = 0;
    if (drawn == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GT(drawn, 100) << "the records chart drew nothing";
  EXPECT_EQ(script("return [...document.querySelectorAll('#latest td')].some(td => "
                   "td.textContent === '<script>window.injected=1</script>');"),
            true);
  EXPECT_EQ(script("return window.injected === undefined;"), true);
  EXPECT_EQ(script("return document.getElementById('machines').textContent;"), "1");
  // No console errors.
  auto log = wd.Post((base + "/se/log").c_str(), R"({"type":"browser"})", "application/json");
  ASSERT_TRUE(log);
  nlohmann::json entries = nlohmann::json::parse(log->body)["value"];
  for (const auto& entry : entries) {
    EXPECT_NE(entry.value("level", ""), "SEVERE") << entry.dump();
  }
  // The screenshot, kept beside the test programs.
  auto shot = wd.Get((base + "/screenshot").c_str());
  ASSERT_TRUE(shot);
  std::string png = nlohmann::json::parse(shot->body)["value"].get<std::string>();
  EXPECT_GT(png.size(), 1000u);
  std::string bytes;  // decoded from base64
  uint32_t bits = 0;
  int held = 0;
  for (char c : png) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(digits, c);
    if (c == '=' || c == '\0' || at == nullptr) continue;
    bits = (bits << 6) | static_cast<uint32_t>(at - digits);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  std::filesystem::create_directories(QTELREC_TEST_ARTIFACTS);
  std::ofstream(std::string(QTELREC_TEST_ARTIFACTS) + "/operator-view.png", std::ios::binary)
      << bytes;
  wd.Delete(base.c_str());
  finish();
}

}  // namespace
}  // namespace qtelrec
