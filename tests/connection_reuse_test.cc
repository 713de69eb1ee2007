// The real HTTP helper keeps its connection for the requests that follow one another: an
// upload of the cache in many requests, a run of batches, the legacy channel's posts in a row
// each go over one connection to a loopback server that counts them, with the same bytes on
// the wire as on a new connection; so do senders that a host makes and releases one after
// another. A forked child never writes to its parent's connection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "collector/ingest/protocol.h"
#include "delivery/report_sender.h"
#include "delivery/transport.h"
#include "delivery/transport_holder.h"
#include "env/cache_files.h"
#include "frame/factory.h"
#include "platform/platform.h"
#include "publicinfo/public_info.h"
#include "support/fake_paths.h"
#include "support/module_copy.h"
#include "support/reply_server.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using platform::ScopedPlatformOverride;
using testing::ReplyServer;
using testing::TestRoot;

// Sets up a module folder whose control file points at the loopback server, and saved public
// information for the requests to carry. The server keeps the bytes and connection number of each
// request for the tests to compare.
class ConnectionReuseTest : public ::testing::Test {
 protected:
  ConnectionReuseTest()
      : server_(ReplyServer::Ok(collector::BuildReply("[common]\r\nresult=1\r\n")), nullptr,
                /*keep_requests=*/true),
        paths_(root_.Wide("module/" + testing::ModuleFile("qtelrec"))),
        scope_(&paths_) {
    // Comes before the control file is written, since that file contains the server's base_url().
    server_.Start();
    SetLegacyTransport(&legacy_);  // made with the module-wide state in a loaded module
    root_.MakeFolder("module");
    root_.MakeFolder("work");
    root_.Write("module/qfmt.dat", "pub:1 type:byte\r\nev:5 n:int s:string\r\n");
    root_.Write("module/qctrl.dat",
                "[common]\r\nproduct=2\r\nserver2=" + server_.base_url() + "/c/\r\n");
    testing::PlaceHelperInWorkFolder(root_, QTELREC_HELPER_FILE);
    PublicInfoImpl info;
    EXPECT_EQ(info.Init(), 1);
    EXPECT_EQ(info.SavePublicInfo("\x01\x00\x07", 3), 1);
  }

  // A record of table ev: n, then a string of `length` bytes.
  static std::string Record(int n, size_t length) {
    // The length field has two bytes, so `length` must not exceed 65535. Record(1, 90) is 05 00,
    // 01 00 00 00, 5A 00 and then 90 times 'b', 98 bytes in all.
    std::string r("\x05\x00", 2);
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    r.push_back(static_cast<char>(length & 0xFF));
    r.push_back(static_cast<char>(length >> 8));
    return r + std::string(length, static_cast<char>('a' + n % 26));
  }

  // The head that every request carries, for a body of `size` bytes.
  std::string Head(size_t size) const {
    return "POST /c/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
           "\r\nAccept: */*\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(size) + "\r\n\r\n";
  }

  // The destructor body runs before the members are destroyed, so the module-wide pointer is
  // cleared while legacy_ still exists and is never left dangling.
  ~ConnectionReuseTest() override { SetLegacyTransport(nullptr); }

  // Declaration order matters here: paths_ is built from root_, and scope_ holds a pointer to
  // paths_. Destruction runs in reverse, so the override ends before the object it points to goes
  // away.
  TestRoot root_;
  ReplyServer server_;
  TransportHolder legacy_;
  testing::FakePaths paths_;
  ScopedPlatformOverride scope_;
};

