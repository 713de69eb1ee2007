#include "delivery/report_sender.h"

namespace qtelrec {

// Sending arrives with the transport; until then every operation reports failure.

void ReportSenderImpl::DeleteSelf() { delete this; }
int ReportSenderImpl::Init() { return 0; }
void ReportSenderImpl::Release() { DeleteSelf(); }
int ReportSenderImpl::SetPublicInfo(const void*, int32_t) { return 0; }
int ReportSenderImpl::AddRecord(const void*, int32_t) { return 0; }
int ReportSenderImpl::SendBatch() { return 0; }
int ReportSenderImpl::SendCached(const char16_t*) { return 0; }
int ReportSenderImpl::SendFile(const char16_t*) { return 0; }
const char16_t* ReportSenderImpl::GetReplyText() { return reply_text_.c_str(); }
const char16_t* ReportSenderImpl::GetReplyValue(const char16_t*, const char16_t*) {
  return reply_value_.c_str();
}
int ReportSenderImpl::ClearCache() { return 0; }
int ReportSenderImpl::Reserved11() { return 0; }

}  // namespace qtelrec
