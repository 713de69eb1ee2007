// The writer's sending operations and the report schedule, through a loaded copy of the
// module and the test double of the HTTP helper. The calendar is controlled through the
// process's time zone and the times stored in the schedule file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "collector/ingest/protocol.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"
#include "support/fake_helper.h"
#include "support/module_copy.h"
#include "support/schedule_file.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::HexLe;
using testing::ModuleCopy;
using testing::TestRoot;

constexpr char kFormats[] =
    "pub:1 type:byte\r\nst:5 n:int lastreporttime:int64\r\n"
    // Tables whose names Windows would take for devices, or cut short.
    "CON:20 n:int lastreporttime:int64\r\nAux.txt:21 n:int lastreporttime:int64\r\n"
    "com1:22 n:int lastreporttime:int64\r\nx.:23 n:int lastreporttime:int64\r\n"
    "con2:24 n:int lastreporttime:int64\r\n"
    // (in the ANSI code page: \xB9, \xB2 and \xB3 are the superscripts one, two and three)
    "COM\xB9:25 n:int lastreporttime:int64\r\n"
    "com\xB2.dat:26 n:int lastreporttime:int64\r\n"
    "LPT\xB3:27 n:int lastreporttime:int64\r\n"
    "lpt\xB9.x:28 n:int lastreporttime:int64\r\n"
    "CONIN$:29 n:int lastreporttime:int64\r\n"
    "conout$.txt:30 n:int lastreporttime:int64\r\n"
    "a<b:31 n:int lastreporttime:int64\r\n"
    "a>b:32 n:int lastreporttime:int64\r\n"
    "a\"b:33 n:int lastreporttime:int64\r\n"
    "a|b:34 n:int lastreporttime:int64\r\n"
    "a?b:35 n:int lastreporttime:int64\r\n"
    "a*b:36 n:int lastreporttime:int64\r\n"
    // Names that only look like devices.
    "conin:40 n:int lastreporttime:int64\r\nlpt10:41 n:int lastreporttime:int64\r\n";
constexpr char kSchedule[] = "ProgramData/Varnel/PLX/qich2/config/st.dat";

// Sets the local time zone so that the local time of day now is `seconds_of_day`. False where
// the zone cannot be set from a test: on Windows it is the system's.
bool LocalTimeOfDayIs(int seconds_of_day) {
#if defined(_WIN32)
  (void)seconds_of_day;
  return false;
#else
  time_t now = time(nullptr);
  int utc_of_day = static_cast<int>(now % 86400);
  int offset = ((utc_of_day - seconds_of_day) % 86400 + 86400) % 86400;  // local = UTC - offset
  char tz[64];
  std::snprintf(tz, sizeof tz, "QQQ+%d:%02d:%02d", offset / 3600, offset / 60 % 60, offset % 60);
  testing::SetEnv("TZ", tz);
  tzset();
  return true;
#endif
}

class ScheduleTest : public ::testing::Test {
 protected:
  ScheduleTest() : module_(root_, "module") {
    testing::UnsetEnv("TZ");
    module_.WriteBeside("qfmt.dat", kFormats);
    module_.WriteBeside("qctrl.dat", "[common]\r\nproduct=2\r\n");
    testing::PlaceHelperInWorkFolder(root_, QTELREC_FAKE_HELPER_FILE);
    ServerTime(1700000000);
    module_.Load();
    auto info = module_.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
    info->Init();
    info->SavePublicInfo("\x01\x00\x07", 3);
    info.reset();
    writer_ = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
    EXPECT_EQ(writer_->Init(), 1);
    writer_->SetTable(u"st");
    writer_->AddInt(u"n", 1);
  }
  ~ScheduleTest() override {
    writer_.reset();
    testing::UnsetEnv("TZ");
  }

  void ServerTime(int64_t t) {
    fake_.Reply(
        collector::BuildReply("[common]\r\nresult=1\r\ntime=" + std::to_string(t) + "\r\n"));
  }
  // Writes the schedule file with the three stored times (and any text after them).
  void Stored(int64_t last, int32_t server, int64_t next, const std::string& tail = "") {
    root_.Write(kSchedule, testing::ScheduleFile(last, server, next, tail));
  }
  int Requests() { return fake_.Requests(); }
  // The "lastreporttime" the last request carried.
  std::string SentLastReportTime() {
    return testing::SentLastReportTime(fake_.Body(Requests()), kFormats);
  }

