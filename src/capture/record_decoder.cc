#include "capture/record_decoder.h"

namespace qtelrec {

// Decoding arrives with the record format; until then it reports failure.

void RecordDecoderImpl::DeleteSelf() { delete this; }
int RecordDecoderImpl::Init() { return 0; }
void RecordDecoderImpl::Release() { DeleteSelf(); }
int RecordDecoderImpl::DecodeFile(const char16_t*) { return 0; }
int RecordDecoderImpl::Decode(const void*, int32_t) {
  text_.clear();
  return 0;
}
const char16_t* RecordDecoderImpl::GetText() { return text_.c_str(); }
void RecordDecoderImpl::ClearText() { text_.clear(); }

}  // namespace qtelrec
