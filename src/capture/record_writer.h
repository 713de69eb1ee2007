// RecordWriterImpl: the RecordWriter interface object through which programs record events:
// name a table, add values, save the record in the cache (or send it, with the sending
// operations). One object serves one thread at a time; it holds no lock. It reads the shared
// catalogue and control object, which are read-only for it.
#ifndef QTELREC_CAPTURE_RECORD_WRITER_H_
#define QTELREC_CAPTURE_RECORD_WRITER_H_

#include <functional>
#include <string>

#include "delivery/transport.h"
#include "delivery/uploader.h"
#include "env/reply_values.h"
#include "format/record_buffer.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec {

class DeliveryControl;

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

  // For SaveTextRecord: the record being built.
  RecordBuffer& record() { return record_; }
  const FormatCatalogue* catalogue() const { return catalogue_; }

  // The helper use that the factory begins for an object it hands out (see HelperUse).
  HelperUse& helper_use() { return helper_use_; }

 private:
  HelperUse helper_use_;  // first, so that it ends after everything else of the object
  std::u16string cache_folder_;
  std::u16string table_name_;
  const FormatCatalogue* catalogue_ = nullptr;
  DeliveryControl* control_ = nullptr;
  RecordBuffer record_;
  Reply reply_;                    // the reply of the last accepted send
  ReplyValues reply_value_texts_;  // what GetReplyValue handed out since the last post
};

// The SaveTextRecord export: one record from pairs text, completed from the default values.
int SaveTextRecordImpl(const char16_t* table, const char16_t* pairs);

}  // namespace qtelrec

#endif  // QTELREC_CAPTURE_RECORD_WRITER_H_
