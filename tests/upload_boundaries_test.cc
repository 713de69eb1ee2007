// The boundaries of the upload and refresh rules, with the clock and the file system held
// through the platform seam: the probability draw equal to the probability, a request of
// exactly 3,072 bytes, the length of a name's checksum field, the refresh's temporary file when
// the final move fails, and the daily rule's next report time for equal server times.
#include <gtest/gtest.h>

#include <filesystem>

#include "collector/ingest/protocol.h"
#include "delivery/control_refresh.h"
#include "delivery/delivery_control.h"
#include "delivery/report_schedule.h"
#include "delivery/report_sender.h"
#include "delivery/uploader.h"
#include "platform/platform.h"
#include "publicinfo/public_info.h"
#include "support/fake_helper.h"
#include "support/fake_paths.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

namespace fs = std::filesystem;
using platform::Status;
using testing::TestRoot;

// The module's files in the root, the clock held at a chosen second and tick, and a move onto
// "qnetctrl.dat" that fails when asked.
struct HeldPlatform : testing::FakePaths {
  explicit HeldPlatform(std::u16string module) : FakePaths(std::move(module)) {}
  int64_t NowSeconds() override { return now; }
  uint32_t TickCount() override { return tick; }
  Status RenameFile(std::u16string_view from, std::u16string_view to) override {
    if (fail_install && to.size() >= 12 && to.substr(to.size() - 12) == u"qnetctrl.dat") {
      return Status::kIoError;
    }
    return target()->RenameFile(from, to);
  }
  int64_t now = 0;
  uint32_t tick = 0;
  bool fail_install = false;
};

// The sender's first draw for a clock at `now`, as its generator makes it.
int FirstDraw(int64_t now) { return RuntimeRandom(static_cast<uint32_t>(now)).Next() % 10000; }

class UploadBoundariesTest : public ::testing::Test {
 protected:
  UploadBoundariesTest()
      : held_(root_.Wide("module/" + testing::ModuleFile("qtelrec"))), use_(&held_) {
    // A fixed second: its first draw (8462) leaves a probability above it to compare with.
    held_.now = 1700000000;
    draw_ = FirstDraw(held_.now);
    root_.Write("module/qfmt.dat",
                "pub:1 type:byte a:byte\r\neq:5 n:int\r\nabove:6 n:int\r\nbig:7 v:string\r\n");
    root_.Write("module/qctrl.dat",
                "[common]\r\nproduct=2\r\nupdateserver=http://update/q\r\n"
                "[eq]\r\nprobability=" +
                    std::to_string(draw_) +
                    "\r\n[above]\r\nprobability=" + std::to_string(draw_ + 1) + "\r\n");
    testing::PlaceHelperInWorkFolder(root_, QTELREC_FAKE_HELPER_FILE);
    fake_.Reply(collector::BuildReply("[common]\r\nresult=1\r\n"));
    PublicInfoImpl info;
    info.Init();
    info.SavePublicInfo("\x01\x00\x07\x00", 4);  // a request starts at 10 + 4 bytes
  }

  // Writes a cache file of the record under its proper name; the name.
  std::string Cache(const std::string& record, int serial) {
    uint16_t table = static_cast<uint8_t>(record[0]);
    char name[64];
    std::snprintf(name, sizeof name, "%u-%x-5f5e1000-%x.ich", table,
                  platform::Crc32(record.data(), record.size()), serial);
    root_.Write(std::string("ProgramData/Varnel/plx/qich2/") + name, record);
    return name;
  }
  int Requests() { return fake_.Requests(); }
  std::string Body(int n) { return fake_.Body(n); }
  size_t CachedFiles() {
    std::error_code ec;
    auto it = fs::directory_iterator(root_.Native("ProgramData/Varnel/plx/qich2"), ec);
    return ec ? 0 : static_cast<size_t>(std::distance(it, fs::directory_iterator()));
  }

  TestRoot root_;

  testing::FakeHelper fake_{root_};
  HeldPlatform held_;
  platform::ScopedPlatformOverride use_;
  int draw_ = 0;
};

// A file is sent when its draw is below the probability: a draw equal to it drops the file.
TEST_F(UploadBoundariesTest, ADrawEqualToTheProbabilityDropsTheFile) {
  ASSERT_EQ(draw_, 8462);
  struct Case {
    const char16_t* table;
    std::string record;
    int requests;
  } cases[] = {
      {u"eq", std::string("\x05\x00\x01\x00\x00\x00", 6), 0},
      {u"above", std::string("\x06\x00\x01\x00\x00\x00", 6), 1},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::U8(c.table));
    int before = Requests();
    Cache(c.record, ++serial);
    ReportSenderImpl sender;  // seeded with the held clock: its first draw is draw_
    ASSERT_EQ(sender.Init(), 1);
    EXPECT_EQ(sender.SendCached(c.table), 1);
    EXPECT_EQ(Requests() - before, c.requests);
    EXPECT_EQ(CachedFiles(), 0u);  // dropped or sent, the file goes
  }
}

