// The reference collector as its operators run it: a port in use is refused, SIGTERM finishes
// the requests in flight and exits 0, show and dump never make a database, every subcommand
// answers --help, and each request gets one log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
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
#include <set>
#include <thread>

#include "collector/http/http_server.h"
#include "collector/http/routes.h"
#include "collector/view/operator_view.h"
#include "collector/ingest/protocol.h"
#include "collector/store/clickhouse/clickhouse_store.h"
#include "collector/store/sqlite/sqlite_store.h"
#include "delivery/uploader.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"
#include "support/clickhouse_server.h"
#include "support/collector_process.h"
#include "support/read_result.h"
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

// The operator's view listens on loopback whatever address collection is served on, unless
// --ui-address names another.
TEST_F(CollectorOpsTest, TheOperatorsViewListensOnLoopbackUnlessToldOtherwise) {
  auto answers = [](const char* address, int port) {
    httplib::Client client(address, port);
    client.set_connection_timeout(60, 0);
    client.set_read_timeout(60, 0);
    auto reply = client.Get("/healthz");
    return reply && reply->status == 200;
  };
  {
    CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("a.db"),
                               {"--address", "127.0.0.2", "--ui-port", "0"});
    EXPECT_EQ(collector.base_url().rfind("http://127.0.0.2:", 0), 0u) << collector.base_url();
    EXPECT_TRUE(answers("127.0.0.2", collector.port()));
    EXPECT_TRUE(answers("127.0.0.1", collector.ui_port()));
    EXPECT_FALSE(answers("127.0.0.2", collector.ui_port()));
  }
  {
    CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("b.db"),
                               {"--ui-port", "0", "--ui-address", "127.0.0.3"});
    EXPECT_TRUE(answers("127.0.0.3", collector.ui_port()));
    EXPECT_FALSE(answers("127.0.0.1", collector.ui_port()));
  }
}

// /metrics tells requests by status and reason, records stored per table, quarantined parts,
// commit latencies and connections in flight, in the Prometheus text format; a refusal's reason
// is the same words in the module's reply, the request log and /metrics.
TEST_F(CollectorOpsTest, MetricsCountRequestsRecordsAndCommits) {
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"), {},
                             root_.Native("log"));
  auto client = Client(collector.port());
  ASSERT_TRUE(client->Post("/c/", Request(1), "application/octet-stream"));
  ASSERT_TRUE(client->Post("/c/", Request(2), "application/octet-stream"));
  std::string bad = Request(1);
  bad[6] = static_cast<char>(bad[6] ^ 1);
  auto refused = client->Post("/c/", bad, "application/octet-stream");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->body.find("result=0\r\nerror=CRC-32 does not match\r\n"), std::string::npos)
      << refused->body;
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
  EXPECT_EQ(collector.Stop(), 0);
  std::string log = ReadAll(root_.Native("log"));
  EXPECT_NE(log.find("refused=\"CRC-32 does not match\""), std::string::npos) << log;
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

