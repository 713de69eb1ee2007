/*
 * Builds one upload request in memory, posts it and decides from the reply whether the server took
 * it. Init binds the product and loads the record that leads each request; SendRecords then checks
 * its input, picks the server from the first record's table, fills a RequestBuilder and hands it
 * to Post. Post seals the header last, sends the bytes and judges the answer in steps: transfer,
 * frame, text, result. The reply and its serial number are shared state, so a send forgets the old
 * reply before it does anything else. ClearCache works on the cache folder alone and sends
 * nothing.
 */
#include "delivery/uploader.h"

#include "delivery/delivery_control.h"
#include "delivery/transport.h"
#include "env/cache_files.h"
#include "env/diagnostic_log.h"
#include "env/locations.h"
#include "platform/platform.h"
#include "publicinfo/public_info.h"

namespace qtelrec {

namespace {

// Shifting makes the byte order independent of the machine and needs no alignment of `at`. Bits
// above `width` bytes are dropped: 300 (0x012C) with width 2 is written as 2C 01.
void PutLittleEndian(uint8_t* at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void RequestBuilder::Reset(const ByteBuffer& public_info) {
  request_.Reset();
  // The public-information record counts as a record, so adding three more makes the header say 4.
  records_ = 1;
  // Ten zero bytes hold the header's place. Length, count and CRC are known only once the last
  // record is in, and Seal then writes them over these bytes without moving the rest.
  const uint8_t header[kRequestHeaderSize] = {};
  request_.Append(header, sizeof header);
  request_.Append(public_info.data(), public_info.size());
}

void RequestBuilder::Append(const void* bytes, size_t size, uint16_t records) {
  request_.Append(bytes, size);
  records_ = static_cast<uint16_t>(records_ + records);
}

// Needs a Reset before it, since it writes into the space reserved there. With a 100-byte
// public-information record and 50 bytes of records the length field holds 160, header included,
// while the CRC covers the 150 bytes after the header. The reference given back is to the
// builder's own buffer, so it lasts only as long as the builder and changes with the next Reset or
// Append.
const ByteBuffer& RequestBuilder::Seal(uint8_t product) {
  uint8_t* p = request_.data();
  size_t length = request_.size();
  PutLittleEndian(p, static_cast<uint32_t>(length & 0xFFFF), 2);
  p[2] = 2;
  p[3] = product;
  PutLittleEndian(p + 4, records_, 2);
  PutLittleEndian(p + 6, platform::Crc32(p + kRequestHeaderSize, length - kRequestHeaderSize), 4);
  return request_;
}

bool ReplyText(const std::string& reply, std::u16string* text) {
  std::string_view body;
  uint8_t format = 0;
  // On failure *text is left as it was. A body without a zero byte is taken whole, because find
  // then gives npos.
  if (!ReplyBody(reply, &body, &format) || format != 2) return false;
  *text = platform::AnsiToUtf16(body.substr(0, body.find('\0')));
  return true;
}

// Two objects made within the same second start from the same seed.
Uploader::Uploader() : draws_(static_cast<uint32_t>(platform::Current()->NowSeconds())) {}

bool Uploader::Init() {
  ProductBinding binding;
  if (!BindProduct(&binding, "ReportSender")) return false;
  // Both pointers are kept before the record is loaded, so when only that load fails,
  // HavePublicInfo can try it again at the next send.
  catalogue_ = binding.catalogue;
  control_ = binding.control;
  std::string record;
  if (!LoadPublicInfo(*catalogue_, binding.product, &record)) {
    if (LogEnabled(LogLevel::kError)) {
      LogLine(LogLevel::kError, "init", u"",
              "ReportSender fails: " + PublicInfoProblem(*catalogue_, binding.product));
    }
    return false;
  }
  SetPublicInfo(record.data(), record.size());
  cache_folder_ = CacheFolder(binding.product);
  // A missing cache folder is logged but does not fail Init: SendRecords works from memory and
  // needs no folder.
  if (cache_folder_.empty() && LogEnabled(LogLevel::kError)) {
    LogLine(LogLevel::kError, "init", u"",
            "ReportSender: no cache folder, so no cache file can be sent: " +
                CacheFolderProblem(binding.product));
  }
  return true;
}

void Uploader::SetPublicInfo(const void* bytes, size_t size) {
  public_info_.Reset();
  if (bytes != nullptr && size > 0) public_info_.Append(bytes, size);
}

// The serial moves even when the reply was already empty. A send that reaches Post moves it twice,
// so compare it for equality and do not count sends by it.
void Uploader::ClearReply() {
  reply_ = Reply();
  ++reply_serial_;
}

bool Uploader::HavePublicInfo() {
  if (public_info_.size() > 0) return true;
  std::string record;
  // The null tests come first because the load dereferences both pointers. A failed load leaves
  // public_info_ empty, so the next send tries again.
  if (catalogue_ == nullptr || control_ == nullptr ||
      !LoadPublicInfo(*catalogue_, control_->GetProduct(), &record) || record.empty()) {
    return false;
  }
  SetPublicInfo(record.data(), record.size());
  return true;
}

// The caller must have checked control_ and put the public-information record into the request.
Uploader::PostResult Uploader::Post(const std::u16string& url, RequestBuilder* request) {
  ClearReply();
  const ByteBuffer& body = request->Seal(static_cast<uint8_t>(control_->GetProduct()));
  std::string bytes;
  // A transfer the helper reports as failed (a cut connection, a body shorter than announced)
  // is a failed post, whatever the bytes received so far look like.
  bool no_helper = false;
  if (PostForReply(url.c_str(), body.data(), static_cast<int32_t>(body.size()), &bytes,
                   &no_helper) == 0) {
    return no_helper ? PostResult::kNoHelper : PostResult::kNotPosted;
  }
  std::u16string text;
  if (!ReplyText(bytes, &text)) {
    LogLine(LogLevel::kError, "send", url, ReplyProblem(bytes));
    return PostResult::kRefused;
  }
  // The text is stored before it is parsed and judged, so reply() still shows what a refusing
  // server said.
  reply_.text = std::move(text);
  if (!reply_.values.Parse(reply_.text)) {
    LogLine(LogLevel::kError, "send", url, "the reply's text has a line that is not key=value");
    return PostResult::kRefused;
  }
  // A reply without a result reads as 0 and is refused; acceptance takes an explicit 1.
  if (reply_.values.GetInt(u"common", u"result", 0) != 1) {
    LogLine(LogLevel::kError, "send", url,
            "the server refused the request: result " +
                platform::Utf16ToUtf8(reply_.values.GetString(u"common", u"result", u"missing")) +
                ", error \"" +
                platform::Utf16ToUtf8(reply_.values.GetString(u"common", u"error", u"")) + "\"");
    return PostResult::kRefused;
  }
  if (LogEnabled(LogLevel::kInfo)) {
    LogLine(LogLevel::kInfo, "send", url,
            "accepted: " + std::to_string(request->records()) + " records, " +
                std::to_string(body.size()) + " bytes");
  }
  return PostResult::kAccepted;
}

bool Uploader::SendRecords(const uint8_t* records, size_t size, uint16_t count) {
  ClearReply();
  if (catalogue_ == nullptr || control_ == nullptr) {
    LogLine(LogLevel::kError, "send", u"", "nothing is sent: the sender's Init did not succeed");
    return false;
  }
  // Two bytes are the least that can hold the table id read below.
  if (records == nullptr || size < 2) {
    LogLine(LogLevel::kError, "send", u"", "nothing is sent: there is no record to send");
    return false;
  }
  if (size > kMaxBatchBytes) {
    if (LogEnabled(LogLevel::kError)) {
      LogLine(LogLevel::kError, "send", u"",
              "nothing is sent: the records take " + std::to_string(size) +
                  " bytes, and a request holds at most " + std::to_string(kMaxBatchBytes));
    }
    return false;
  }
  // The id is stored low byte first: bytes 2C 01 give 44 + 1 * 256 = 300.
  uint16_t id = static_cast<uint16_t>(records[0] | (records[1] << 8));
  const TableFormat* table = catalogue_->FindTableById(id);
  if (table == nullptr || table->name.empty()) {
    if (LogEnabled(LogLevel::kError)) {
      LogLine(LogLevel::kError, "send", u"",
              "nothing is sent: the first record's table id " + std::to_string(id) + " is not in " +
                  PathText(ModuleFolder() + u"qfmt.dat"));
    }
    return false;
  }
  // The first record's table decides the server for the whole batch; the tables of later records
  // are not looked at.
  std::u16string url = control_->GetTableServer(table->name);
  if (!HavePublicInfo()) {
    LogLine(LogLevel::kError, "send", url,
            "no public-information record to lead a request: nothing is sent");
    return false;
  }
  RequestBuilder request(public_info_);
  request.Append(records, size, count);
  return Post(url, &request) == PostResult::kAccepted;
}

bool Uploader::ClearCache() {
  if (cache_folder_.empty()) {
    LogLine(LogLevel::kError, "clear cache", u"", "there is no cache folder: nothing is deleted");
    return false;
  }
  bool cleared = DeleteAllCacheFiles(cache_folder_);
  if (!cleared && LogEnabled(LogLevel::kError)) {
    // Name what stayed: the folder's entries other than its subfolders.
    std::vector<platform::DirEntry> entries;
    std::string left;
    size_t count = 0;
    // The folder is listed afresh only to name the leftovers in the log; the result was settled by
    // the delete. Appending "*" directly relies on the separator at the end of cache_folder_.
    if (platform::Current()->ListDirectory(cache_folder_ + u"*", &entries) ==
        platform::Status::kOk) {
      for (const auto& entry : entries) {
        if ((entry.attributes & platform::kAttrDirectory) != 0) continue;
        // Counting goes on after the naming stops: with 7 entries left, the line says 7, names
        // five and ends in ", ...".
        if (++count > 5) continue;
        left += (count > 1 ? ", " : "");
        left += entry.name.empty() ? std::string("(a name that is not valid UTF-8)")
                                   : platform::Utf16ToUtf8(entry.name);
      }
    }
    LogFolder(LogLevel::kError, "clear cache", cache_folder_,
              count == 0 ? std::string("the cache folder cannot be cleared (not a plain folder, "
                                       "or it cannot be listed)")
                         : std::to_string(count) + " entr" + (count == 1 ? "y" : "ies") +
                               " could not be deleted: " + left + (count > 5 ? ", ..." : ""));
  }
  return cleared;
}

}  // namespace qtelrec
