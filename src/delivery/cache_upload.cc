// The upload of the cache's record files: all of them (or one table's) in order of their
// tables' priorities, in requests of about 3 KB, each file checked first (probability draw,
// age, size, checksum); the files of an accepted request are deleted.
#include <list>
#include <map>

#include "delivery/control_refresh.h"
#include "delivery/delivery_control.h"
#include "delivery/uploader.h"
#include "env/cache_files.h"
#include "env/diagnostic_log.h"
#include "env/locations.h"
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

Uploader::Taken Uploader::ReadCacheFile(const std::u16string& name, RequestBuilder* request) {
  const TableFormat* table = TableOfFile(*catalogue_, name);
  if (table == nullptr) return Taken::kDropped;
  int32_t p = control_->GetProbability(table->name);
  if (p < kAlwaysSent && draws_.Next() % 10000 >= p) return Taken::kDropped;
  std::u16string path = cache_folder_ + name;
  int64_t created = 0;
  Status status = Current()->FileCreationTime(path, &created);
  if (status == Status::kNotFound) return Taken::kDropped;  // gone: nothing left to delete
  if (status != Status::kOk) {
    LogLine(LogLevel::kError, "send cache", u"",
            "cannot read the time of " + platform::Utf16ToUtf8(path) + ": it stays");
    return Taken::kKept;
  }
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
      LogLine(LogLevel::kError, "send cache", u"",
              "cannot read " + platform::Utf16ToUtf8(path) + ": it stays for the next upload");
      return Taken::kKept;
  }
  if (platform::Crc32(bytes.data(), bytes.size()) != CrcOfFile(name)) return Taken::kDropped;
  request->Append(bytes.data(), bytes.size(), 1);
  return Taken::kAppended;
}

bool Uploader::UploadFiles(const std::u16string& url, std::list<std::u16string>* names,
                           bool* all_read) {
  while (!names->empty()) {
    if (!HavePublicInfo()) return false;
    RequestBuilder request(public_info_);
    // Of the files taken into this cycle, those in the request and those the rules drop are
    // deleted once the request is accepted; those that could not be read stay.
    std::list<std::u16string> taken;
    std::list<std::u16string> kept;
    do {
      Taken what = ReadCacheFile(names->front(), &request);
      std::list<std::u16string>& into = what == Taken::kKept ? kept : taken;
      into.splice(into.end(), *names, names->begin());
    } while (request.size() < kMaxBatchBytes && !names->empty());
    if (!kept.empty()) *all_read = false;
    if (request.records() > 1 && !Post(url, &request)) {
      names->splice(names->begin(), taken);  // every file stays
      names->splice(names->begin(), kept);
      return false;
    }
    for (const auto& name : taken) DeleteCacheFile(cache_folder_ + name);
    Current()->SleepMilliseconds(kCyclePauseMs);
  }
  return true;
}

bool Uploader::SendCached(std::optional<std::u16string_view> table_name) {
  if (catalogue_ == nullptr || control_ == nullptr || cache_folder_.empty()) return false;
  RefreshControl(control_);
  std::map<int32_t, std::list<std::u16string>> by_priority;
  if (!table_name) {
    for (auto& name : ListCacheFiles(cache_folder_, u"*.ich")) {
      const TableFormat* table = TableOfFile(*catalogue_, name);
      if (table == nullptr) {
        DeleteCacheFile(cache_folder_ + name);
        continue;
      }
      by_priority[control_->GetPriority(table->name)].push_back(std::move(name));
    }
  } else {
    const TableFormat* table = catalogue_->FindTableByName(*table_name);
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
    if (!UploadFiles(control_->GetServer(priority), &names, &all_read)) return false;
  }
  return all_read;
}

bool Uploader::SendFile(std::u16string_view name) {
  if (catalogue_ == nullptr || control_ == nullptr || cache_folder_.empty()) return false;
  // A name, not a path: a file outside the cache folder is never sent or deleted.
  if (name.empty() || name.find_first_of(u"\\/") != std::u16string_view::npos || name == u"." ||
      name == u"..") {
    return false;
  }
  std::u16string path = cache_folder_ + std::u16string(name);
  if (!IsPlainFolderPath(cache_folder_) || !IsPlainFilePath(path)) return false;
  const TableFormat* table = TableOfFile(*catalogue_, name);
  if (table == nullptr) return false;
  std::u16string url = control_->GetTableServer(table->name);
  if (!HavePublicInfo()) return false;
  RequestBuilder request(public_info_);
  if (ReadCacheFile(std::u16string(name), &request) != Taken::kAppended) return false;
  if (!Post(url, &request)) return false;
  DeleteCacheFile(path);
  return true;
}

}  // namespace qtelrec
