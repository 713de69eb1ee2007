#include "delivery/report_sender.h"

#include "delivery/delivery_control.h"
#include "delivery/transport.h"
#include "env/cache_files.h"
#include "env/no_throw.h"
#include "env/text.h"
#include "platform/platform.h"
#include "publicinfo/public_info.h"

namespace qtelrec {

namespace {

uint32_t ReadU32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

void PutLittleEndian(uint8_t* at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void SealRequest(ByteBuffer* request, uint8_t product, uint16_t count) {
  uint8_t* p = request->data();
  size_t length = request->size();
  PutLittleEndian(p, static_cast<uint32_t>(length & 0xFFFF), 2);
  p[2] = 2;
  p[3] = product;
  PutLittleEndian(p + 4, count, 2);
  PutLittleEndian(p + 6, platform::Crc32(p + kRequestHeaderSize, length - kRequestHeaderSize), 4);
}

bool ReplyText(const std::string& reply, std::u16string* text) {
  if (reply.size() <= kReplyHeaderSize) return false;
  uint32_t length = static_cast<uint8_t>(reply[0]) | (static_cast<uint8_t>(reply[1]) << 8);
  if (length != reply.size() || static_cast<uint8_t>(reply[2]) != 2) return false;
  if (ReadU32(reply, 3) !=
      platform::Crc32(reply.data() + kReplyHeaderSize, reply.size() - kReplyHeaderSize)) {
    return false;
  }
  std::string body = reply.substr(kReplyHeaderSize);
  *text = platform::AnsiToUtf16(std::string_view(body.c_str()));
  return true;
}

ReportSenderImpl::ReportSenderImpl()
    : draws_(static_cast<uint32_t>(platform::Current()->NowSeconds())) {}

void ReportSenderImpl::DeleteSelf() { delete this; }

int ReportSenderImpl::Init() {
  return NoThrow(0, [&] {
    ProductBinding binding;
    if (!BindProduct(&binding)) return 0;
    catalogue_ = binding.catalogue;
    control_ = binding.control;
    std::string record;
    if (!LoadPublicInfo(*catalogue_, binding.product, &record)) return 0;
    SetPublicInfo(record.data(), static_cast<int32_t>(record.size()));
    cache_folder_ = CacheFolder(binding.product);
    return 1;
  });
}

void ReportSenderImpl::Release() { DeleteSelf(); }

int ReportSenderImpl::SetPublicInfo(const void* bytes, int32_t count) {
  return NoThrow(0, [&] {
    public_info_.Reset();
    if (bytes != nullptr && count > 0) public_info_.Append(bytes, static_cast<size_t>(count));
    return 1;
  });
}

int ReportSenderImpl::AddRecord(const void* record, int32_t count) {
  return NoThrow(0, [&] {
    if (record == nullptr || count < 2 || catalogue_ == nullptr) return 1;
    const auto* bytes = static_cast<const uint8_t*>(record);
    if (catalogue_->FindTableById(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8))) == nullptr) {
      return 1;
    }
    if (batch_.size() + static_cast<size_t>(count) > kMaxBatchBytes) return 0;
    batch_.Append(bytes, static_cast<size_t>(count));
    return 1;
  });
}

bool ReportSenderImpl::AddPublicInfo(ByteBuffer* request) {
  if (public_info_.size() == 0) {
    std::string record;
    if (catalogue_ == nullptr || control_ == nullptr ||
        !LoadPublicInfo(*catalogue_, control_->GetProduct(), &record) || record.empty()) {
      return false;
    }
    SetPublicInfo(record.data(), static_cast<int32_t>(record.size()));
  }
  request->Append(public_info_.data(), public_info_.size());
  return true;
}

bool ReportSenderImpl::PostRequest(const std::u16string& url, const ByteBuffer& request) {
  reply_text_.clear();
  reply_ = KeyValueStore();
  reply_values_.Clear();
  std::string reply;
  // A transfer the helper reports as failed (a cut connection, a body shorter than announced)
  // is a failed post, whatever the bytes received so far look like.
  if (PostForReply(url.c_str(), request.data(), static_cast<int32_t>(request.size()), &reply) ==
      0) {
    return false;
  }
  std::u16string text;
  if (!ReplyText(reply, &text)) return false;
  reply_text_ = text;
  if (!reply_.Parse(reply_text_)) return false;
  return reply_.GetInt(u"common", u"result", 0) == 1;
}

int ReportSenderImpl::SendBatch() {
  return NoThrow(0, [&] {
    reply_text_.clear();
    reply_ = KeyValueStore();
    reply_values_.Clear();
    int result = 0;
    if (batch_.size() >= 2 && catalogue_ != nullptr && control_ != nullptr) {
      const TableFormat* table = catalogue_->FindTableById(
          static_cast<uint16_t>(batch_.data()[0] | (batch_.data()[1] << 8)));
      if (table != nullptr && !table->name.empty()) {
        std::u16string url = control_->GetTableServer(table->name);
        ByteBuffer request;
        const uint8_t header[kRequestHeaderSize] = {};
        request.Append(header, sizeof header);
        if (AddPublicInfo(&request)) {
          request.Append(batch_.data(), batch_.size());
          SealRequest(&request, static_cast<uint8_t>(control_->GetProduct()),
                      static_cast<uint16_t>(batch_.appends() + 1));
          result = PostRequest(url, request) ? 1 : 0;
        }
      }
    }
    batch_.Reset();
    return result;
  });
}

const char16_t* ReportSenderImpl::GetReplyText() { return reply_text_.c_str(); }

const char16_t* ReportSenderImpl::GetReplyValue(const char16_t* section, const char16_t* key) {
  return NoThrow<const char16_t*>(u"", [&] {
    std::u16string_view s = FromCString(section), k = FromCString(key);
    return reply_values_.Keep(s, k, reply_.GetString(s, k, u""));
  });
}

int ReportSenderImpl::ClearCache() {
  return NoThrow(0, [&] {
    if (cache_folder_.empty()) return 0;
    return DeleteAllCacheFiles(cache_folder_) ? 1 : 0;
  });
}

int ReportSenderImpl::Reserved11() { return 0; }

}  // namespace qtelrec
