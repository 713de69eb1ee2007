#include "delivery/cache_upload.h"

#include <list>
#include <map>

#include "delivery/control_refresh.h"
#include "delivery/delivery_control.h"
#include "delivery/report_sender.h"
#include "env/cache_files.h"
#include "env/locations.h"
#include "env/no_throw.h"
#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec {

using platform::Current;
using platform::Status;

namespace {

constexpr int32_t kAlwaysSent = 10000;
constexpr uint32_t kCyclePauseMs = 10;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The table named by a cache file's first field, or null.
const TableFormat* TableOfFile(const FormatCatalogue& catalogue, std::u16string_view name) {
  size_t dash = name.find(u'-');
  if (dash == std::u16string_view::npos) return nullptr;
  int32_t id = ParseDecimal32(name.substr(0, dash));
  if (id == 0) return nullptr;
  return catalogue.FindTableById(static_cast<uint16_t>(static_cast<uint32_t>(id) & 0xFFFF));
}

}  // namespace

uint32_t CrcOfFile(std::u16string_view name) {
  size_t first = name.find(u'-');
  if (first == std::u16string_view::npos) return 0;
  size_t second = name.find(u'-', first + 1);
  if (second == std::u16string_view::npos) return 0;
  std::u16string_view field = name.substr(first + 1, second - first - 1);
  if (field.size() >= 20) return 0;
  // A hexadecimal reading: digits up to the first other character, wrapping past 32 bits.
  uint32_t value = 0;
  for (char16_t c : field) {
    int digit = HexDigitValue(c);
    if (digit < 0) break;
    value = value * 16u + static_cast<uint32_t>(digit);
  }
  return value;
}

namespace {

// Whole calendar days from one UTC calendar date to another (negative when `to` is earlier).
int64_t CalendarDaysBetween(int64_t from_seconds, int64_t to_seconds) {
  // Both as UTC calendar dates: a date is the number of whole days since the epoch.
  return FloorDiv(to_seconds, 86400) - FloorDiv(from_seconds, 86400);
}

}  // namespace

ReportSenderImpl::Taken ReportSenderImpl::ReadCacheFile(const std::u16string& name,
                                                        ByteBuffer* request) {
  const TableFormat* table = TableOfFile(*catalogue_, name);
  if (table == nullptr) return Taken::kDropped;
  int32_t p = control_->GetProbability(table->name);
  if (p < kAlwaysSent && draws_.Next() % 10000 >= p) return Taken::kDropped;
  std::u16string path = cache_folder_ + name;
  int64_t created = 0;
  Status status = Current()->FileCreationTime(path, &created);
  if (status == Status::kNotFound) return Taken::kDropped;  // gone: nothing left to delete
  if (status != Status::kOk) return Taken::kKept;
  if (CalendarDaysBetween(created, Current()->NowSeconds()) > control_->GetValidity()) {
    return Taken::kDropped;
  }
  std::string bytes;
  switch (ReadCacheFileBytes(path, &bytes)) {
    case CacheRead::kRead:
      break;
    case CacheRead::kDamaged:
    case CacheRead::kGone:
      return Taken::kDropped;
    case CacheRead::kFailed:
      // Nothing is known of a file that could not be read: it waits for the next upload.
      return Taken::kKept;
  }
  if (platform::Crc32(bytes.data(), bytes.size()) != CrcOfFile(name)) return Taken::kDropped;
  request->Append(bytes.data(), bytes.size());
  return Taken::kAppended;
}

