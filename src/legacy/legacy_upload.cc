/*
 * Sends legacy reports to the server and interprets its replies. The immediate exports copy the
 * identity template, add type and payload, and pass through PostOrQueue, which seals the report
 * and posts it. The queue exports first collect matching paths in a QueueScan, then post each file
 * and remove the accepted ones, with counts and server time gathered in the same object. Survey
 * reports use the same address and timeout but a differently framed reply. A report counts as
 * accepted only when the reply's result is 1.
 */
#include "legacy/legacy_upload.h"

#include <vector>

#include "build_settings.h"
#include "delivery/transport.h"
#include "env/diagnostic_log.h"
#include "env/locations.h"
#include "env/no_throw.h"
#include "env/reply_document.h"
#include "env/text.h"
#include "legacy/legacy_report.h"
#include "platform/platform.h"

namespace qtelrec {

using platform::Current;
using platform::Status;

namespace {

constexpr int32_t kLegacyTimeout = 30;

// Queued files are read whole; this bounds what one file may take.
constexpr uint64_t kMaxQueuedFile = 64u << 20;

// One upload call's walk of the queue folder.
class QueueScan final : public FileVisitor {
 public:
  explicit QueueScan(int32_t type_filter) : type_filter_(type_filter) {}
  void OnFile(const std::u16string& path) override;

  int32_t sent = 0;
  int32_t failed = 0;
  std::u16string server_time;
  std::vector<std::u16string> paths;