// The cases share one server and run in order, so the single connection must last through the
// whole table, across the change from one sender or channel to the next.
TEST_F(ConnectionReuseTest, RequestsInARowGoOverOneConnectionWithTheSameBytes) {
  struct Case {
    const char* what;
    std::function<void(const std::string& url, std::multiset<std::string>* records)> run;
    size_t requests;
  } cases[] = {
      {"SendCached of 120 cache files",
       [](const std::string&, std::multiset<std::string>* records) {
         std::u16string folder = CacheFolder(2);
         for (int n = 0; n < 120; ++n) {
           std::string r = Record(n, 90);
           std::u16string name = CacheFileName(5, r.data(), r.size());
           char tick[8];
           std::snprintf(tick, sizeof tick, "%x", n);
           // The part after the last '-' becomes n in hex, for example 77 for n = 119, which gives
           // each of the 120 files its own ending.
           name =
               name.substr(0, name.find_last_of(u'-') + 1) + platform::Utf8ToUtf16(tick) + u".ich";
           ASSERT_TRUE(WriteCacheFile(folder + name, r.data(), r.size()));
           records->insert(r);
         }
         ReportSenderImpl sender;
         ASSERT_EQ(sender.Init(), 1);
         EXPECT_EQ(sender.SendCached(nullptr), 1);
         EXPECT_TRUE(ListCacheFiles(folder, u"*.ich").empty());
       },
       4},
      {"SendBatch three times",
       [](const std::string&, std::multiset<std::string>* records) {
         ReportSenderImpl sender;
         ASSERT_EQ(sender.Init(), 1);
         for (int n = 0; n < 3; ++n) {
           std::string r = Record(n, 1000);
           records->insert(r);
           ASSERT_EQ(sender.AddRecord(r.data(), static_cast<int32_t>(r.size())), 1);
           EXPECT_EQ(sender.SendBatch(), 1);
         }
       },
       3},
      {"senders from the factory, each released after its batch",
       [](const std::string&, std::multiset<std::string>* records) {
         for (int n = 0; n < 3; ++n) {
           // Each sender is released before the next one is made, so a connection that serves all
           // three cannot belong to a sender.
           auto* sender = static_cast<ReportSender*>(CreateInterface(QTELREC_ID_REPORT_SENDER));
           ASSERT_NE(sender, nullptr);
           EXPECT_EQ(sender->Init(), 1);
           std::string r = Record(n, 100);
           records->insert(r);
           EXPECT_EQ(sender->AddRecord(r.data(), static_cast<int32_t>(r.size())), 1);
           EXPECT_EQ(sender->SendBatch(), 1);
           sender->Release();
         }
       },
       3},
      {"legacy posts in a row",
       [](const std::string& url, std::multiset<std::string>* records) {
         for (int n = 0; n < 4; ++n) {
           std::string body = Record(n, 200), reply;
           records->insert(body);
           EXPECT_EQ(
               LegacyPost(url.c_str(), body.data(), static_cast<int32_t>(body.size()), 30, &reply),
               1);
         }
       },
       4},
  };
  // The server's list of requests grows over all cases; `seen` is the index at which the current
  // case's requests begin.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::multiset<std::string> records;
    // An ASSERT that fails inside a lambda leaves only the lambda, so the checks below still run
    // for that case.
    c.run(server_.base_url() + "/c/", &records);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size() - seen, c.requests);
    // This count is a total since the server started, not one per case, so it stays 1 to the end.
    EXPECT_EQ(server_.counters().connections, 1u);
    std::multiset<std::string> posted;
    for (size_t i = seen; i < requests.size(); ++i) {
      const std::string& bytes = requests[i].bytes;
      EXPECT_EQ(requests[i].connection, 1u);
      size_t end = bytes.find("\r\n\r\n") + 4;
      std::string body = bytes.substr(end);
      EXPECT_EQ(bytes.substr(0, end), Head(body.size()));
      // Ten header bytes come before the three of public information. Legacy bodies can't match:
      // from offset 8 on they hold only letters.
      if (body.size() > 13 && body.compare(10, 3, "\x01\x00\x07", 3) == 0) {
        // A collection request: its header and the public information, then whole records.
        EXPECT_EQ(static_cast<uint8_t>(body[0]) | static_cast<uint8_t>(body[1]) << 8, body.size());
        // Each step covers 8 fixed bytes plus the string, whose length is at offsets 6 and 7 of
        // the record. With a 90-byte string, `at` goes from 13 to 111. A length that runs past the
        // body gives a cut-off record, which fails the comparison below.
        for (size_t at = 13; at + 8 <= body.size();) {
          size_t length = static_cast<uint8_t>(body[at + 6]) | static_cast<uint8_t>(body[at + 7])
                                                                   << 8;
          posted.insert(body.substr(at, 8 + length));
          at += 8 + length;
        }
      } else {
        posted.insert(body);
      }
    }
    // Comparing multisets ignores the order and the grouping into requests, yet a lost, repeated
    // or altered record still shows.
    EXPECT_EQ(posted, records);
    seen = requests.size();
  }
}

TEST_F(ConnectionReuseTest, AForkedChildMakesItsOwnConnection) {
  std::string url = server_.base_url() + "/c/";
  auto post = [&url](const std::string& body) {
    std::string reply;
    return LegacyPost(url.c_str(), body.data(), static_cast<int32_t>(body.size()), 30, &reply);
  };
  // The parent posts before the fork so that the child inherits a transport whose connection is
  // already open.
  ASSERT_EQ(post("parent, first"), 1);
  pid_t child = fork();
  // The child reports through its exit code, because a failed expectation there would not reach
  // the parent's test result. _exit keeps it from running the rest of the test and the destructors
  // of the inherited fixture.
  if (child == 0) _exit(post("child") == 1 && post("child again") == 1 ? 0 : 1);
  int status = 0;
  // Waiting here puts the parent's second post after both of the child's, when the child has
  // already exited.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(post("parent, second"), 1);

  // The four bodies differ, so each can serve as the key that tells which post used which
  // connection.
  std::map<std::string, uint64_t> connection_of;
  for (const auto& r : server_.requests()) {
    connection_of[r.bytes.substr(r.bytes.find("\r\n\r\n") + 4)] = r.connection;
  }
  // Must hold before the lookups below, since operator[] would add a missing body with connection
  // 0.
  ASSERT_EQ(connection_of.size(), 4u);
  // The same number as before the fork shows that neither the child's posts nor its exit cost the
  // parent its connection.
  EXPECT_EQ(connection_of["parent, second"], connection_of["parent, first"]);
  EXPECT_NE(connection_of["child"], connection_of["parent, first"]);
  EXPECT_EQ(connection_of["child again"], connection_of["child"]);
}

}  // namespace
}  // namespace qtelrec
