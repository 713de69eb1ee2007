// The reference collector as its operators run it: a port in use is refused, SIGTERM finishes
// the requests in flight and exits 0, show and dump never make a database, every subcommand
// answers --help, and each request gets one log line.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "collector/protocol.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "support/collector_process.h"
#include "support/process.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::CollectorProcess;
using testing::TestRoot;

constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int s:string\r\n";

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
  std::string body(10, '\0');
  body += std::string("\x01\x00\x07", 3);
  body.append(reinterpret_cast<const char*>(record.EncodedData()), record.EncodedSize());
  body[0] = static_cast<char>(body.size() & 0xFF);
  body[1] = static_cast<char>(body.size() >> 8);
  body[2] = 2;
  body[3] = 1;
  body[4] = 2;
  uint32_t crc = platform::Crc32(body.data() + 10, body.size() - 10);
  for (int i = 0; i < 4; ++i) body[6 + i] = static_cast<char>(crc >> (8 * i));
  return body;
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
  CollectorProcess collector(root_.Native("qfmt.dat"), root_.Native("db"), {"--fault", "delay=600"},
                             root_.Native("log"));
  httplib::Client client("127.0.0.1", collector.port());
  int status = 0;
  std::string body;
  std::thread post([&] {
    if (auto reply = client.Post("/c/", Request(7), "application/octet-stream")) {
      status = reply->status;
      body = reply->body;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
  for (const char* command : {"serve", "show", "dump", "redecode"}) {
    SCOPED_TRACE(command);
    out.clear();
    EXPECT_EQ(Collector(std::string(command) + " --help", &out), "0") << out;
    EXPECT_NE(out.find("usage: qtelrec-collector"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace qtelrec