// A request is filled while it holds fewer than 3,072 bytes: one that reaches exactly 3,072
// takes no further file.
TEST_F(UploadBoundariesTest, ARequestOfExactly3072BytesTakesNoFurtherFile) {
  // 14 bytes of header and public information, then files of 1,529 bytes: any two make 3,072.
  for (char c : {'a', 'b', 'c'}) {
    std::string record("\x07\x00\xf5\x05", 4);  // table 7, a string of 1,525 bytes
    record += std::string(1525, c);
    ASSERT_EQ(record.size(), 1529u);
    Cache(record, c);
  }
  ReportSenderImpl sender;
  ASSERT_EQ(sender.Init(), 1);
  EXPECT_EQ(sender.SendCached(u"big"), 1);
  ASSERT_EQ(Requests(), 2);
  EXPECT_EQ(Body(1).size(), 3072u);
  EXPECT_EQ(static_cast<uint8_t>(Body(1)[4]), 3);  // the public information and two files
  EXPECT_EQ(Body(2).size(), 14u + 1529u);
  EXPECT_EQ(CachedFiles(), 0u);
}

// The checksum field of a cache name is read as hexadecimal when shorter than 20 characters.
TEST(CacheNameTest, AChecksumFieldOf20OrMoreCharactersReadsAs0) {
  struct Case {
    const char16_t* name;
    uint32_t crc;
  } cases[] = {
      {u"5-12345678-1-1.ich", 0x12345678u},
      {u"5-0000000000012345678-1-1.ich", 0x12345678u},  // 19 characters
      {u"5-00000000000012345678-1-1.ich", 0u},          // 20
      {u"5-000000000000012345678-1-1.ich", 0u},         // 21
      {u"5-123456789-1-1.ich", 0x23456789u},            // wraps past 32 bits
      {u"5-12x4-1-1.ich", 0x12u},
      {u"5-1", 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(CrcOfFile(c.name), c.crc) << testing::U8(c.name);
}

// A refresh whose final move fails leaves neither the download nor the extracted file.
TEST_F(UploadBoundariesTest, AFailedInstallLeavesNoTemporaryFile) {
  const std::string archive(
      "\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x50\x0a\x61\x92\xe1\x1b\x00\x00\x00"
      "\x1b\x00\x00\x00\x0c\x00\x00\x00qnetctrl.dat[common]\r\nupdateversion=2\r\n"
      "\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00\x00\x00\x21\x50\x0a\x61\x92\xe1\x1b\x00"
      "\x00\x00\x1b\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x01\x00\x00"
      "\x00\x00qnetctrl.dat\x50\x4b\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00\x3a\x00\x00\x00\x45"
      "\x00\x00\x00\x00\x00",
      149);
  fake_.Reply(archive);
  root_.Write("ProgramData/Varnel/plx/qnetctrl.dat", "[common]\r\nupdateversion=1\r\n");
  auto data_folder = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.Native("ProgramData/Varnel/plx"))) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    return names;
  };
  held_.fail_install = true;
  EXPECT_FALSE(FetchControlFile(GetControl()));
  EXPECT_EQ(data_folder(), std::vector<std::string>{"qnetctrl.dat"});
  EXPECT_EQ(root_.Read("ProgramData/Varnel/plx/qnetctrl.dat"), "[common]\r\nupdateversion=1\r\n");
#if !defined(_WIN32)  // the Windows build has no archive extraction yet
  held_.fail_install = false;
  EXPECT_TRUE(FetchControlFile(GetControl()));
  EXPECT_EQ(data_folder(), std::vector<std::string>{"qnetctrl.dat"});
  EXPECT_EQ(root_.Read("ProgramData/Varnel/plx/qnetctrl.dat"), "[common]\r\nupdateversion=2\r\n");
#endif
}

// The daily rule on equal server times: the next report falls 5 to 34 minutes (by the tick)
// after the end of the server's local day, counted from now.
TEST_F(UploadBoundariesTest, EqualServerTimesGiveTheNextReportTimeAfterTheServersDay) {
  int32_t server = static_cast<int32_t>(held_.now - 7200);
  platform::LocalTime day;
  ASSERT_TRUE(platform::Current()->ToLocalTime(server, &day));
  day.hour = 23;
  day.minute = 59;
  day.second = 59;
  int64_t end_of_day = 0;
  ASSERT_TRUE(platform::Current()->FromLocalTime(day, &end_of_day));
  for (uint32_t tick : {0u, 29u, 30u, 1000049u}) {
    held_.tick = tick;
    int64_t expected = held_.now + (end_of_day - server) + (5 + tick % 30) * 60;
    EXPECT_EQ(NextDailyTime(server, server, 86400), expected) << tick;
  }
  EXPECT_EQ(NextDailyTime(server, server + 1, 86400), 0);  // the server's clock went back
  EXPECT_EQ(NextDailyTime(server, server, 3600), 0);       // not the daily period
}

}  // namespace
}  // namespace qtelrec
