// Delivery of legacy reports to the legacy report server ("/u/"): at once from the exports that
// build them, or from the queue folder on request (every accepted file is deleted). Everything
// runs on the caller's thread; no lock.
#ifndef QTELREC_LEGACY_LEGACY_UPLOAD_H_
#define QTELREC_LEGACY_LEGACY_UPLOAD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "env/locations.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec {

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

// 0 when the server accepted the report (the reply's "time" then goes to scan->server_time),
// -1 otherwise.
int PostReport(const void* body, int32_t length, QueueScan* scan);
// Checks a survey reply (longer than 7 bytes; its length field and the CRC-32 of its text
// hold; "result" 1) and gives its "time" text.
bool CheckSurveyReply(const std::string& reply, std::u16string* time);
// The survey's post: the reply carries a 7-byte header (length, a byte, CRC-32 of the text).
int PostSurveyReport(const void* body, int32_t length, std::u16string* time);

int LegacyPostReport1Impl(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int LegacyPostReport2Impl(uint32_t a, uint32_t b);
int LegacyUploadQueueImpl(int32_t type_filter, QtTextBuffer* server_time, int32_t* sent,
                          int32_t* failed);
int LegacyUploadQueueOfTypeImpl(int32_t type_filter);

}  // namespace qtelrec

#endif  // QTELREC_LEGACY_LEGACY_UPLOAD_H_
