/*
 * Keeps encoded records as files on disk until they are uploaded. The folder functions build
 * backslash-terminated paths and create what is missing. A file's name carries its table id,
 * checksum and time, so one table's files can be picked by pattern without being opened. Listings
 * give bare names, which the deleting functions join to the normalized folder.
 */
#include "capture/cache_files.h"

#include <cstdio>

#include "env/locations.h"
#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec {

using platform::Current;
using platform::Status;

namespace {

// Lower-case digits without leading zeros: 0 gives "0" and 255 gives "ff".
std::u16string Hex(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", value);
  return platform::Utf8ToUtf16(buffer);
}

// Failing to read the attributes counts as absence, so EnsureFolder then goes on to try creating
// the folder.
bool Exists(std::u16string_view path) {
  uint32_t attributes = 0;
  return Current()->GetAttributes(path, &attributes) == Status::kOk;
}

}  // namespace

// Gives one spelling that a file name can be appended to directly: "C:/a//b" becomes "C:\a\b\",
// and an empty path becomes "\".
std::u16string NormalizeFolder(std::u16string_view path) {
  std::u16string out;
  out.reserve(path.size() + 1);
  for (char16_t c : path) {
    if (c == u'/') c = u'\\';
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(c);
  }
  if (out.empty() || out.back() != u'\\') out.push_back(u'\\');
  return out;
}

// Tries the folder itself first and climbs only on failure: for "C:\a\b" with "C:\a" missing, the
// call recurses to make "C:\a", then tries "C:\a\b" again. An "already exists" status is success,
// since another process may create the folder after the check.
bool EnsureFolder(std::u16string_view path) {
  if (path.empty()) return false;
  if (Exists(path)) return true;
  Status status = Current()->CreateFolder(path);
  if (status == Status::kOk || status == Status::kAlreadyExists) return true;
  // Dropping the final separator makes the cut remove a real component; otherwise the "parent" of
  // "C:\a\b\" would be the same folder.
  std::u16string parent = NormalizeFolder(path);
  parent.pop_back();  // the final "\"
  size_t cut = parent.find_last_of(u'\\');
  if (cut == std::u16string::npos) return false;
  parent.resize(cut);
  if (parent.empty() || !EnsureFolder(parent)) return false;
  status = Current()->CreateFolder(path);
  return status == Status::kOk || status == Status::kAlreadyExists;
}

std::u16string ProductDataFolder() {
  std::u16string base;
  if (Current()->CommonAppDataFolder(true, &base) == Status::kOk && !base.empty()) {
    base = NormalizeFolder(base);
  } else {
    base = ModuleFolder();
  }
  // ModuleFolder's result is used as it comes, so it has to end in a separator. The path is
  // returned even when the folder could not be made.
  std::u16string folder = base + u"Varnel\\plx\\";
  EnsureFolder(folder);
  return folder;
}

// Product 1 uses "qich\", product 3 "qich3\", so products do not share files.
std::u16string CacheFolder(int32_t product) {
  std::u16string folder =
      ProductDataFolder() +
      (product == 1 ? std::u16string(u"qich") : u"qich" + DecimalText(product)) + u"\\";
  EnsureFolder(folder);
  return folder;
}

// Table 12, CRC 0x1f, time 0x65000000 and tick 123456 (remainder 456) give
// "12-1f-65000000-1c8.ich". The tick tells apart equal records saved within one second, unless
// their remainders match too. The id must stay first, as TablePattern relies on it.
std::u16string CacheFileName(uint16_t table_id, const void* bytes, size_t size) {
  uint32_t crc = platform::Crc32(bytes, size);
  uint32_t seconds = static_cast<uint32_t>(Current()->NowSeconds());
  uint32_t tick = Current()->TickCount() % 1000;
  return DecimalText(table_id) + u"-" + Hex(crc) + u"-" + Hex(seconds) + u"-" + Hex(tick) + u".ich";
}

bool WriteCacheFile(std::u16string_view path, const void* bytes, size_t size) {
  // Written aside and moved into place: an upload in another process never lists a cache
  // file while it is being written, so never rejects and deletes it as damaged.
  return Current()->WriteFileAtomically(path, bytes, size) == Status::kOk;
}

// The hyphen ends the id, so table 1's pattern does not match files of table 12.
std::u16string TablePattern(uint16_t table_id) { return DecimalText(table_id) + u"-*.ich"; }

bool DeleteTableFiles(std::u16string_view folder, uint16_t table_id) {
  std::u16string base = NormalizeFolder(folder);
  for (const auto& name : ListCacheFiles(base, TablePattern(table_id))) {
    Current()->RemoveFile(base + name);
  }
  return true;
}

// A failed listing looks the same as an empty folder.
std::vector<std::u16string> ListCacheFiles(std::u16string_view folder,
                                           std::u16string_view pattern) {
  std::vector<std::u16string> names;
  std::vector<platform::DirEntry> entries;
  if (Current()->ListDirectory(NormalizeFolder(folder) + std::u16string(pattern), &entries) !=
      Status::kOk) {
    return names;
  }
  for (auto& entry : entries) {
    if ((entry.attributes & platform::kAttrDirectory) == 0) names.push_back(std::move(entry.name));
  }
  return names;
}

bool LoadCacheFile(std::u16string_view path, std::string* bytes) {
  return Current()->ReadFile(path, kMaxCacheFileSize, bytes) == Status::kOk && !bytes->empty();
}

// Windows refuses to delete a read-only file, so the attributes are replaced first; only the
// removal decides the result.
bool DeleteCacheFile(std::u16string_view path) {
  Current()->SetAttributes(path, platform::kAttrArchive);
  return Current()->RemoveFile(path) == Status::kOk;
}

bool DeleteAllCacheFiles(std::u16string_view folder) {
  std::u16string base = NormalizeFolder(folder);
  // One failure does not stop the loop: the remaining files are still tried.
  bool ok = true;
  for (const auto& name : ListCacheFiles(base, u"*")) {
    if (!DeleteCacheFile(base + name)) ok = false;
  }
  return ok;
}

}  // namespace qtelrec
