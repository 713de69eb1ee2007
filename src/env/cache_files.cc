/*
 * Names, writes, lists, reads and deletes the small files of the record cache, holding no state in
 * memory: what is on disk is the only truth. CacheFolder gives a path ending in a separator, and
 * the writers and readers join file names straight onto it. Listing and bulk deleting first check
 * that the folder is still a plain one, then work on the names found. Other processes may add or
 * remove files between any two steps, so outcomes are taken from the status of each operation and
 * not from an earlier look.
 */
#include "env/cache_files.h"

#include "env/diagnostic_log.h"
#include "env/locations.h"
#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec {

using platform::Current;
using platform::Status;

namespace {

// Lower-case hexadecimal digits without leading zeros, appended.
void AppendHex(std::u16string* out, uint32_t value) {
  // Eight digits hold any 32-bit value.
  char16_t digits[8];
  int n = 0;
  // The body runs at least once, so zero gives "0" and not an empty field. Digits come out lowest
  // first and are appended in reverse: 0x1A3 is collected as 3, a, 1 and written as "1a3".
  do {
    digits[n++] = u"0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out->push_back(digits[--n]);
}

}  // namespace

std::u16string CacheFolder(int32_t product) {
  std::u16string base = ProductDataBase();
  if (base.empty()) return base;
  std::u16string relative =
      u"Varnel\\plx\\" + (product == 1 ? std::u16string(u"qich") : u"qich" + DecimalText(product));
  // A folder that cannot be made now keeps its path (a later save makes it); a link or a file
  // anywhere on the way is never used as a folder.
  if (!EnsureFolderBelow(base, relative) && !EnsureFolderBelow(base, relative, /*create=*/false)) {
    return std::u16string();
  }
  // The closing separator is part of the result: SaveNewCacheFile appends a file name directly to
  // the folder it is given.
  return base + relative + u"\\";
}

std::string CacheFolderProblem(int32_t product) {
  // Collects the note on the fallback folder, which is given back only in front of a later
  // problem. If the folders below the fallback are fine, the result is still empty.
  std::string said;
  std::u16string base;
  Status status = Current()->CommonAppDataFolder(true, &base);
  if (status != Status::kOk || base.empty()) {
    said = "the machine-wide data folder " + (base.empty() ? std::string() : PathText(base) + " ") +
           "cannot be made (" + StatusText(status) +
           "), so the module's folder is used in its "
           "place; ";
    base = ModuleFolder();
    if (base.empty()) return said + "the module's folder is unknown";
  }
  std::u16string folder = NormalizeFolder(base);
  // Drops the closing separator, since each round of the loop puts one in front of its part.
  folder.pop_back();
  // An empty part stands for the numbered folder. Its text is built inside the loop because a view
  // in this list would outlive the temporary string it pointed to.
  for (std::u16string_view part : {std::u16string_view(u"Varnel"), std::u16string_view(u"plx"),
                                   std::u16string_view(product == 1 ? u"qich" : u"")}) {
    folder += u'\\';
    if (part.empty()) {
      folder += u"qich" + DecimalText(product);
    } else {
      folder += part;
    }
    uint32_t attributes = 0;
    Status found = Current()->GetAttributes(folder, &attributes);
    if (found == Status::kNotFound) {
      Status made = Current()->CreateFolder(folder);
      // Another process may make the folder between the look and the create, so a taken name is no
      // failure. The attributes are read again below, because what now stands there may be a link
      // or a file.
      if (made != Status::kOk && made != Status::kAlreadyExists) {
        return said + "cannot make the folder " + PathText(folder) + " (" + StatusText(made) + ")";
      }
      found = Current()->GetAttributes(folder, &attributes);
    }
    if (found != Status::kOk) {
      return said + "cannot look at the folder " + PathText(folder) + " (" + StatusText(found) +
             ")";
    }
    if (!platform::IsPlainFolder(attributes)) {
      return said + PathText(folder) + " is not a plain folder (a link or a file)";
    }
  }
  return std::string();
}

namespace {

// Appends "<table>-<crc>-<seconds>-<tick>.ich", the hexadecimal parts in lower case.
void AppendName(std::u16string* out, uint16_t table_id, uint32_t crc, uint32_t seconds,
                uint32_t tick) {
  // Table 12, CRC 0xAB12, seconds 0x65F0 and tick 999 give "12-ab12-65f0-3e7.ich".
  AppendDecimal(table_id, out);
  out->push_back(u'-');
  AppendHex(out, crc);
  out->push_back(u'-');
  AppendHex(out, seconds);
  out->push_back(u'-');
  AppendHex(out, tick);
  out->append(u".ich");
}

std::u16string NameOf(uint16_t table_id, uint32_t crc, uint32_t seconds, uint32_t tick) {
  std::u16string name;
  // The longest name has 31 characters: 5 for the table id, 8 each for CRC and seconds, 3 for a
  // tick below 1000, 3 dashes and 4 for ".ich".
  name.reserve(32);
  AppendName(&name, table_id, crc, seconds, tick);
  return name;
}

}  // namespace

// Only the last three decimal digits of the tick count are used: 123456 becomes 456, written 1c8.
// The name is not checked against any folder, so equal content within one second can give the same
// name twice.
std::u16string CacheFileName(uint16_t table_id, const void* bytes, size_t size) {
  return NameOf(table_id, platform::Crc32(bytes, size),
                static_cast<uint32_t>(Current()->NowSeconds()), Current()->TickCount() % 1000);
}

std::u16string SaveNewCacheFile(std::u16string_view folder, uint16_t table_id, const void* bytes,
                                size_t size, Status* why) {
  // Set first so that an empty folder, which returns before any write, also has a reason.
  if (why != nullptr) *why = Status::kNotFound;
  if (folder.empty()) return std::u16string();
  uint32_t crc = platform::Crc32(bytes, size);
  uint32_t seconds = static_cast<uint32_t>(Current()->NowSeconds());
  uint32_t tick = Current()->TickCount() % 1000;
  std::u16string path;
  path.reserve(folder.size() + 32);
  // Tries each remainder once, going round at the end: a tick of 998 is followed by 999, 0, 1 and
  // so on. CRC and seconds stay fixed, so the names differ in the last field alone. If all 1000
  // are taken, *why stays kAlreadyExists.
  for (uint32_t i = 0; i < 1000; ++i) {
    path.assign(folder.data(), folder.size());
    AppendName(&path, table_id, crc, seconds, (tick + i) % 1000);
    // The write itself finds out whether the name is taken; a separate look beforehand would leave
    // a gap for another writer.
    Status status = Current()->WriteNewFile(path, bytes, size);
    if (why != nullptr) *why = status;
    if (status == Status::kOk) return path.substr(folder.size());
    // Other failures do not depend on the name, so further tries are pointless.
    if (status != Status::kAlreadyExists) break;
  }
  return std::u16string();
}

bool WriteCacheFile(std::u16string_view path, const void* bytes, size_t size) {
  // Written aside and moved into place: an upload in another process never lists a cache
  // file while it is being written, so never rejects and deletes it as damaged.
  return Current()->WriteFileAtomically(path, bytes, size) == Status::kOk;
}

// The dash ends the number: "1-*.ich" does not match the files of table 12.
std::u16string TablePattern(uint16_t table_id) { return DecimalText(table_id) + u"-*.ich"; }

bool DeleteTableFiles(std::u16string_view folder, uint16_t table_id,
                      std::vector<std::u16string>* deleted) {
  // Checked here as well as in ListCacheFiles, whose empty list cannot tell an unusable folder
  // from one without matches.
  if (!IsPlainFolderPath(folder)) return false;
  std::u16string base = NormalizeFolder(folder);
  for (auto& name : ListCacheFiles(base, TablePattern(table_id))) {
    // The removal stands first in the condition, so it happens even when no list is wanted. A file
    // that stays does not change the result; it is just missing from *deleted.
    if (Current()->RemoveFile(base + name) == Status::kOk && deleted != nullptr) {
      deleted->push_back(std::move(name));
    }
  }
  return true;
}

std::vector<std::u16string> ListCacheFiles(std::u16string_view folder,
                                           std::u16string_view pattern) {
  std::vector<std::u16string> names;
  std::vector<platform::DirEntry> entries;
  // A folder that became a link since it was made is not listed: its target's files are
  // never read, sent or deleted.
  if (!IsPlainFolderPath(folder) ||
      Current()->ListDirectory(NormalizeFolder(folder) + std::u16string(pattern), &entries) !=
          Status::kOk) {
    return names;
  }
  names.reserve(entries.size());
  for (auto& entry : entries) {
    if (platform::IsPlainFile(entry.attributes)) names.push_back(std::move(entry.name));
  }
  return names;
}

CacheRead ReadCacheFileBytes(std::u16string_view path, std::string* bytes, int64_t* created) {
  switch (Current()->ReadFileAndCreationTime(path, kMaxCacheFileSize, bytes, created)) {
    case Status::kOk:
      // Keeps content known to be bad apart from content that could not be seen, so that a passing
      // read error is not taken for damage.
      return bytes->empty() ? CacheRead::kDamaged : CacheRead::kRead;
    case Status::kTooLarge:
      return CacheRead::kDamaged;
    case Status::kNotFound:
      return CacheRead::kGone;
    default:
      return CacheRead::kFailed;
  }
}

bool LoadCacheFile(std::u16string_view path, std::string* bytes) {
  return Current()->ReadFile(path, kMaxCacheFileSize, bytes) == Status::kOk && !bytes->empty();
}

bool DeleteCacheFile(std::u16string_view path, Status* why) {
  // An empty path is answered here and does not reach the platform.
  Status status = path.empty() ? Status::kNotFound : Current()->RemoveListedFile(path);
  if (why != nullptr) *why = status;
  return status == Status::kOk;
}

bool DeleteAllCacheFiles(std::u16string_view folder) {
  if (!IsPlainFolderPath(folder)) return false;
  std::u16string base = NormalizeFolder(folder);
  std::vector<platform::DirEntry> entries;
  if (Current()->ListDirectory(base + u"*", &entries) != Status::kOk) return false;
  bool ok = true;
  for (const auto& entry : entries) {
    if (platform::IsPlainFolder(entry.attributes)) continue;  // ".", ".." and subfolders stay
    if (platform::IsPlainFile(entry.attributes)) {
      // A file that will not go is remembered in `ok` and the loop carries on, so one stuck file
      // does not keep the rest.
      if (!DeleteCacheFile(base + entry.name)) ok = false;
    } else if (entry.name.empty() || Current()->RemoveFile(base + entry.name) != Status::kOk) {
      // A link goes itself (its target is never touched) and a special file's name goes
      // without the file being opened; a name the layer cannot give stays, and says so.
      ok = false;
    }
  }
  return ok;
}

}  // namespace qtelrec
