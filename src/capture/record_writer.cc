#include "capture/record_writer.h"

#include "env/no_throw.h"

namespace qtelrec {

// The record operations arrive with the record format; until then every operation reports
// failure and the text results are empty.

void RecordWriterImpl::DeleteSelf() { delete this; }
int RecordWriterImpl::Init() { return 0; }
void RecordWriterImpl::Release() { DeleteSelf(); }
void RecordWriterImpl::SetTable(const char16_t*) {}
int RecordWriterImpl::AddFields(const char16_t*) { return 0; }
int RecordWriterImpl::AddInt(const char16_t*, int32_t) { return 0; }
int RecordWriterImpl::AddString(const char16_t*, const char16_t*) { return 0; }
int RecordWriterImpl::AddBinary(const char16_t*, const void*, int32_t) { return 0; }
int RecordWriterImpl::SaveToCache(int32_t) { return 0; }
int RecordWriterImpl::SendNow() { return 0; }
int RecordWriterImpl::SendOnSchedule(int32_t) { return 0; }
const char16_t* RecordWriterImpl::GetReplyText() { return reply_text_.c_str(); }
const char16_t* RecordWriterImpl::GetReplyValue(const char16_t*, const char16_t*) {
  return reply_value_.c_str();
}
int RecordWriterImpl::Validate() { return 0; }
const uint8_t* RecordWriterImpl::GetEncodedData() {
  return reinterpret_cast<const uint8_t*>(encoded_.data());
}
int RecordWriterImpl::GetEncodedSize() { return static_cast<int>(encoded_.size()); }
void RecordWriterImpl::Reset() {}
int RecordWriterImpl::Reserved17() { return 0; }

}  // namespace qtelrec