  TestRoot root_;

  testing::FakeHelper fake_{root_};
  ModuleCopy module_;
  testing::Held<RecordWriter> writer_;
};

TEST_F(ScheduleTest, TheFirstCallSendsAndStoresTheTimes) {
  int64_t before = time(nullptr);
  ASSERT_EQ(writer_->SendOnSchedule(3600), 1);
  EXPECT_EQ(Requests(), 1);
  EXPECT_EQ(SentLastReportTime(), "0");
  EXPECT_EQ(std::u16string(writer_->GetReplyValue(u"common", u"time")), u"1700000000");
  std::string text;
  for (size_t i = 2; i + 1 < root_.Read(kSchedule).size(); i += 2)
    text.push_back(root_.Read(kSchedule)[i]);
  EXPECT_NE(text.find("st_lastservertime=" + HexLe(1700000000, 4)), std::string::npos) << text;
  EXPECT_NE(text.find("st_nextreporttime=" + HexLe(0, 8)), std::string::npos);
  bool stamped = text.find("st_lastreporttime=" + HexLe(before, 8)) != std::string::npos ||
                 text.find("st_lastreporttime=" + HexLe(before + 1, 8)) != std::string::npos;
  EXPECT_TRUE(stamped) << text;
  // The record now holds "lastreporttime" and is the one that was sent.
  EXPECT_EQ(writer_->GetEncodedSize(), 2 + 4 + 8);

  // Ten minutes into an hour's period: not due; nothing sent, the file unchanged.
  Stored(time(nullptr) - 600, 1700000000, 0);
  std::string saved = root_.Read(kSchedule);
  EXPECT_EQ(writer_->SendOnSchedule(3600), 1);
  EXPECT_EQ(Requests(), 1);
  EXPECT_EQ(std::u16string(writer_->GetReplyText()), u"");
  EXPECT_EQ(root_.Read(kSchedule), saved);
}

// The due rules case by case, under a held clock and time zone: schedule_rules_test.cc.

// A schedule file that does not load whole counts as empty, even when its times came before
// the bad line: the report is due.
TEST_F(ScheduleTest, AMalformedScheduleFileMakesTheReportDue) {
  for (const char* tail : {"", "a line without an equals sign\r\n"}) {
    SCOPED_TRACE(tail);
    int before = Requests();
    Stored(time(nullptr) - 300, 1699990000, 0, tail);
    ASSERT_EQ(writer_->SendOnSchedule(3600), 1);
    EXPECT_EQ(Requests(), before + (*tail == '\0' ? 0 : 1));
  }
}