// A store that opens but whose reads fail (a table of it gone, as a damaged or foreign
// database has) is never shown as an empty one: the view answers 503 with the store's reason
// for each endpoint whose read fails, and show and dump say why and exit 1.
TEST_F(CollectorOpsTest, AReadThatFailsIsReportedNeverAnEmptyStore) {
  {
    CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"));
    httplib::Client client("127.0.0.1", collector.port());
    ASSERT_TRUE(client.Post("/c/", Request(7), "application/octet-stream"));
  }
  std::string db = root_.Native("db");
  auto damage = [&db](const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    sqlite3_close(handle);
  };
  auto answer = [&db](const std::string& path) {
    collector::SqliteStore store(db, collector::Store::Mode::kExisting);
    EXPECT_TRUE(store.ok()) << store.error();
    collector::OperatorView view(
        &store, [](int64_t, int64_t) { return collector::Reader::TableSeries(); },
        [] { return int64_t{1700000000}; }, "");
    return view.Answer(path, [](const std::string& name) {
      return name == "table" ? std::string("ev") : std::string();
    });
  };
  std::string out;

  damage("DROP TABLE qtelrec_quarantine");
  collector::ViewAnswer quarantine = answer("/api/quarantine");
  EXPECT_EQ(quarantine.status, 503);
  EXPECT_NE(quarantine.body.find("store unavailable: SQLite: no such table: qtelrec_quarantine"),
            std::string::npos)
      << quarantine.body;
  EXPECT_EQ(answer("/api/machines").status, 200);  // the other reads still answer
  EXPECT_EQ(Collector("show --db " + db, &out), "1") << out;
  EXPECT_NE(out.find("no such table: qtelrec_quarantine"), std::string::npos) << out;
  EXPECT_EQ(out.find("record(s) stored"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(Collector("dump --db " + db, &out), "0") << out;  // dump reads no quarantine
  EXPECT_NE(out.find("\t5\t"), std::string::npos) << out;

  damage("ALTER TABLE ev RENAME TO gone");
  collector::ViewAnswer latest = answer("/api/latest");
  EXPECT_EQ(latest.status, 503);
  EXPECT_NE(latest.body.find("no such table: ev"), std::string::npos) << latest.body;
  for (const char* command : {"dump", "dump --json"}) {
    out.clear();
    EXPECT_EQ(Collector(std::string(command) + " --db " + db, &out), "1") << command << out;
    EXPECT_NE(out.find("no such table: ev"), std::string::npos) << command << out;
  }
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
    collector::Refusal error = collector::Refusal::kNone;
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
    collector::Refusal error = collector::Refusal::kNone;
    ASSERT_TRUE(collector::ParseCollectionRequest(catalogue, body, &request, &error)) << error;
    collector::Batch batch;
    batch.requests.push_back({store->NewId(), now - 300 + k * 60, request});
    ASSERT_EQ(store->Write(batch), "");
  }
}

// The operator's view over a store, served on a free loopback port until destroyed.
class ViewServer {
 public:
  explicit ViewServer(collector::Store* store)
      : view_(
            store,
            [](int64_t, int64_t) {
              return std::vector<std::pair<std::string, collector::Store::Series>>{};
            },
            [] { return static_cast<int64_t>(std::time(nullptr)); },
            "/usr/share/javascript/chart.js/chart.min.js"),
        ui_(collector::HttpServer::Limits{}) {
    collector::AddViewRoutes(&ui_, &view_);
    std::string error;
    port_ = ui_.Bind("127.0.0.1", 0, &error);
    if (port_ > 0) serving_ = std::thread([this] { ui_.Listen(); });
  }
  ~ViewServer() {
    ui_.Stop();
    if (serving_.joinable()) serving_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  collector::OperatorView view_;
  collector::HttpServer ui_;
  std::thread serving_;
  int port_ = -1;
};

// Debian's chromium, headless, driven through chromedriver (on a port it picks itself, read
// from its first line), both stopped by their process ids when this goes.
class Browser {
 public:
  static bool Installed() {
    return access("/usr/bin/chromedriver", X_OK) == 0 && access("/usr/bin/chromium", X_OK) == 0;
  }

  Browser() {
    // chromedriver takes a free port on ::1, then binds the same number on 127.0.0.1, where a
    // socket of a test running beside this one may hold it; it exits then ("IPv4 port not
    // available") and is started again, a few times.
    int port = 0;
    std::string said;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      if (attempt > 0) Stop();
      port = Launch(&said);
    }
    if (port == 0) {
      error_ = "chromedriver did not start: " + said;
      return;
    }
    wd_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    wd_->set_read_timeout(60, 0);
    if (!WaitFor([&] {
          auto status = wd_->Get("/status");
          return status && status->status == 200;
        })) {
      error_ = "chromedriver did not start: " + said;
      return;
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
    auto created = wd_->Post("/session", caps.dump(), "application/json");
    if (created && created->status == 200) {
      session_ = "/session/" +
                 nlohmann::json::parse(created->body)["value"]["sessionId"].get<std::string>();
    } else {
      error_ = "no browser session: " + (created ? created->body : std::string("no answer"));
    }
  }
  ~Browser() {
    if (!session_.empty()) wd_->Delete(session_.c_str());
    Stop();
  }
  bool ok() const { return !session_.empty(); }
  const std::string& error() const { return error_; }

  void Open(const std::string& url) {
    wd_->Post((session_ + "/url").c_str(), nlohmann::json{{"url", url}}.dump(),
              "application/json");
  }
  // What a script run in the page returns.
  nlohmann::json Script(const std::string& body) {
    auto reply = wd_->Post(
        (session_ + "/execute/sync").c_str(),
        nlohmann::json{{"script", body}, {"args", nlohmann::json::array()}}.dump(),
        "application/json");
    return reply ? nlohmann::json::parse(reply->body)["value"] : nlohmann::json();
  }
  // Polls a script until it returns true (the page refreshes on its own).
  bool WaitUntil(const std::string& body) {
    return WaitFor([&] { return Script(body) == true; });
  }
  nlohmann::json ConsoleLog() {
    auto log = wd_->Post((session_ + "/se/log").c_str(), R"({"type":"browser"})",
                         "application/json");
    return log ? nlohmann::json::parse(log->body)["value"] : nlohmann::json::array();
  }
  // The page as a PNG, kept as a test artifact under `name`.
  std::string Screenshot(const std::string& name) {
    auto shot = wd_->Get((session_ + "/screenshot").c_str());
    if (!shot) return std::string();
    std::string png = nlohmann::json::parse(shot->body)["value"].get<std::string>();
    std::string bytes;  // decoded from base64
    uint32_t bits = 0;
    int held = 0;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (char c : png) {
      const char* at = std::strchr(digits, c);
      if (c == '=' || c == '\0' || at == nullptr) continue;
      bits = (bits << 6) | static_cast<uint32_t>(at - digits);
      held += 6;
      if (held >= 8) {
        held -= 8;
        bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
      }
    }
    std::filesystem::create_directories(QTELREC_TEST_ARTIFACTS);
    std::ofstream(std::string(QTELREC_TEST_ARTIFACTS) + "/" + name, std::ios::binary) << bytes;
    return bytes;
  }

 private:
  // Starts chromedriver; the port it says it listens on, or 0 when it exits before saying one
  // (what it printed is left in *said).
  int Launch(std::string* said) {
    int to_us[2];
    if (pipe(to_us) != 0) return 0;
    driver_ = fork();
    if (driver_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(to_us[1], 1);
      dup2(null, 2);
      close(to_us[0]);
      execl("/usr/bin/chromedriver", "chromedriver", "--port=0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_us[1]);
    // Left open until it stops: it may say more, and a closed pipe would end it.
    output_ = to_us[0];
    int port = 0;
    const std::string kStarted = "started successfully on port ";
    said->clear();
    char c;
    while (port == 0 && read(output_, &c, 1) == 1) {
      said->push_back(c);
      size_t at = said->find(kStarted);
      if (c == '\n' && at != std::string::npos) {
        port = std::atoi(said->c_str() + at + kStarted.size());
      }
    }
    return port;
  }
  void Stop() {
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      waitpid(driver_, nullptr, 0);
      driver_ = -1;
    }
    if (output_ >= 0) close(output_);
    output_ = -1;
  }

  pid_t driver_ = -1;
  int output_ = -1;
  std::unique_ptr<httplib::Client> wd_;
  std::string session_;
  std::string error_;
};

// The number of the records chart's canvas pixels that hold a mark.
constexpr char kMarks[] =
    "const c = document.getElementById('records'); const d = c.getContext('2d')"
    ".getImageData(0, 0, c.width, c.height).data; let n = 0;"
    "for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++; return n;";

// The page in a real browser: it loads without console errors, its charts are drawn, a value
// holding "<script>" shows as text and never runs, and a screenshot is kept as a test artifact.
TEST(OperatorViewTest, ThePageInAHeadlessBrowser) {
  if (!Browser::Installed()) GTEST_SKIP() << "no chromium and chromedriver here";
  TestRoot root;
  FormatCatalogue catalogue;
  catalogue.ParseText(u"pub:1 type:byte uuid:binary\rev:5 n:int s:string\r");
  collector::SqliteStore store(root.Native("db"), collector::Store::Mode::kCreate);
  ASSERT_TRUE(store.ok() && store.Prepare(catalogue)) << store.error();
  FillForThePage(&store, catalogue, static_cast<int64_t>(std::time(nullptr)));
  ViewServer server(&store);
  ASSERT_GT(server.port(), 0);
  Browser browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  browser.Open(server.url());
  // Drawn: the chart's canvas holds marks, the latest records' table has rows.
  ASSERT_TRUE(browser.WaitUntil(std::string("return (() => {") + kMarks + "})() > 100 && "
                                "document.querySelectorAll('#latest td').length > 0;"))
      << "the records chart drew nothing";
  EXPECT_EQ(browser.Script("return [...document.querySelectorAll('#latest td')].some(td => "
                           "td.textContent === '<script>window.injected=1</script>');"),
            true);
  EXPECT_EQ(browser.Script("return window.injected === undefined;"), true);
  EXPECT_EQ(browser.Script("return document.getElementById('machines').textContent;"), "1");
  for (const auto& entry : browser.ConsoleLog()) {
    EXPECT_NE(entry.value("level", ""), "SEVERE") << entry.dump();
  }
  EXPECT_EQ(browser.Screenshot("operator-view.png").substr(1, 3), "PNG");
}

// The page over ClickHouse, as an operator meets it: a 63-bit request id shown digit for digit;
// an hour with one busy minute drawn as sixty bars, each labelled once, zero but for that
// minute; the store stopped: the "store unavailable" state, the endpoints answering 503.
TEST(OperatorViewTest, ThePageShowsExactIdsEveryMinuteAndAStoreThatIsDown) {
  if (!Browser::Installed()) GTEST_SKIP() << "no chromium and chromedriver here";
  if (testing::ClickHouseServer::Program().empty()) GTEST_SKIP() << "no clickhouse-server";
  auto clickhouse = std::make_unique<testing::ClickHouseServer>();
  ASSERT_TRUE(clickhouse->ok()) << clickhouse->error();
  FormatCatalogue catalogue;
  catalogue.ParseText(u"pub:1 type:byte uuid:binary\rev:5 n:int s:string\r");
  collector::ClickHouseStore store(clickhouse->url(), "page", collector::Store::Mode::kCreate);
  ASSERT_TRUE(store.ok() && store.Prepare(catalogue)) << store.error();
  // Five requests in one minute, a quarter of an hour ago; the newest one's id is one that a
  // JavaScript number cannot hold (19 digits, the last two not both zero: a double keeps 17).
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t busy = now / 60 * 60 - 15 * 60;
  std::string id;
  int added = 0;
  for (int k = 0; k < 5 || id.size() != 19 || id.substr(17) == "00"; ++k, ++added) {
    ASSERT_LT(k, 50) << "no 19-digit id came";
    collector::CollectionRequest request;
    collector::Refusal error = collector::Refusal::kNone;
    ASSERT_TRUE(collector::ParseCollectionRequest(catalogue, PageRequest(catalogue, u"aa", k, u"x"),
                                                  &request, &error))
        << error;
    int64_t stored = store.NewId();
    ASSERT_GT(stored, 0) << store.error();
    collector::Batch batch;
    batch.requests.push_back({stored, busy + k % 60, request});
    ASSERT_EQ(store.Write(batch), "");
    id = std::to_string(stored);
  }
  ViewServer server(&store);
  ASSERT_GT(server.port(), 0);
  Browser browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  browser.Open(server.url());
  ASSERT_TRUE(browser.WaitUntil("return document.querySelectorAll('#latest td').length > 0;"));
  // The newest record's row: its request column holds the id as stored.
  EXPECT_EQ(browser.Script("return document.querySelectorAll('#latest tr')[1].cells[1].textContent;"),
            id);
  // Sixty bars from the hour's first minute to now, every label its own; zero but the busy one.
  nlohmann::json chart = browser.Script(
      "const c = Chart.getChart('records'); return {labels: c.data.labels, "
      "data: c.data.datasets.map(d => d.data), type: c.config.type};");
  EXPECT_EQ(chart["type"], "bar");
  ASSERT_EQ(chart["labels"].size(), 60u) << chart.dump();
  std::set<std::string> labels;
  size_t busy_bar = 60;
  char minute[8];
  time_t busy_time = static_cast<time_t>(busy);
  std::strftime(minute, sizeof minute, "%H:%M", std::gmtime(&busy_time));
  for (size_t i = 0; i < chart["labels"].size(); ++i) {
    labels.insert(chart["labels"][i].get<std::string>());
    if (chart["labels"][i] == minute) busy_bar = i;
  }
  EXPECT_EQ(labels.size(), 60u) << chart.dump();
  ASSERT_LT(busy_bar, 60u) << "no bar for " << minute << ": " << chart.dump();
  ASSERT_EQ(chart["data"].size(), 1u) << chart.dump();
  nlohmann::json expected = nlohmann::json::array();
  for (size_t i = 0; i < 60; ++i) expected.push_back(i == busy_bar ? added : 0);
  EXPECT_EQ(chart["data"][0], expected) << chart.dump();

  // The store stopped: the page says so, and the endpoints answer 503 with the reason.
  clickhouse.reset();
  EXPECT_TRUE(browser.WaitUntil(
      "return document.body.classList.contains('unavailable') && "
      "getComputedStyle(document.getElementById('unavailable')).display !== 'none' && "
      "document.getElementById('unavailable').textContent.includes('Store unavailable: "
      "ClickHouse');"))
      << browser.Script("return document.body.outerHTML;");
  browser.Screenshot("operator-view-store-unavailable.png");
  httplib::Client client("127.0.0.1", server.port());
  auto answer = client.Get("/api/records?range=hour");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_NE(answer->body.find("store unavailable"), std::string::npos) << answer->body;
}

}  // namespace
}  // namespace qtelrec