bool ReportSenderImpl::UploadFiles(const std::u16string& url, std::list<std::u16string>* names,
                                   bool* all_read) {
  ByteBuffer request;
  const uint8_t header[kRequestHeaderSize] = {};
  while (!names->empty()) {
    request.Reset();
    request.Append(header, sizeof header);
    uint16_t count = 1;
    if (!AddPublicInfo(&request)) return false;
    // Of the files taken into this cycle, those in the request and those the rules drop are
    // deleted once the request is accepted; those that could not be read stay.
    std::list<std::u16string> taken;
    std::list<std::u16string> kept;
    do {
      Taken what = ReadCacheFile(names->front(), &request);
      if (what == Taken::kAppended) ++count;
      std::list<std::u16string>& into = what == Taken::kKept ? kept : taken;
      into.splice(into.end(), *names, names->begin());
    } while (request.size() < kMaxBatchBytes && !names->empty());
    if (!kept.empty()) *all_read = false;
    if (count > 1) {
      SealRequest(&request, static_cast<uint8_t>(control_->GetProduct()), count);
      if (!PostRequest(url, request)) {
        names->splice(names->begin(), taken);  // every file stays
        names->splice(names->begin(), kept);
        return false;
      }
    }
    for (const auto& name : taken) DeleteCacheFile(cache_folder_ + name);
    Current()->SleepMilliseconds(kCyclePauseMs);
  }
  return true;
}

int ReportSenderImpl::SendCached(const char16_t* table_name) {
  return NoThrow(0, [&] {
    if (catalogue_ == nullptr || control_ == nullptr || cache_folder_.empty()) return 0;
    RefreshControl(control_);
    std::map<int32_t, std::list<std::u16string>> by_priority;
    if (table_name == nullptr) {
      for (auto& name : ListCacheFiles(cache_folder_, u"*.ich")) {
        const TableFormat* table = TableOfFile(*catalogue_, name);
        if (table == nullptr) {
          DeleteCacheFile(cache_folder_ + name);
          continue;
        }
        by_priority[control_->GetPriority(table->name)].push_back(std::move(name));
      }
    } else {
      const TableFormat* table = catalogue_->FindTableByName(FromCString(table_name));
      if (table != nullptr) {
        auto names = ListCacheFiles(cache_folder_, TablePattern(table->id));
        auto& list = by_priority[control_->GetPriority(table->name)];
        for (auto& name : names) list.push_back(std::move(name));
      }
    }
    // A refused request stops the upload; a file that could not be read stays and makes the
    // result 0 (not everything went), while the other files still go.
    bool all_read = true;
    for (auto& [priority, names] : by_priority) {
      if (names.empty()) continue;
      if (!UploadFiles(control_->GetServer(priority), &names, &all_read)) return 0;
    }
    return all_read ? 1 : 0;
  });
}

int ReportSenderImpl::SendFile(const char16_t* cache_file) {
  return NoThrow(0, [&] {
    if (catalogue_ == nullptr || control_ == nullptr || cache_file == nullptr ||
        cache_folder_.empty()) {
      return 0;
    }
    std::u16string name(FromCString(cache_file));
    // A name, not a path: a file outside the cache folder is never sent or deleted.
    if (name.empty() || name.find_first_of(u"\\/") != std::u16string::npos || name == u"." ||
        name == u"..") {
      return 0;
    }
    std::u16string path = cache_folder_ + name;
    uint32_t attributes = 0;
    if (!IsPlainFolderPath(cache_folder_) ||
        Current()->GetAttributes(path, &attributes) != Status::kOk ||
        !platform::IsPlainFile(attributes)) {
      return 0;
    }
    const TableFormat* table = TableOfFile(*catalogue_, name);
    if (table == nullptr) return 0;
    std::u16string url = control_->GetTableServer(table->name);
    ByteBuffer request;
    const uint8_t header[kRequestHeaderSize] = {};
    request.Append(header, sizeof header);
    if (!AddPublicInfo(&request) || ReadCacheFile(name, &request) != Taken::kAppended) return 0;
    SealRequest(&request, static_cast<uint8_t>(control_->GetProduct()), 2);
    if (!PostRequest(url, request)) return 0;
    DeleteCacheFile(path);
    return 1;
  });
}

}  // namespace qtelrec
