// No accepted record lost: system calls of the POSIX backend fail as they do on a machine out of
// descriptors, with a full disk or a failing disk, while records are written and uploaded to
// the reference collector. Whatever fails, every record whose save reported success is stored
// by the collector or still cached, a save that failed leaves nothing, and a result of 1 means
// everything went.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "capture/record_decoder.h"
#include "capture/record_writer.h"
#include "collector/ingest/protocol.h"
#include "delivery/report_sender.h"
#include "legacy/legacy_report.h"
#include "platform/platform.h"
#include "publicinfo/public_info.h"
#include "support/collector_process.h"
#include "support/fake_paths.h"
#include "support/module_copy.h"
#include "support/system_call_faults.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::Fault;
using testing::SystemCallFaults;
using testing::TestRoot;

constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int\r\n";
constexpr char kCache[] = "ProgramData/Varnel/plx/qich2";  // as the module spells it
constexpr int kRecords = 5;

class NoLossTest : public ::testing::Test {
 protected:
  NoLossTest() : paths_(root_.Wide("module/" + testing::ModuleFile("qtelrec"))), use_(&paths_) {
    root_.Write("module/qfmt.dat", kFormats);
    root_.Write("collector/qfmt.dat", kFormats);
    testing::PlaceHelperInWorkFolder(root_, QTELREC_HELPER_FILE);
  }

  // Starts a collector and points the product's server at it. The control file is read once
  // per process: every later collector listens on the first one's port.
  void Serve(std::vector<std::string> options = {}) {
    if (port_ != 0) options.insert(options.end(), {"--port", std::to_string(port_)});
    collector_ = std::make_unique<testing::CollectorProcess>(root_.Native("collector/qfmt.dat"),
                                                             root_.Native("collector/db"), options);
    if (port_ == 0) {
      port_ = collector_->port();
      root_.Write("module/qctrl.dat", "[common]\r\nproduct=2\r\nserver1=" + collector_->base_url() +
                                          "/c/\r\n[ev]\r\npriority=1\r\n");
    }
    PublicInfoImpl info;
    info.Init();
    ASSERT_EQ(info.SavePublicInfo("\x01\x00\x07", 3), 1);
  }

  // Saves records n = first .. first + count - 1; the decoded texts of those accepted.
  std::set<std::string> Save(int first, int count) {
    std::set<std::string> accepted;
    RecordWriterImpl writer;
    EXPECT_EQ(writer.Init(), 1);
    for (int n = first; n < first + count; ++n) {
      writer.Reset();
      writer.SetTable(u"ev");
      writer.AddInt(u"n", n);
      if (writer.SaveToCache(0) == 1) accepted.insert("ev:5&n=" + std::to_string(n));
    }
    return accepted;
  }

  int Upload() {
    ReportSenderImpl sender;
    return sender.Init() == 1 ? sender.SendCached(nullptr) : -1;
  }

  // The decoded texts of the cached files; every file must decode.
  std::multiset<std::string> Cached() {
    std::multiset<std::string> texts;
    RecordDecoderImpl decoder;
    EXPECT_EQ(decoder.Init(), 1);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.Native(kCache), ec)) {
      std::u16string name = testing::U16(e.path().filename().string());
      EXPECT_EQ(decoder.DecodeFile(name.c_str()), 1) << e.path() << " is not a whole record";
      texts.insert(testing::U8(decoder.GetText()));
    }
    return texts;
  }

  std::multiset<std::string> Stored() {
    std::multiset<std::string> texts;
    for (const auto& r : testing::StoredRecords(root_.Native("collector/db"))) {
      if (r.table_name == "ev") texts.insert(r.decoded);
    }
    return texts;
  }

  TestRoot root_;
  testing::FakePaths paths_;
  platform::ScopedPlatformOverride use_;
  std::unique_ptr<testing::CollectorProcess> collector_;
  int port_ = 0;
};

