/*
 * Gathers records into one in-memory batch and hands the sending, the cache work and the public
 * info to a single Uploader, whose bool answers become 1 or 0 for the interface. Init has to
 * succeed first, because AddRecord checks each record's table id against the uploader's catalogue.
 * Records then collect until SendBatch passes them on as one block with the number of appends.
 * Reply texts and values are read from the uploader's latest reply.
 */
#include "delivery/report_sender.h"

#include "env/diagnostic_log.h"
#include "env/no_throw.h"
#include "env/text.h"

namespace qtelrec {

ReportSenderImpl::ReportSenderImpl() = default;

void ReportSenderImpl::DeleteSelf() { delete this; }

int ReportSenderImpl::Init() {
  return NoThrow(0, [&] { return uploader_.Init() ? 1 : 0; });
}

// There is no reference count: one call destroys the object, and no pointer to it may be used
// afterwards.
void ReportSenderImpl::Release() { DeleteSelf(); }

int ReportSenderImpl::SetPublicInfo(const void* bytes, int32_t count) {
  return NoThrow(0, [&] {
    // A negative count becomes 0 here; cast directly to size_t it would turn into a huge length.
    uploader_.SetPublicInfo(bytes, count > 0 ? static_cast<size_t>(count) : 0);
    return 1;
  });
}

// A rejected record answers 1, just like an added one; a full batch answers 0, which asks the
// caller to send and add the same record again.
int ReportSenderImpl::AddRecord(const void* record, int32_t count) {
  return NoThrow(0, [&] {
    const FormatCatalogue* catalogue = uploader_.catalogue();
    if (record == nullptr || count < 2 || catalogue == nullptr) {
      LogLine(LogLevel::kError, "add record", u"",
              catalogue == nullptr ? "the sender's Init did not succeed: the record is not added"
                                   : "no record given (fewer than 2 bytes): nothing is added");
      return 1;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    // The id is the record's first two bytes, low byte first: 0x34 0x12 gives 0x1234.
    uint16_t id = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    if (catalogue->FindTableById(id) == nullptr) {
      if (LogEnabled(LogLevel::kError)) {
        LogLine(LogLevel::kError, "add record", u"",
                "the record's table id " + std::to_string(id) +
                    " is not in the formats file: the record is not added");
      }
      return 1;
    }
    if (batch_.size() + static_cast<size_t>(count) > kMaxBatchBytes) {
      if (LogEnabled(LogLevel::kDebug)) {
        LogLine(LogLevel::kDebug, "add record", u"",
                "the batch is full (" + std::to_string(batch_.size()) + " of " +
                    std::to_string(kMaxBatchBytes) + " bytes): send it, then add the record again");
      }
      return 0;
    }
    batch_.Append(bytes, static_cast<size_t>(count));
    return 1;
  });
}

int ReportSenderImpl::SendBatch() {
  return NoThrow(0, [&] {
    bool sent = uploader_.SendRecords(batch_.data(), batch_.size(),
                                      static_cast<uint16_t>(batch_.appends()));
    // The batch is emptied after a failed send too, so the next SendBatch does not repeat these
    // records.
    batch_.Reset();
    return sent ? 1 : 0;
  });
}

int ReportSenderImpl::SendCached(const char16_t* table) {
  return NoThrow(0, [&] {
    // A null table leaves this without a value, which is distinct from an empty table name.
    std::optional<std::u16string_view> only;
    if (table != nullptr) only = FromCString(table);
    return uploader_.SendCached(only) ? 1 : 0;
  });
}

int ReportSenderImpl::SendFile(const char16_t* cache_file) {
  return NoThrow(0, [&] {
    return cache_file != nullptr && uploader_.SendFile(FromCString(cache_file)) ? 1 : 0;
  });
}

const char16_t* ReportSenderImpl::GetReplyText() { return uploader_.reply().text.c_str(); }

const char16_t* ReportSenderImpl::GetReplyValue(const char16_t* section, const char16_t* key) {
  return NoThrow<const char16_t*>(u"", [&] {
    // Texts handed out for an earlier reply stay valid until this first look at a new one.
    if (reply_serial_ != uploader_.reply_serial()) {
      reply_values_.Clear();
      reply_serial_ = uploader_.reply_serial();
    }
    std::u16string_view s = FromCString(section), k = FromCString(key);
    return reply_values_.Keep(s, k, uploader_.reply().values.GetString(s, k, u""));
  });
}

int ReportSenderImpl::ClearCache() {
  return NoThrow(0, [&] { return uploader_.ClearCache() ? 1 : 0; });
}

int ReportSenderImpl::Reserved11() { return 0; }

}  // namespace qtelrec
