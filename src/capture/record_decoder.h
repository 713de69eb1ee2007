// RecordDecoderImpl: the RecordDecoder interface object, which turns an encoded record back
// into "table:id&name=value..." text. One thread at a time; no lock.
#ifndef QTELREC_CAPTURE_RECORD_DECODER_H_
#define QTELREC_CAPTURE_RECORD_DECODER_H_

#include <string>

#include "qtelrec/qtelrec.h"

namespace qtelrec {

class RecordDecoderImpl final : public RecordDecoder {
 public:
  RecordDecoderImpl() = default;
  virtual ~RecordDecoderImpl() = default;

  void DeleteSelf() override;
  int Init() override;
  void Release() override;
  int DecodeFile(const char16_t* path) override;
  int Decode(const void* record, int32_t count) override;
  const char16_t* GetText() override;
  void ClearText() override;

 private:
  std::u16string text_;
};

}  // namespace qtelrec

#endif  // QTELREC_CAPTURE_RECORD_DECODER_H_
