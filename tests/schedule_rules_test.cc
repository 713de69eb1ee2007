// The report schedule's rules of when a report is due, with the clock and the local time zone
// held through the platform seam, so that every case runs at the moment it names on every
// platform and asserts what it claims.
#include <gtest/gtest.h>

#include <cstdint>

#include "capture/record_writer.h"
#include "collector/ingest/protocol.h"
#include "platform/platform.h"
#include "publicinfo/public_info.h"
#include "support/fake_helper.h"
#include "support/fake_paths.h"
#include "support/module_copy.h"
#include "support/schedule_file.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::TestRoot;

constexpr char kFormats[] = "pub:1 type:byte\r\nst:5 n:int lastreporttime:int64\r\n";
constexpr char kSchedule[] = "ProgramData/Varnel/plx/qich2/config/st.dat";
constexpr int64_t kNow = 1700000000;  // 22:13:20 UTC

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
void CivilFromDays(int64_t z, platform::LocalTime* t) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  t->day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t->month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t->year = static_cast<int>(yoe + era * 400 + (t->month <= 2));
}

// The module's files in the root, the clock held at a second, and a local time zone that is
// UTC plus a chosen offset.
struct HeldClockAndZone : testing::FakePaths {
  explicit HeldClockAndZone(std::u16string module) : FakePaths(std::move(module)) {}
  int64_t NowSeconds() override { return now; }
  bool ToLocalTime(int64_t seconds, platform::LocalTime* out) override {
    int64_t local = seconds + offset;
    int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    int64_t of_day = local - days * 86400;
    *out = platform::LocalTime();
    CivilFromDays(days, out);
    out->hour = static_cast<int>(of_day / 3600);
    out->minute = static_cast<int>(of_day / 60 % 60);
    out->second = static_cast<int>(of_day % 60);
    return true;
  }
  bool FromLocalTime(const platform::LocalTime& t, int64_t* seconds) override {
    *seconds = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
               t.second - offset;
    return true;
  }
  // The zone in which the local time of day at `now` is `seconds_of_day`.
  void LocalTimeOfDayIs(int seconds_of_day) {
    offset = ((seconds_of_day - now % 86400) % 86400 + 86400) % 86400;
  }
  int64_t now = kNow;
  int64_t offset = 0;
};

class ScheduleRulesTest : public ::testing::Test {
 protected:
  ScheduleRulesTest()
      : held_(root_.Wide("module/" + testing::ModuleFile("qtelrec"))), use_(&held_) {
    root_.Write("module/qfmt.dat", kFormats);
    root_.Write("module/qctrl.dat", "[common]\r\nproduct=2\r\n");
    testing::PlaceHelperInWorkFolder(root_, QTELREC_FAKE_HELPER_FILE);
    fake_.Reply(collector::BuildReply("[common]\r\nresult=1\r\ntime=1700000000\r\n"));
    PublicInfoImpl info;
    info.Init();
    info.SavePublicInfo("\x01\x00\x07", 3);
  }

  // Writes the schedule file with the three stored times.
  void Stored(int64_t last, int32_t server, int64_t next) {
    root_.Write(kSchedule, testing::ScheduleFile(last, server, next));
  }
  // The "lastreporttime" that request n carried.
  std::string SentLastReportTime(int n) {
    return testing::SentLastReportTime(fake_.Body(n), kFormats);
  }

  TestRoot root_;
  testing::FakeHelper fake_{root_};
  HeldClockAndZone held_;
  platform::ScopedPlatformOverride use_;
};

TEST_F(ScheduleRulesTest, DueRules) {
  constexpr int64_t kUnset = INT64_MIN;
  struct Case {
    const char* what;
    int local_time_of_day;
    int64_t last;  // relative to now
    int64_t next;  // relative to now, or kUnset
    int32_t period;
    bool sent;
  } cases[] = {
      {"daily, across local midnight", 600, -1200, kUnset, 86400, true},
      {"daily, same local date", 600, -300, kUnset, 86400, false},
      {"daily, after NextReportTime", 43200, -300, -10, 86400, true},
      {"daily, at NextReportTime", 43200, -300, 0, 86400, true},
      {"daily, a second before NextReportTime", 43200, -300, 1, 86400, false},
      {"clock set back", 43200, 1000, kUnset, 3600, true},
      {"period 0 in the same second", 43200, 0, kUnset, 0, false},
      {"period 0, a second later", 43200, -1, kUnset, 0, true},
      {"period below 0", 43200, 0, kUnset, -5, true},
      {"period ran out", 43200, -3601, kUnset, 3600, true},
      {"period just not run out", 43200, -3600, kUnset, 3600, false},
  };
  RecordWriterImpl writer;
  ASSERT_EQ(writer.Init(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    held_.LocalTimeOfDayIs(c.local_time_of_day);
    Stored(kNow + c.last, 1699990000, c.next == kUnset ? 0 : kNow + c.next);
    int before = fake_.Requests();
    writer.Reset();
    writer.SetTable(u"st");
    writer.AddInt(u"n", 1);
    EXPECT_EQ(writer.SendOnSchedule(c.period), 1);
    ASSERT_EQ(fake_.Requests(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(SentLastReportTime(fake_.Requests()), "1699990000");
    }
  }
}

// A reply without "time" stores server time 0: the next report carries "lastreporttime" 0.
TEST_F(ScheduleRulesTest, AReplyWithoutTimeStoresServerTime0) {
  fake_.Reply(collector::BuildReply("[common]\r\nresult=1\r\n"));
  Stored(kNow - 7200, 1699990000, 0);
  RecordWriterImpl writer;
  ASSERT_EQ(writer.Init(), 1);
  for (int n = 1; n <= 2; ++n) {
    writer.Reset();
    writer.SetTable(u"st");
    writer.AddInt(u"n", 1);
    ASSERT_EQ(writer.SendOnSchedule(3600), 1);
    held_.now += 3601;  // the period runs out
  }
  ASSERT_EQ(fake_.Requests(), 2);
  EXPECT_EQ(SentLastReportTime(1), "1699990000");
  EXPECT_EQ(SentLastReportTime(2), "0");
}

}  // namespace
}  // namespace qtelrec