TEST_F(ScheduleTest, TwoDailyReportsOnOneServerDaySetTheNextReportTime) {
  if (!LocalTimeOfDayIs(43200)) GTEST_SKIP() << "the local time zone is the system's here";
  time_t now = time(nullptr);
  // The previous report's server time and this reply's lie on the same local date.
  Stored(now - 86400 * 2, static_cast<int32_t>(now - 3600), 0);
  ServerTime(now);
  ASSERT_EQ(writer_->SendOnSchedule(86400), 1);
  std::string raw = root_.Read(kSchedule), text;
  for (size_t i = 2; i + 1 < raw.size(); i += 2) text.push_back(raw[i]);
  size_t at = text.find("st_nextreporttime=");
  ASSERT_NE(at, std::string::npos);
  std::string hex = text.substr(at + 18, 16);
  int64_t next = 0;
  for (int i = 7; i >= 0; --i)
    next = next * 256 + std::stoi(hex.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
  // Local noon now: the server's day ends in 12 hours; due again 5 to 34 minutes after.
  EXPECT_GE(next, now + 43199 + 5 * 60);
  EXPECT_LE(next, now + 43201 + 34 * 60 + 2);
}

TEST_F(ScheduleTest, AGivenLastReportTimeIsKeptAndFailuresWriteNothing) {
  writer_->AddInt(u"lastreporttime", 42);
  ASSERT_EQ(writer_->SendOnSchedule(3600), 1);
  EXPECT_EQ(SentLastReportTime(), "42");

  std::filesystem::remove(root_.Native(kSchedule));
  fake_.Reply(collector::BuildReply("[common]\r\nresult=0\r\n"));
  EXPECT_EQ(writer_->SendOnSchedule(3600), 0);
  EXPECT_FALSE(root_.Exists(kSchedule));
  EXPECT_EQ(std::u16string(writer_->GetReplyText()), u"");
}

// Where the schedule cannot be kept (the folder's name taken by a file, the file's by a
// folder) the report is sent and its result given; nothing records it, so it stays due.
TEST_F(ScheduleTest, AScheduleThatCannotBeKeptStillSendsAndStaysDue) {
  struct Case {
    const char* what;
    void (*plant)(const TestRoot& root);
  } cases[] = {
      {"config is a file",
       [](const TestRoot& root) { root.Write("ProgramData/Varnel/PLX/qich2/config", "x"); }},
      {"the schedule file is a folder", [](const TestRoot& root) { root.MakeFolder(kSchedule); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.Native("ProgramData/Varnel/PLX/qich2/config"));
    c.plant(root_);
    int before = Requests();
    EXPECT_EQ(writer_->SendOnSchedule(3600), 1);
    EXPECT_EQ(writer_->SendOnSchedule(3600), 1);
    EXPECT_EQ(Requests(), before + 2);
    EXPECT_EQ(std::u16string(writer_->GetReplyValue(u"common", u"time")), u"1700000000");
    EXPECT_FALSE(std::filesystem::is_regular_file(root_.Native(kSchedule)));
  }
}

TEST_F(ScheduleTest, TableNamesCannotLeadOutOfTheConfigFolder) {
  for (const char16_t* table :
       {u"..\\..\\x", u"../x",        u"a:b",    u"..",          u"CON",
        u"Aux.txt",   u"com1",        u"x.",     u"COM\u00B9",   u"com\u00B2.dat",
        u"LPT\u00B3", u"lpt\u00B9.x", u"CONIN$", u"conout$.txt", u"a<b",
        u"a>b",       u"a\"b",        u"a|b",    u"a?b",         u"a*b"}) {
    writer_->Reset();
    writer_->SetTable(table);
    writer_->AddInt(u"n", 1);
    EXPECT_EQ(writer_->SendOnSchedule(3600), 0);
  }
  EXPECT_EQ(Requests(), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
    EXPECT_NE(e.path().filename().string(), "x.dat") << e.path();
  }
  // A name that only starts like a device is a name.
  int sent = 0;
  for (const char16_t* table : {u"con2", u"conin", u"lpt10"}) {
    ServerTime(1700000000);
    writer_->Reset();
    writer_->SetTable(table);
    writer_->AddInt(u"n", 1);
    EXPECT_EQ(writer_->SendOnSchedule(3600), 1) << testing::U8(table);
    EXPECT_EQ(Requests(), ++sent);
  }
}

TEST_F(ScheduleTest, SendNowKeepsTheReplyAndLeavesTheCacheAlone) {
  ASSERT_EQ(writer_->SendNow(), 0);  // st needs its "lastreporttime" too
  writer_->AddInt(u"lastreporttime", 7);
  ASSERT_EQ(writer_->SendNow(), 1);
  // Values held at once all stay valid.
  const char16_t* time = writer_->GetReplyValue(u"COMMON", u"TIME");
  const char16_t* result = writer_->GetReplyValue(u"common", u"result");
  const char16_t* absent = writer_->GetReplyValue(u"common", u"absent");
  EXPECT_EQ(std::u16string(time), u"1700000000");
  EXPECT_EQ(std::u16string(result), u"1");
  EXPECT_EQ(std::u16string(absent), u"");
  EXPECT_EQ(SentLastReportTime(), "7");
  EXPECT_FALSE(root_.Exists("ProgramData/Varnel/PLX/qich2/config"));

  writer_->Reset();
  writer_->SetTable(u"nosuch");
  EXPECT_EQ(writer_->SendNow(), 0);
  EXPECT_EQ(std::u16string(writer_->GetReplyText()), u"");
  writer_->Reset();
  EXPECT_EQ(std::u16string(writer_->GetReplyValue(u"common", u"time")), u"");
}

}  // namespace
}  // namespace qtelrec
