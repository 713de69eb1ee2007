// Uploader: the sending logic behind every upload of the module's records, in plain C++ types.
// The ReportSender interface object, the writer's SendNow and the report schedule each hold
// one and forward to it. It sends a batch of records given in memory (SendRecords) or the
// cache's files (SendCached, SendFile): every request is led by the public-information record
// and judged by the reply's length, CRC-32 and "result"; the reply's text and parsed values
// stay until the next post. One object serves one thread at a time and takes no lock; its
// calls block while the transport runs.
#ifndef QTELREC_DELIVERY_UPLOADER_H_
#define QTELREC_DELIVERY_UPLOADER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/key_value_store.h"
#include "env/runtime_random.h"
#include "format/format_catalogue.h"
#include "format/record_buffer.h"

namespace qtelrec {

class DeliveryControl;

// The request header: length, format 2, product, record count, CRC-32 of the rest.
constexpr size_t kRequestHeaderSize = 10;
// A batch holds at most this many bytes of records.
constexpr size_t kMaxBatchBytes = 3072;

// One request being built: room for the header, the public-information record, then records.
// Reset empties it for the next request and keeps its room.
class RequestBuilder {
 public:
  RequestBuilder() = default;
  explicit RequestBuilder(const ByteBuffer& public_info) { Reset(public_info); }
  void Reset(const ByteBuffer& public_info);
  // Appends the bytes of `records` whole records.
  void Append(const void* bytes, size_t size, uint16_t records);
  // Writes the header and gives the finished request.
  const ByteBuffer& Seal(uint8_t product);
  size_t size() const { return request_.size(); }
  // The records in the request, the public-information record included.
  uint16_t records() const { return records_; }

 private:
  ByteBuffer request_;
  uint16_t records_ = 1;
};

// Checks a reply and gives its text (ANSI, up to the first zero byte) as UTF-16. False when
// the reply is 7 bytes or shorter, its length field or format byte is wrong, or its CRC fails.
bool ReplyText(const std::string& reply, std::u16string* text);

// The CRC-32 in a cache file's second field; 0 when missing or 20 characters or longer.
uint32_t CrcOfFile(std::u16string_view name);

// The reply to the last post: its text and the values parsed from it. Empty when the post
// failed before a sound reply arrived.
struct Reply {
  std::u16string text;
  KeyValueStore values;
};

class Uploader {
 public:
  Uploader();

  // Binds the calling product's formats and control file, loads the public-information record
  // and finds the cache folder. False when any of it fails.
  bool Init();
  // The public-information record that leads every request; empty makes the next request load
  // it again.
  void SetPublicInfo(const void* bytes, size_t size);

  // Posts `count` whole records (their bytes in a row, the first naming the table whose server
  // takes them) in one request. False when there is nothing to send, the first record's table
  // is unknown, the records pass 3,072 bytes, or the request was not accepted.
  bool SendRecords(const uint8_t* records, size_t size, uint16_t count);
  // Posts the cache's files of one table, or of every table (in order of their priorities), in
  // requests of about 3 KB; the files of an accepted request are deleted. False at the first
  // refused request, or when a file could not be read now (it stays; the others still go).
  bool SendCached(std::optional<std::u16string_view> table);
  // Posts one cache file, named without a folder, and deletes it once accepted.
  bool SendFile(std::u16string_view name);
  // Deletes every record file of the cache folder.
  bool ClearCache();

  const Reply& reply() const { return reply_; }
  // Changes whenever the reply is replaced or forgotten (each post, each SendRecords), so a
  // holder of values taken from an earlier reply knows they are stale.
  uint64_t reply_serial() const { return reply_serial_; }
  const FormatCatalogue* catalogue() const { return catalogue_; }

 private:
  // What the checks made of one cache file taken into a request: in the request, dropped by a
  // rule or as damaged (deleted with its cycle once that cycle is through), or left alone.
  enum class FileCheck {
    kAppended,     // in the request
    kNoTable,      // its table is not in the formats file
    kProbability,  // lost the probability draw
    kExpired,      // older than the validity
    kDamaged,      // empty, or larger than a cache file can be
    kChecksum,     // its content's CRC-32 is not its name's
    kUnreadable,   // could not be read now: it stays for a later upload
    kGone,         // no longer there (another upload took it): nothing to delete
  };
  // A cache file as listed: its name, the table its name gives (null for none) and that
  // table's share of files sent, looked up once per table and upload.
  struct Listed {
    std::u16string name;
    const TableFormat* table = nullptr;
    int32_t probability = 0;
  };
  struct Checked {
    std::u16string_view name;  // the Listed name, or the caller's, which outlives it
    FileCheck check = FileCheck::kAppended;
    std::string detail;  // for the log: the figures behind the decision (built only when logged)
  };
  // How a request ended.
  enum class PostResult {
    kAccepted,
    kNoPublicInfo,  // nothing to lead it: not posted
    kNoHelper,      // no HTTP helper: not posted
    kNotPosted,     // the transfer failed
    kRefused,       // refused, or a reply that is not sound
  };

  // Forgets the reply.
  void ClearReply();
  // Loads the public-information record again when none is held; false when there is none.
  bool HavePublicInfo();
  // Posts the request and judges the reply.
  PostResult Post(const std::u16string& url, RequestBuilder* request);
  // A file whose name names no table of the formats file.
  Checked NoTable(std::u16string_view name);
  // One cache file, checked (its table, the probability draw, age, size, checksum) and, when
  // it passes, appended. REQUIRES: validity_ set for this upload.
  Checked ReadCacheFile(const Listed& file, RequestBuilder* request);
  // Posts the listed files in cycles of about 3 KB. At the first request that is not accepted
  // its files and all not yet taken stay in `files` and the result says why. A file that
  // could not be read stays on disk and clears *all_read; the other files still go.
  PostResult UploadFiles(const std::u16string& url, std::vector<Listed>* files, bool* all_read);
  // Deletes a checked file of a cycle that went through (SendFile deletes only a file it
  // sent) and logs its fate.
  void Settle(const Checked& file, bool in_send_file);
  // Logs that the files stay because a request ended so (no line when the log is off).
  void LogKept(const std::vector<Listed>& files, PostResult why);
  // cache_folder_ + name, in a buffer that keeps its room from one file to the next.
  const std::u16string& PathOf(std::u16string_view name);

  const FormatCatalogue* catalogue_ = nullptr;
  DeliveryControl* control_ = nullptr;
  std::u16string cache_folder_;
  ByteBuffer public_info_;
  Reply reply_;
  uint64_t reply_serial_ = 0;
  RuntimeRandom draws_;  // the probability draws, seeded with the time when made
  // The control file's validity, read once per upload.
  int32_t validity_ = 0;
  // Kept from one file, cycle and upload to the next so that they keep their room: the path
  // of the file at hand, its content, the request of the cycle (emptied, not freed, between
  // cycles) and the files the cycle took.
  std::u16string path_;
  std::string content_;
  RequestBuilder request_;
  std::vector<Checked> taken_;
  // The fates of the files of the last SendCached or SendFile, by LogEvent code.
  std::array<size_t, 14> tally_{};
};

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_UPLOADER_H_