TEST_F(NoLossTest, FailedSystemCallsLoseNoAcceptedRecord) {
  struct Case {
    const char* what;
    std::vector<Fault> while_saving;
    std::vector<Fault> while_uploading;
    int saved;   // records whose save reports success
    int result;  // of the upload under the faults
    int stored;  // records stored by that upload
  } cases[] = {
      {"no fault", {}, {}, 5, 1, 5},
      {"out of descriptors for every cache file",
       {},
       {{Call::kOpen, 1, EMFILE, true, ".ich"}},
       5,
       0,
       0},
      {"the system's file table full for the third cache file",
       {},
       {{Call::kOpen, 3, ENFILE, false, ".ich"}},
       5,
       0,
       4},
      {"cache files not readable", {}, {{Call::kOpen, 1, EACCES, true, ".ich"}}, 5, 0, 0},
      {"an I/O error reading the second cache file",
       {},
       {{Call::kRead, 2, EIO, false, ".ich"}},
       5,
       0,
       4},
      {"the disk full from the third save on",
       {{Call::kWrite, 3, ENOSPC, true, "qich2"}},
       {},
       2,
       1,
       2},
      {"the link into place failing from the fourth save on",
       {{Call::kLink, 4, EIO, true, "qich2"}},
       {},
       3,
       1,
       3},
      {"a close that reports a lost write", {{Call::kClose, 2, EIO, false, "qich2"}}, {}, 4, 1, 4},
      {"accepted files that cannot be deleted",
       {},
       {{Call::kUnlink, 1, EIO, true, ".ich"}},
       5,
       1,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_.Native("ProgramData"));
    fs::remove_all(root_.Native("collector/db"));
    Serve();
    std::set<std::string> accepted;
    {
      SystemCallFaults faults(c.while_saving);
      accepted = Save(1, kRecords);
    }
    EXPECT_EQ(static_cast<int>(accepted.size()), c.saved);
    // A failed save leaves nothing behind: the cache holds exactly the accepted records.
    std::multiset<std::string> cached = Cached();
    EXPECT_EQ(std::set<std::string>(cached.begin(), cached.end()), accepted);
    EXPECT_EQ(cached.size(), accepted.size());
    {
      SystemCallFaults faults(c.while_uploading);
      EXPECT_EQ(Upload(), c.result);
    }
    collector_->Stop();
    std::multiset<std::string> stored = Stored();
    EXPECT_EQ(static_cast<int>(stored.size()), c.stored);
    // Every accepted record is stored or still cached.
    cached = Cached();
    for (const auto& record : accepted) {
      EXPECT_TRUE(stored.count(record) + cached.count(record) > 0) << "lost " << record;
    }
    // Once the faults are gone, the rest goes.
    Serve();
    EXPECT_EQ(Upload(), 1);
    collector_->Stop();
    stored = Stored();
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), accepted);
    EXPECT_TRUE(Cached().empty());
  }
}

// A request the server accepts deletes exactly the files that were in it; one it refuses
// deletes none. (A reply damaged after the server stored the request keeps the files too: they
// are sent again, so stored at least once; the reliability test covers those.)
TEST_F(NoLossTest, AcceptedRequestsDeleteTheirFilesAndRefusedOnesNone) {
  for (const char* fault : {"", "refuse"}) {
    SCOPED_TRACE(fault);
    fs::remove_all(root_.Native("ProgramData"));
    fs::remove_all(root_.Native("collector/db"));
    bool refused = *fault != '\0';
    Serve(refused ? std::vector<std::string>{"--fault", fault} : std::vector<std::string>{});
    std::set<std::string> accepted = Save(1, 60);  // about 6 bytes each: two requests
    ASSERT_EQ(accepted.size(), 60u);
    {
      // One file unreadable: it is in no request and stays whatever the server says.
      SystemCallFaults faults({{Call::kOpen, 7, EACCES, false, ".ich"}});
      EXPECT_EQ(Upload(), 0);
    }
    collector_->Stop();
    std::multiset<std::string> stored = Stored();
    std::multiset<std::string> cached = Cached();
    EXPECT_EQ(stored.size(), refused ? 0u : 59u);
    EXPECT_EQ(cached.size(), refused ? 60u : 1u);
    for (const auto& record : accepted) {
      EXPECT_EQ(stored.count(record) + cached.count(record), 1u) << record;
    }
  }
}

// A legacy report queued on a full disk leaves no broken queue file behind.
TEST_F(NoLossTest, AQueueWriteOnAFullDiskLeavesNothing) {
  const char payload[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::string queue = root_.Native("ProgramData/Varnel/PLX/QCLT/plx2");
  for (int fail : {1, 0}) {
    SCOPED_TRACE(fail);
    fs::remove_all(root_.Native("ProgramData"));
    std::vector<Fault> faults;
    if (fail) faults.push_back({Call::kWrite, 1, ENOSPC, true, "plx2"});
    int result = 0;
    {
      SystemCallFaults inject(faults);
      result = LegacyQueueReportImpl(1, payload, 9);
    }
    EXPECT_EQ(result, fail ? 0 : 1);
    std::vector<uintmax_t> sizes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(queue, ec)) sizes.push_back(e.file_size());
    EXPECT_EQ(sizes, fail ? std::vector<uintmax_t>{} : std::vector<uintmax_t>{77});
  }
}

}  // namespace
}  // namespace qtelrec
