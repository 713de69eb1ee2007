// ReportSenderImpl: the ReportSender interface object, which uploads records to the
// collection servers the control file names: a batch filled in memory (AddRecord, SendBatch)
// or the cache's files (SendCached, SendFile). Every request is led by the public-information
// record and judged by the reply's length, CRC-32 and "result". One object serves one thread
// at a time and takes no lock; its calls block while the transport runs.
#ifndef QTELREC_DELIVERY_REPORT_SENDER_H_
#define QTELREC_DELIVERY_REPORT_SENDER_H_

#include <cstdint>
#include <list>
#include <string>

#include "env/key_value_store.h"
#include "env/reply_values.h"
#include "format/format_catalogue.h"
#include "format/record_buffer.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec {

class DeliveryControl;

// The request header: length, format 2, product, record count, CRC-32 of the rest.
constexpr size_t kRequestHeaderSize = 10;
// A batch holds at most this many bytes of records.
constexpr size_t kMaxBatchBytes = 3072;
// The reply header: length, format 2, CRC-32 of the text.
constexpr size_t kReplyHeaderSize = 7;

// Writes the header into the first 10 bytes of a request.
void SealRequest(ByteBuffer* request, uint8_t product, uint16_t count);

// Checks a reply and gives its text (ANSI, up to the first zero byte) as UTF-16. False when
// the reply is 7 bytes or shorter, its length field or format byte is wrong, or its CRC fails.
bool ReplyText(const std::string& reply, std::u16string* text);

// The generator the sender's probability draws use, seeded with the time at construction:
// the runtime's usual linear congruential generator, 0 to 32767.
class DrawGenerator {
 public:
  explicit DrawGenerator(uint32_t seed) : state_(seed) {}
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }

 private:
  uint32_t state_;
};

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

  // Appends the public-information record, loading it again when none is held.
  bool AddPublicInfo(ByteBuffer* request);
  // Posts the request and judges the reply; true when it was accepted ("result" 1).
  bool PostRequest(const std::u16string& url, const ByteBuffer& request);

  // What became of one cache file taken into a request.
  enum class Taken {
    kAppended,  // in the request: deleted once the request is accepted
    kDropped,   // the rules drop it (lost the draw, too old, damaged, wrong checksum): deleted
                // with its cycle
    kKept,      // could not be read now (or is gone): stays for a later upload
  };
  // One cache file, checked (probability draw, age, size, checksum) and appended.
  Taken ReadCacheFile(const std::u16string& name, ByteBuffer* request);
  // Posts the named files in cycles of about 3 KB; false at the first refused request, which
  // leaves its files and all not yet taken in `names`. A file that could not be read stays on
  // disk and clears *all_read; the other files still go.
  bool UploadFiles(const std::u16string& url, std::list<std::u16string>* names, bool* all_read);

  const FormatCatalogue* catalogue() const { return catalogue_; }
  DeliveryControl* control() const { return control_; }
  const std::u16string& cache_folder() const { return cache_folder_; }
  DrawGenerator& draws() { return draws_; }

 private:
  std::u16string reply_text_;
  KeyValueStore reply_;
  ReplyValues reply_values_;  // what GetReplyValue handed out since the last post
  const FormatCatalogue* catalogue_ = nullptr;
  DeliveryControl* control_ = nullptr;
  std::u16string cache_folder_;
  ByteBuffer public_info_;
  ByteBuffer batch_;
  DrawGenerator draws_;
};

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_REPORT_SENDER_H_
