// The upload of the cache's record files: all of them (or one table's) in order of their
// tables' priorities, in requests of about 3 KB, each file checked first (probability draw,
// age, size, checksum); the files of an accepted request are deleted. Every file taken up gets
// one log line with its fate (sent, dropped and why, or kept and why), written only when the
// log or a handler takes its level.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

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

namespace {

std::string Hex32(uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// The formats file that names the tables, for the lines about a table it lacks.
std::string FormatsFile() { return PathText(ModuleFolder() + u"qfmt.dat"); }

// The level and code of a checked file's fate once its cycle went through.
LogLevel LevelOf(LogEvent event) {
  switch (event) {
    case LogEvent::kFileProbability:
    case LogEvent::kFileExpired:
      return LogLevel::kInfo;  // dropped by a rule of the control file
    case LogEvent::kFileSent:
    case LogEvent::kFileGone:
    case LogEvent::kFileRefused:
    case LogEvent::kFileNotPosted:
    case LogEvent::kFileNoHelper:
    case LogEvent::kFileNoPublicInfo:
      return LogLevel::kDebug;  // the request's own line says what happened
    default:
      return LogLevel::kError;  // a record lost to damage or to the formats, or one left behind
  }
}

}  // namespace

const std::u16string& Uploader::PathOf(std::u16string_view name) {
  path_.assign(cache_folder_);
  path_.append(name.data(), name.size());
  return path_;
}

Uploader::Checked Uploader::NoTable(std::u16string_view name) {
  Checked out{name, FileCheck::kNoTable, std::string()};
  if (LogEnabled(LogLevel::kError)) {
    size_t dash = name.find(u'-');
    int32_t id = dash == std::u16string_view::npos ? 0 : ParseDecimal32(name.substr(0, dash));
    out.detail = id == 0 ? std::string("its name gives no table id")
                         : "its table id " + std::to_string(static_cast<uint32_t>(id) & 0xFFFF) +
                               " is not in " + FormatsFile();
  }
  return out;
}

Uploader::Checked Uploader::ReadCacheFile(const Listed& file, RequestBuilder* request) {
  std::u16string_view name = file.name;
  Checked out{name, FileCheck::kAppended, std::string()};
  auto drop = [&](FileCheck check, LogLevel level, auto&& detail) {
    out.check = check;
    if (LogEnabled(level)) out.detail = detail();
    return out;
  };
  const TableFormat* table = file.table;
  if (table == nullptr) return NoTable(name);
  int32_t p = file.probability;
  if (p < kAlwaysSent) {
    uint32_t draw = draws_.Next() % 10000;
    if (draw >= static_cast<uint32_t>(std::max(p, 0))) {
      return drop(FileCheck::kProbability, LogLevel::kInfo, [&] {
        return "lost the probability draw (drew " + std::to_string(draw) + "; table " +
               platform::Utf16ToUtf8(table->name) + " sends " + std::to_string(p) + " in 10000)";
      });
    }
  }
  const std::u16string& path = PathOf(name);
  // One open gives the content and the creation time of the same file.
  std::string& bytes = content_;
  int64_t created = 0;
  CacheRead read = ReadCacheFileBytes(path, &bytes, &created);
  switch (read) {
    case CacheRead::kRead:
    case CacheRead::kDamaged:
      break;
    case CacheRead::kGone:
      return drop(FileCheck::kGone, LogLevel::kDebug, [] { return std::string(); });
    case CacheRead::kFailed:
      // Nothing is known of a file that could not be read: it waits for the next upload.
      return drop(FileCheck::kUnreadable, LogLevel::kError, [] {
        return std::string(
            "cannot be opened or read (no access, an input/output error, or "
            "not a regular file)");
      });
  }
  // The age first, then the size: a file too old is dropped for its age whatever its size.
  int64_t days = CalendarDaysBetween(created, Current()->NowSeconds());
  if (days > validity_) {
    return drop(FileCheck::kExpired, LogLevel::kInfo, [&] {
      return "too old: written " + std::to_string(days) + " day(s) ago, and cache files are kept " +
             std::to_string(validity_) + " day(s) (validity)";
    });
  }
  if (read == CacheRead::kDamaged) {
    return drop(FileCheck::kDamaged, LogLevel::kError, [] {
      return "damaged: it is empty or larger than " + std::to_string(kMaxCacheFileSize) + " bytes";
    });
  }
  uint32_t crc = platform::Crc32(bytes.data(), bytes.size());
  if (crc != CrcOfFile(name)) {
    return drop(FileCheck::kChecksum, LogLevel::kError, [&] {
      return "damaged: its content's CRC-32 is " + Hex32(crc) + ", its name says " +
             Hex32(CrcOfFile(name));
    });
  }
  request->Append(bytes.data(), bytes.size(), 1);
  if (LogEnabled(LogLevel::kDebug)) {
    LogFile(LogLevel::kDebug, LogEvent::kOther, "send cache", path,
            "taken into a request: " + std::to_string(bytes.size()) + " bytes of table " +
                platform::Utf16ToUtf8(table->name));
  }
  return out;
}

void Uploader::Settle(const Checked& file, bool in_send_file) {
  const std::u16string& path = PathOf(file.name);
  LogEvent event = LogEvent::kFileSent;
  switch (file.check) {
    case FileCheck::kAppended:
      event = LogEvent::kFileSent;
      break;
    case FileCheck::kNoTable:
      event = LogEvent::kFileNoTable;
      break;
    case FileCheck::kProbability:
      event = LogEvent::kFileProbability;
      break;
    case FileCheck::kExpired:
      event = LogEvent::kFileExpired;
      break;
    case FileCheck::kDamaged:
      event = LogEvent::kFileDamaged;
      break;
    case FileCheck::kChecksum:
      event = LogEvent::kFileChecksum;
      break;
    case FileCheck::kUnreadable:
      event = LogEvent::kFileUnreadable;
      break;
    case FileCheck::kGone:
      event = LogEvent::kFileGone;
      break;
  }
  ++tally_[static_cast<size_t>(event)];
  // A file that could not be read stays; one that is gone has nothing left to delete; SendFile
  // keeps a file it did not send.
  bool remove = file.check != FileCheck::kUnreadable && file.check != FileCheck::kGone &&
                !(in_send_file && file.check != FileCheck::kAppended);
  Status why = Status::kOk;
  bool deleted = remove && (DeleteCacheFile(path, &why) || why == Status::kNotFound);
  if (file.check == FileCheck::kAppended && remove && !deleted) {
    // The server has it, but it stays: the next upload sends it again.
    --tally_[static_cast<size_t>(event)];
    event = LogEvent::kFileNotDeleted;
    ++tally_[static_cast<size_t>(event)];
  }
  LogLevel level = LevelOf(event);
  if (!LogEnabled(level)) return;
  std::string text;
  switch (event) {
    case LogEvent::kFileSent:
      text = "sent and deleted";
      break;
    case LogEvent::kFileNotDeleted:
      text = std::string("sent, but it cannot be deleted (") + StatusText(why) +
             "): the next upload sends it again";
      break;
    case LogEvent::kFileUnreadable:
      text = file.detail + ": it stays for the next upload";
      break;
    case LogEvent::kFileGone:
      text = "gone before it was read: another upload took it";
      break;
    default:
      text = in_send_file ? "not sent, and it stays: " + file.detail
             : deleted    ? "not sent, deleted: " + file.detail
                       : "not sent: " + file.detail + "; it cannot be deleted (" + StatusText(why) +
                             ") and is looked at again next time";
      break;
  }
  LogFile(level, event, "send cache", path, text);
}

void Uploader::LogKept(const std::vector<Listed>& files, PostResult why) {
  LogEvent event = why == PostResult::kNoHelper       ? LogEvent::kFileNoHelper
                   : why == PostResult::kNotPosted    ? LogEvent::kFileNotPosted
                   : why == PostResult::kNoPublicInfo ? LogEvent::kFileNoPublicInfo
                                                      : LogEvent::kFileRefused;
  tally_[static_cast<size_t>(event)] += files.size();
  if (!LogEnabled(LevelOf(event))) return;
  const char* reason = why == PostResult::kNoHelper    ? "there is no HTTP helper"
                       : why == PostResult::kNotPosted ? "a request could not be posted"
                       : why == PostResult::kNoPublicInfo
                           ? "there is no public-information record to lead a request"
                           : "a request was refused or got a reply that is not sound";
  for (const auto& file : files) {
    LogFile(LevelOf(event), event, "send cache", PathOf(file.name),
            std::string("not sent, it stays for the next upload: ") + reason);
  }
}

Uploader::PostResult Uploader::UploadFiles(const std::u16string& url, std::vector<Listed>* files,
                                           bool* all_read) {
  size_t next = 0;  // the first file not yet taken
  while (next < files->size()) {
    if (!HavePublicInfo()) {
      LogLine(LogLevel::kError, "send cache", url,
              "no public-information record to lead a request: nothing is sent");
      files->erase(files->begin(), files->begin() + static_cast<std::ptrdiff_t>(next));
      return PostResult::kNoPublicInfo;
    }
    request_.Reset(public_info_);
    // Of the files taken into this cycle, those in the request and those the rules drop are
    // deleted once the request is accepted; those that could not be read stay.
    const size_t first = next;
    taken_.clear();
    do {
      taken_.push_back(ReadCacheFile((*files)[next++], &request_));
      if (taken_.back().check == FileCheck::kUnreadable) *all_read = false;
    } while (request_.size() < kMaxBatchBytes && next < files->size());
    if (request_.records() > 1) {
      PostResult posted = Post(url, &request_);
      if (posted != PostResult::kAccepted) {
        // Every file stays; those that could not be read keep their own reason. The others of
        // this cycle and those not yet taken are what is left, in their order.
        for (const auto& file : taken_) {
          if (file.check == FileCheck::kUnreadable) Settle(file, false);
        }
        size_t kept = 0;
        for (size_t i = first; i < files->size(); ++i) {
          if (i < next && taken_[i - first].check == FileCheck::kUnreadable) continue;
          if (kept != i) (*files)[kept] = std::move((*files)[i]);
          ++kept;
        }
        taken_.clear();
        files->resize(kept);
        return posted;
      }
    }
    for (const auto& file : taken_) Settle(file, false);
    // The pause lies between two cycles: none after the last.
    if (next < files->size()) Current()->SleepMilliseconds(kCyclePauseMs);
  }
  taken_.clear();
  files->clear();
  return PostResult::kAccepted;
}

bool Uploader::SendCached(std::optional<std::u16string_view> table_name) {
  if (catalogue_ == nullptr || control_ == nullptr) return false;
  tally_ = {};
  RefreshControl(control_);  // needs only the product's data folder
  // Files are taken from a plain folder only; a missing one holds nothing to send. (Init said
  // why there is no cache folder at all.)
  if (cache_folder_.empty()) return false;
  uint32_t attributes = 0;
  Status folder = Current()->GetAttributes(cache_folder_, &attributes);
  if (folder == Status::kNotFound) return true;
  if (folder != Status::kOk || !platform::IsPlainFolder(attributes)) {
    LogFolder(LogLevel::kError, "send cache", cache_folder_,
              "is not a plain folder (a link or a file): nothing is sent from it");
    return false;
  }
  validity_ = control_->GetValidity();
  // A table's priority and share of files sent, looked up once in this upload.
  struct TableRules {
    int32_t priority = 0;
    int32_t probability = 0;
  };
  std::unordered_map<const TableFormat*, TableRules> rules;
  auto rules_of = [&](const TableFormat* table) -> const TableRules& {
    auto [it, inserted] = rules.try_emplace(table);
    if (inserted) {
      it->second.priority = control_->GetPriority(table->name);
      it->second.probability = control_->GetProbability(table->name);
    }
    return it->second;
  };
  std::map<int32_t, std::vector<Listed>> by_priority;
  if (!table_name) {
    for (auto& name : ListCacheFiles(cache_folder_, u"*.ich")) {
      const TableFormat* table = TableOfFile(*catalogue_, name);
      if (table == nullptr) {
        Settle(NoTable(name), false);
        continue;
      }
      const TableRules& r = rules_of(table);
      by_priority[r.priority].push_back(Listed{std::move(name), table, r.probability});
    }
  } else {
    const TableFormat* table = catalogue_->FindTableByName(*table_name);
    if (table == nullptr) {
      if (LogEnabled(LogLevel::kError)) {
        LogLine(LogLevel::kError, "send cache", u"",
                "no table " + platform::Utf16ToUtf8(*table_name) + " in " + FormatsFile() +
                    ": nothing is sent");
      }
    } else {
      auto names = ListCacheFiles(cache_folder_, TablePattern(table->id));
      auto& list = by_priority[rules_of(table).priority];
      list.reserve(names.size());
      for (auto& name : names) {
        // Each file as its own name says (a table's id may name another table of that id).
        const TableFormat* of = TableOfFile(*catalogue_, name);
        int32_t probability = of == nullptr ? 0 : rules_of(of).probability;
        list.push_back(Listed{std::move(name), of, probability});
      }
    }
  }
  if (LogEnabled(LogLevel::kDebug)) {
    size_t files = 0;
    for (const auto& [priority, names] : by_priority) files += names.size();
    LogFolder(LogLevel::kDebug, "send cache", cache_folder_,
              std::to_string(files) + " cache file(s) to send");
  }
  // A refused request stops the upload; a file that could not be read stays and makes the
  // result 0 (not everything went), while the other files still go.
  bool all_read = true;
  PostResult result = PostResult::kAccepted;
  for (auto& [priority, files] : by_priority) {
    if (files.empty()) continue;
    if (result != PostResult::kAccepted) {
      LogKept(files, result);  // not tried after the upload stopped
      continue;
    }
    result = UploadFiles(control_->GetServer(priority), &files, &all_read);
    if (result != PostResult::kAccepted) LogKept(files, result);
  }
  if (LogEnabled(LogLevel::kInfo)) {
    auto count = [&](LogEvent e) { return tally_[static_cast<size_t>(e)]; };
    size_t sent = count(LogEvent::kFileSent) + count(LogEvent::kFileNotDeleted);
    size_t dropped = count(LogEvent::kFileNoTable) + count(LogEvent::kFileProbability) +
                     count(LogEvent::kFileExpired) + count(LogEvent::kFileDamaged) +
                     count(LogEvent::kFileChecksum);
    size_t kept = count(LogEvent::kFileUnreadable) + count(LogEvent::kFileRefused) +
                  count(LogEvent::kFileNotPosted) + count(LogEvent::kFileNoHelper) +
                  count(LogEvent::kFileNoPublicInfo) + count(LogEvent::kFileNotDeleted);
    LogFolder(LogLevel::kInfo, "send cache", cache_folder_,
              std::to_string(sent) + " file(s) sent, " + std::to_string(dropped) + " dropped, " +
                  std::to_string(kept) + " left in the cache");
  }
  return result == PostResult::kAccepted && all_read;
}

bool Uploader::SendFile(std::u16string_view name) {
  if (catalogue_ == nullptr || control_ == nullptr || cache_folder_.empty()) return false;
  // A name, not a path: a file outside the cache folder is never sent or deleted.
  if (name.empty() || name.find_first_of(u"\\/") != std::u16string_view::npos || name == u"." ||
      name == u"..") {
    LogLine(LogLevel::kError, "send file", u"",
            "\"" + platform::Utf16ToUtf8(name) + "\" is not the name of a cache file");
    return false;
  }
  tally_ = {};
  std::u16string path = cache_folder_ + std::u16string(name);
  if (!IsPlainFolderPath(cache_folder_) || !IsPlainFilePath(path)) {
    LogFile(LogLevel::kError, LogEvent::kOther, "send file", path,
            "no such file in the cache folder (or not a plain file)");
    return false;
  }
  const TableFormat* table = TableOfFile(*catalogue_, name);
  if (table == nullptr) {
    Settle(NoTable(name), true);
    return false;
  }
  std::u16string url = control_->GetTableServer(table->name);
  Listed listed{std::u16string(name), table, control_->GetProbability(table->name)};
  if (!HavePublicInfo()) {
    LogKept({listed}, PostResult::kNoPublicInfo);
    LogLine(LogLevel::kError, "send file", url,
            "no public-information record to lead a request: nothing is sent");
    return false;
  }
  validity_ = control_->GetValidity();
  request_.Reset(public_info_);
  Checked file = ReadCacheFile(listed, &request_);
  if (file.check != FileCheck::kAppended) {
    Settle(file, true);
    return false;
  }
  PostResult posted = Post(url, &request_);
  if (posted != PostResult::kAccepted) {
    LogKept({listed}, posted);
    return false;
  }
  Settle(file, true);
  return true;
}

}  // namespace qtelrec
