// ReportSenderImpl: the ReportSender interface object. It keeps a batch filled in memory
// (AddRecord) and forwards every send to its Uploader: the batch (SendBatch) or the cache's
// files (SendCached, SendFile). One object serves one thread at a time and takes no lock; its
// calls block while the transport runs.
#ifndef QTELREC_DELIVERY_REPORT_SENDER_H_
#define QTELREC_DELIVERY_REPORT_SENDER_H_

#include <cstdint>

#include "delivery/transport.h"
#include "delivery/uploader.h"
#include "env/reply_values.h"
#include "format/record_buffer.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec {

class ReportSenderImpl final : public ReportSender {
 public:
  ReportSenderImpl();
  virtual ~ReportSenderImpl() = default;

  void DeleteSelf() override;
  int Init() override;
  void Release() override;
  int SetPublicInfo(const void* bytes, int32_t count) override;
  int AddRecord(const void* record, int32_t count) override;
  int SendBatch() override;
  int SendCached(const char16_t* table) override;
  int SendFile(const char16_t* cache_file) override;
  const char16_t* GetReplyText() override;
  const char16_t* GetReplyValue(const char16_t* section, const char16_t* key) override;
  int ClearCache() override;
  int Reserved11() override;

  // The helper use that the factory begins for an object it hands out (see HelperUse).
  HelperUse& helper_use() { return helper_use_; }

 private:
  HelperUse helper_use_;  // first, so that it ends after everything else of the object
  Uploader uploader_;
  ByteBuffer batch_;
  ReplyValues reply_values_;   // what GetReplyValue handed out for the current reply
  uint64_t reply_serial_ = 0;  // the uploader's reply serial when reply_values_ was filled
};

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_REPORT_SENDER_H_
