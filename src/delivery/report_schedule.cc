#include "delivery/report_schedule.h"

#include "delivery/uploader.h"
#include "env/cache_files.h"
#include "env/diagnostic_log.h"
#include "env/locations.h"
#include "env/text.h"

namespace qtelrec {

using platform::Current;

namespace {

constexpr int32_t kDay = 86400;

// A value stored as hexadecimal bytes, little-endian; 0 unless it has exactly `width` bytes.
int64_t ReadTime(const KeyValueStore& store, const std::u16string& key, uint32_t width) {
  uint8_t bytes[8] = {};
  if (store.GetBinary(u"common", key, bytes, width) != width) return 0;
  uint64_t v = 0;
  for (uint32_t i = width; i > 0; --i) v = (v << 8) | bytes[i - 1];
  return width == 4 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)))
                    : static_cast<int64_t>(v);
}

void WriteTime(KeyValueStore* store, const std::u16string& key, int64_t value, int width) {
  uint8_t bytes[8];
  for (int i = 0; i < width; ++i)
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  store->SetBinary(key, bytes, static_cast<size_t>(width));
}

bool SameLocalDate(int64_t a, int64_t b) {
  platform::LocalTime x, y;
  if (!Current()->ToLocalTime(a, &x) || !Current()->ToLocalTime(b, &y)) return false;
  return x.day == y.day && x.month == y.month && x.year == y.year;
}

}  // namespace

ScheduleContext::~ScheduleContext() {
  if (copy_writer != nullptr) copy_writer->Release();
}

namespace {

// Whether a table name can name a schedule file: not empty, no separators, drive or stream
// colons, wildcard or redirection characters (<>"|?*) or control characters, not "." or "..",
// no final dot or space, and no device name (CON, NUL, AUX, PRN, CONIN$, CONOUT$, COM1 to COM9
// and LPT1 to LPT9, and COM and LPT followed by a superscript one, two or three, with or
// without an extension).
bool IsPlainFileName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20 || std::u16string_view(u"\\/:<>\"|?*").find(c) != std::u16string_view::npos) {
      return false;
    }
  }
  // Windows drops a final dot or space, and takes a device for its reserved names, with or
  // without an extension: "NUL.dat" is the null device, not a file.
  if (name.back() == u'.' || name.back() == u' ') return false;
  std::u16string stem = AsciiLowerCopy(name.substr(0, name.find(u'.')));
  while (!stem.empty() && stem.back() == u' ') stem.pop_back();
  for (const char16_t* device : {u"con", u"nul", u"aux", u"prn", u"conin$", u"conout$"}) {
    if (stem == device) return false;
  }
  // The system counts the Latin-1 superscripts one, two and three as digits here.
  if (stem.size() == 4 && (stem.compare(0, 3, u"com") == 0 || stem.compare(0, 3, u"lpt") == 0) &&
      ((stem[3] >= u'1' && stem[3] <= u'9') || stem[3] == u'\u00B9' || stem[3] == u'\u00B2' ||
       stem[3] == u'\u00B3')) {
    return false;
  }
  return true;
}

}  // namespace

int64_t NextDailyTime(int32_t server_now, int32_t previous, int32_t period) {
  if (period != kDay || server_now < previous) return 0;
  platform::LocalTime day;
  if (server_now < 0 || previous < 0 || !SameLocalDate(server_now, previous) ||
      !Current()->ToLocalTime(server_now, &day)) {
    return 0;
  }
  day.hour = 23;
  day.minute = 59;
  day.second = 59;
  int64_t end_of_day = 0;
  if (!Current()->FromLocalTime(day, &end_of_day)) return 0;
  int64_t minutes = 5 + static_cast<int64_t>(Current()->TickCount() % 30);
  return Current()->NowSeconds() + (end_of_day - server_now) + minutes * 60;
}

int ScheduledSend(ScheduleContext* context, int32_t product, const std::u16string& table,
                  RecordBuffer* record, int32_t period) {
  context->reply = Reply();
  // The table name becomes a file name: one that could lead out of the folder is refused.
  if (!IsPlainFileName(table)) {
    LogLine(LogLevel::kError, "schedule", u"",
            "the table name \"" + platform::Utf16ToUtf8(table) +
                "\" cannot name a schedule file: nothing is sent");
    return 0;
  }
  std::u16string cache = CacheFolder(product);
  // The schedule file lies only in a plain "config" folder. Where there is none (a link or a
  // file at its name, a folder that cannot be made) nothing is read or written there: the
  // report counts as due and is sent, and stays due.
  std::u16string path;
  if (!cache.empty() && EnsureFolder(cache + u"config")) {
    path = cache + u"config\\" + table + u".dat";
  } else if (LogEnabled(LogLevel::kError)) {
    std::string problem = CacheFolderProblem(product);
    LogFolder(LogLevel::kError, "schedule", cache.empty() ? cache : cache + u"config",
              "the schedule's folder cannot be made or is not a plain folder" +
                  (problem.empty() ? std::string() : ": " + problem) +
                  "; the report is sent as due and nothing records it");
  }
  // An unreadable or malformed file counts as empty: the report is due. (A malformed line ends
  // the load with the entries before it kept; they are not to be trusted.)
  if (path.empty() || !context->schedule.Load(path, TextEncoding::kUtf16)) {
    context->schedule = KeyValueStore();
  }

  const std::u16string server_key = table + u"_LastServerTime";
  const std::u16string last_key = table + u"_LastReportTime";
  const std::u16string next_key = table + u"_NextReportTime";
  int64_t now = Current()->NowSeconds();
  int32_t last_server = static_cast<int32_t>(ReadTime(context->schedule, server_key, 4));
  int64_t last = ReadTime(context->schedule, last_key, 8);
  int64_t next = ReadTime(context->schedule, next_key, 8);
  int64_t end = static_cast<int64_t>(static_cast<uint64_t>(last) +
                                     static_cast<uint64_t>(static_cast<int64_t>(period)));
  bool within = last <= now && now <= end;
  bool same_day = period != kDay || SameLocalDate(last, now);
  bool before_next = next == 0 || now < next;
  if (within && same_day && before_next) {
    if (LogEnabled(LogLevel::kDebug)) {
      LogFile(LogLevel::kDebug, LogEvent::kOther, "schedule", path,
              "not due: the last report of table " + platform::Utf16ToUtf8(table) +
                  " is within its period of " + std::to_string(period) + " second(s)");
    }
    return 1;
  }

  int32_t server_now = 0;
  {
    Uploader uploader;
    if (!uploader.Init()) return 0;
    record->AddNumber(u"lastreporttime", last_server);
    if (!record->Encode()) {
      if (LogEnabled(LogLevel::kError)) {
        LogLine(LogLevel::kError, "schedule", u"",
                "the due report is not sent: " + record->EncodeProblem());
      }
      return 0;
    }
    if (!uploader.SendRecords(record->EncodedData(), record->EncodedSize(), 1)) return 0;
    context->reply = uploader.reply();
    server_now = context->reply.values.GetInt(u"common", u"time", 0);
  }
  int64_t next_new = NextDailyTime(server_now, last_server, period);
  WriteTime(&context->schedule, last_key, now, 8);
  WriteTime(&context->schedule, server_key, server_now, 4);
  WriteTime(&context->schedule, next_key, next_new, 8);
  // A failed save still counts as sent.
  if (!path.empty()) context->schedule.Save(path, TextEncoding::kUtf16);
  return 1;
}

}  // namespace qtelrec
