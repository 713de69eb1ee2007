// ReportSenderImpl: the ReportSender interface object, which uploads records to the
// collection server. One thread at a time; no lock.
#ifndef QTELREC_DELIVERY_REPORT_SENDER_H_
#define QTELREC_DELIVERY_REPORT_SENDER_H_

#include <string>

#include "qtelrec/qtelrec.h"

namespace qtelrec {

class ReportSenderImpl final : public ReportSender {
 public:
  ReportSenderImpl() = default;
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

 private:
  std::u16string reply_text_;
  std::u16string reply_value_;
};

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_REPORT_SENDER_H_
