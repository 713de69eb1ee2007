// RecordWriterImpl: the RecordWriter interface object. One object serves one thread at a
// time; it holds no lock.
#ifndef QTELREC_CAPTURE_RECORD_WRITER_H_
#define QTELREC_CAPTURE_RECORD_WRITER_H_

#include <string>

#include "qtelrec/qtelrec.h"

namespace qtelrec {

class RecordWriterImpl final : public RecordWriter {
 public:
  RecordWriterImpl() = default;
  virtual ~RecordWriterImpl() = default;

  void DeleteSelf() override;
  int Init() override;
  void Release() override;
  void SetTable(const char16_t* table) override;
  int AddFields(const char16_t* pairs) override;
  int AddInt(const char16_t* name, int32_t value) override;
  int AddString(const char16_t* name, const char16_t* text) override;
  int AddBinary(const char16_t* name, const void* bytes, int32_t count) override;
  int SaveToCache(int32_t force_unique) override;
  int SendNow() override;
  int SendOnSchedule(int32_t period_seconds) override;
  const char16_t* GetReplyText() override;
  const char16_t* GetReplyValue(const char16_t* section, const char16_t* key) override;
  int Validate() override;
  const uint8_t* GetEncodedData() override;
  int GetEncodedSize() override;
  void Reset() override;
  int Reserved17() override;

 private:
  std::u16string reply_text_;
  std::u16string reply_value_;
  std::string encoded_;
};

}  // namespace qtelrec

#endif  // QTELREC_CAPTURE_RECORD_WRITER_H_