 private:
  int32_t type_filter_;
};

void QueueScan::OnFile(const std::u16string& path) {
  // A filter of -1 takes every file the walk reports, whatever its name.
  if (type_filter_ == -1) {
    paths.push_back(path);
    return;
  }
  // The underscore belongs to the prefix, so that filter 1 matches "1_ab.qio" but not "11_ab.qio".
  std::u16string prefix = DecimalText(type_filter_) + u"_";
  if (FileNamePart(path).compare(0, prefix.size(), prefix) == 0) paths.push_back(path);
}

// 0 when the server accepted the report (the reply's "time" then goes to scan->server_time),
// -1 otherwise.
int PostReport(const void* body, int32_t length, QueueScan* scan) {
  std::string reply;
  // A zero return means the post failed, so there is no reply to parse.
  if (LegacyPost(settings::kLegacyServerUrl, body, length, kLegacyTimeout, &reply) == 0) return -1;
  ReplyDocument doc;
  if (!doc.LoadText(reply) || doc.ResultCode() != 1) {
    LogLine(
        LogLevel::kError, "legacy post", platform::AnsiToUtf16(settings::kLegacyServerUrl),
        "the server did not accept the report (result " + std::to_string(doc.ResultCode()) + ")");
    return -1;
  }
  // Each accepted report overwrites this, so after a queue run it holds the time from the last
  // accepted one.
  scan->server_time = doc.ReplyTime();
  return 0;
}

}  // namespace

int PostSurveyReport(const void* body, int32_t length, std::u16string* time) {
  std::string reply;
  if (LegacyPost(settings::kLegacyServerUrl, body, length, kLegacyTimeout, &reply) == 0) return -1;
  // The reply is framed here, so it goes through CheckSurveyReply rather than being parsed whole
  // as in PostReport.
  return CheckSurveyReply(reply, time) ? 0 : -1;
}

bool CheckSurveyReply(const std::string& reply, std::u16string* time) {
  // The format byte is not checked on this channel.
  std::string_view body;
  uint8_t format = 0;
  // Yields the text behind the header as a view, so the reply must outlive its use below.
  if (!ReplyBody(reply, &body, &format)) return false;
  ReplyDocument doc;
  if (!doc.LoadText(body) || doc.ResultCode() != 1) return false;
  *time = doc.ReplyTime();
  return true;
}

namespace {

int UploadFile(QueueScan* scan, const std::u16string& path) {
  std::string bytes;
  if (Current()->ReadFile(path, kMaxQueuedFile, &bytes) != Status::kOk) return -1;
  // The cast cannot overflow: ReadFile refuses anything above 64 MiB, far below the int32_t limit.
  return PostReport(bytes.data(), static_cast<int32_t>(bytes.size()), scan);
}

// Posts the collected files in order, deleting the accepted ones. 0.
int UploadCollected(QueueScan* scan) {
  scan->sent = 0;
  scan->failed = 0;
  // The paths were all collected before the first post, so deleting files here cannot disturb the
  // walk. A failed file stays queued and does not stop the rest.
  for (const auto& path : scan->paths) {
    if (UploadFile(scan, path) == 0) {
      Current()->RemoveFile(path);
      ++scan->sent;
    } else {
      ++scan->failed;
    }
  }
  return 0;
}

// Walks and uploads the queue; false when there is no client-data folder.
bool UploadQueue(QueueScan* scan) {
  // Sending does not create the folder; a missing or refused queue ends here with both counts
  // still zero.
  std::u16string folder = QueueFolder(false);
  if (folder.empty()) return false;
  WalkFiles(folder, scan);  // a folder that cannot be listed ends the walk; the rest still goes
  UploadCollected(scan);
  return true;
}

// Gives 1 when the report was posted or, if allowed, queued; the caller cannot tell which. Sealing
// comes first because both the post and the file take their length from the size field.
int PostOrQueue(LegacyReport* report, bool queue_on_failure) {
  SealReport(report);
  // Serves only to receive the reply time, which is dropped here.
  QueueScan scan(-1);
  if (PostReport(report->bytes, static_cast<int32_t>(report->size()), &scan) == 0) return 1;
  return queue_on_failure && WriteQueueFile(*report) ? 1 : 0;
}

// Returns a copy, so setting type and payload never alters the shared template. With no template
// published the report starts as all zeros and is still sent.
LegacyReport FromTemplate() {
  LegacyReport* identity = IdentityTemplate();
  return identity != nullptr ? *identity : LegacyReport();
}

}  // namespace

int LegacyPostReport1Impl(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return NoThrow(0, [&] {
    LegacyReport report = FromTemplate();
    report.SetU16(legacy::kType, 1);
    // The first two values keep their low 16 bits and the last its low 8, so 65537 is sent as 1.
    // Together the four take 2 + 2 + 4 + 1 = 9 bytes.
    report.SetU16(legacy::kPayload, static_cast<uint16_t>(a));
    report.SetU16(legacy::kPayload + 2, static_cast<uint16_t>(b));
    report.SetU32(legacy::kPayload + 4, c);
    report.bytes[legacy::kPayload + 8] = static_cast<uint8_t>(d);
    return PostOrQueue(&report, true);
  });
}

int LegacyPostReport2Impl(uint32_t a, uint32_t b) {
  return NoThrow(0, [&] {
    LegacyReport report = FromTemplate();
    report.SetU16(legacy::kType, 2);
    report.SetU32(legacy::kPayload, a);
    report.SetU32(legacy::kPayload + 4, b);
    // A type 2 report is not queued: if the post fails, the call returns 0 and the report is gone.
    return PostOrQueue(&report, false);
  });
}

int LegacyUploadQueueImpl(int32_t type_filter, QtTextBuffer* server_time, int32_t* sent,
                          int32_t* failed) {
  return NoThrow(0, [&] {
    QueueScan scan(type_filter);
    bool walked = UploadQueue(&scan);
    // The counts are written even when there is no queue folder; they are then 0.
    if (sent != nullptr) *sent = scan.sent;
    if (failed != nullptr) *failed = scan.failed;
    if (!walked) return 0;
    if (server_time != nullptr) {
      // Reports the full length even when the text is cut below. With capacity 10 and a text of 19
      // characters, 9 are copied, a terminator follows and the length says 19.
      server_time->length = static_cast<int32_t>(scan.server_time.size());
      if (server_time->data != nullptr && server_time->capacity > 0) {
        size_t n = scan.server_time.size() < static_cast<size_t>(server_time->capacity - 1)
                       ? scan.server_time.size()
                       : static_cast<size_t>(server_time->capacity - 1);
        for (size_t i = 0; i < n; ++i) server_time->data[i] = scan.server_time[i];
        server_time->data[n] = u'\0';
      }
    }
    // Success means the queue was processed; rejected files show only in the failed count.
    return 1;
  });
}

int LegacyUploadQueueOfTypeImpl(int32_t type_filter) {
  return NoThrow(-1, [&] {
    QueueScan scan(type_filter);
    // Returns 0 for success and -1 for failure, unlike the 1 and 0 of LegacyUploadQueueImpl.
    return UploadQueue(&scan) ? 0 : -1;
  });
}

}  // namespace qtelrec
