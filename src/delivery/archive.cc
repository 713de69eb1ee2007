/*
 * Opens a zip archive from a memory copy of its file and unpacks its first entry to a path the
 * caller picks. OpenArchive fills the Memory inside an Archive and gives minizip callbacks over
 * it, so minizip does no file access of its own. The callbacks share that Memory's read position,
 * which is why one archive serves one reader at a time. ExtractFirstEntry then pulls the entry
 * through them block by block, and deleting the handle closes minizip before the bytes go away.
 */
#include "delivery/archive.h"

#include <minizip/unzip.h>

#include <cstring>
#include <string>

#include "env/locations.h"
#include "platform/platform.h"

namespace qtelrec {

using platform::Current;
using platform::Status;

namespace {

// Minizip's file functions over a buffer in memory.
struct Memory {
  std::string bytes;
  uint64_t position = 0;
};

voidpf OpenMemory(voidpf opaque, const void*, int) {
  static_cast<Memory*>(opaque)->position = 0;
  return opaque;
}
// Gives a short count at the end of the bytes: with 100 bytes and position 90, a request for 16
// returns 10. The subtraction cannot wrap, because SeekMemory refuses positions past the end.
uLong ReadMemory(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* m = static_cast<Memory*>(stream);
  uint64_t left = m->bytes.size() - m->position;
  uLong n = static_cast<uLong>(size < left ? size : left);
  if (n > 0) std::memcpy(buffer, m->bytes.data() + m->position, n);
  m->position += n;
  return n;
}
uLong WriteMemory(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T TellMemory(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->position; }
long SeekMemory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<Memory*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                  : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->position
                                                     : m->bytes.size();
  // Tested by subtraction so that base + offset cannot overflow. With 100 bytes and position 90, a
  // relative offset of 10 lands on the end and is allowed; 11 fails since 90 > 89.
  if (offset > m->bytes.size() || base > m->bytes.size() - offset) return -1;
  m->position = base + offset;
  return 0;
}
// Nothing is freed here: the stream is the Memory that the Archive owns.
int CloseMemory(voidpf, voidpf) { return 0; }
int ErrorMemory(voidpf, voidpf) { return 0; }

// The modification time in an "UT" extra field (tag 0x5455), if any.
bool ExtendedTime(const unsigned char* extra, size_t size, int64_t* modified) {
  size_t at = 0;
  while (at + 4 <= size) {
    unsigned tag = extra[at] | (extra[at + 1] << 8);
    size_t length = extra[at + 2] | (extra[at + 3] << 8);
    // A field whose stated length runs past the buffer ends the search, so the reads below stay
    // inside it.
    if (at + 4 + length > size) return false;
    if (tag == 0x5455 && length >= 5 && (extra[at + 4] & 1) != 0) {
      // Four little-endian bytes after the flags byte: 80 51 01 00 gives 0x15180, or 86400. The
      // cast to a signed 32-bit value keeps times before 1970 negative.
      const unsigned char* t = extra + at + 5;
      *modified = static_cast<int32_t>(t[0] | (t[1] << 8) | (t[2] << 16) |
                                       (static_cast<uint32_t>(t[3]) << 24));
      return true;
    }
    at += 4 + length;
  }
  return false;
}

}  // namespace

// Minizip holds a pointer to `memory`, so the object must stay at one address; moving the handle
// does not move it. The destructor body runs before the members are destroyed, so the bytes are
// still there while minizip closes.
class Archive {
 public:
  Memory memory;
  zlib_filefunc64_def functions = {};
  unzFile zip = nullptr;
  ~Archive() {
    if (zip != nullptr) {
      unzCloseCurrentFile(zip);
      unzClose(zip);
    }
  }
};

// Defined here because deleting needs the complete Archive type, which the header only declares.
void ArchiveDeleter::operator()(Archive* archive) const { delete archive; }

ArchiveHandle OpenArchive(std::u16string_view path) {
  ArchiveHandle archive(new Archive());
  if (Current()->ReadFile(path, kMaxArchiveSize, &archive->memory.bytes) != Status::kOk) {
    return nullptr;
  }
  archive->functions.zopen64_file = [](voidpf opaque, const void* name, int mode) {
    return OpenMemory(opaque, name, mode);
  };
  archive->functions.zread_file = ReadMemory;
  archive->functions.zwrite_file = WriteMemory;
  archive->functions.ztell64_file = TellMemory;
  archive->functions.zseek64_file = SeekMemory;
  archive->functions.zclose_file = CloseMemory;
  archive->functions.zerror_file = ErrorMemory;
  archive->functions.opaque = &archive->memory;
  // The name is only a placeholder, as OpenMemory ignores it.
  archive->zip = unzOpen2_64("archive", &archive->functions);
  if (archive->zip == nullptr) return nullptr;
  return archive;
}

uint32_t ExtractFirstEntry(Archive* archive, std::u16string_view target, uint64_t max_size) {
  if (archive == nullptr || archive->zip == nullptr) return kNoEntry;
  unzFile zip = archive->zip;
  if (unzGoToFirstFile(zip) != UNZ_OK) return kNoEntry;
  // The header first, then the name and extra field in buffers of exactly their stored sizes:
  // minizip leaves a name that does not fit its buffer without a terminator.
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return kReadError;
  }
  std::string name(info.size_filename, '\0');
  std::string extra(info.size_file_extra, '\0');
  if (unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()),
                              extra.data(), static_cast<uLong>(extra.size()), nullptr,
                              0) != UNZ_OK) {
    return kReadError;
  }
  // Only the name's last character counts: a folder entry ends with "/".
  bool folder = (!name.empty() && name.back() == '/') || (info.external_fa & 0x10) != 0;
  if (folder) {
    EnsureFolder(target);  // fails where the target already exists as a file; that is allowed
    return kExtracted;
  }
  // Bit 0 marks an encrypted entry. Testing it before the target is created leaves an existing
  // target untouched.
  if ((info.flag & 1) != 0) return kNeedsPassword;

  std::u16string parent(target);
  size_t sep = parent.find_last_of(u"\\/");
  // A separator at index 0, as in "/x", is the root and needs no folder made.
  if (sep != std::u16string::npos && sep > 0) EnsureFolder(parent.substr(0, sep));
  std::unique_ptr<platform::WritableFile> file;
  if (Current()->CreateWritableFile(target, &file) != Status::kOk) return kTargetNotCreated;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return kReadError;
  char block[16384];
  uint32_t code = kExtracted;
  uint64_t written = 0;
  while (true) {
    int n = unzReadCurrentFile(zip, block, sizeof block);
    if (n < 0) {
      code = kReadError;
      break;
    }
    if (n == 0) break;
    // Checked before the write, so `written` never exceeds `max_size` and the subtraction cannot
    // wrap. With a limit of 20000 and 16384 bytes written, a block of 3616 still fits and one of
    // 3617 stops the loop.
    if (static_cast<uint64_t>(n) > max_size - written) {
      code = kWriteFailed;  // inflates past what the target may hold: stop here
      break;
    }
    written += static_cast<uint64_t>(n);
    if (!file->Append(block, static_cast<size_t>(n))) {
      code = kWriteFailed;
      break;
    }
  }
  if (unzCloseCurrentFile(zip) != UNZ_OK && code == kExtracted) code = kReadError;  // CRC
  // The file is closed after a failure too, but the first error keeps its code.
  if (!file->Close() && code == kExtracted) code = kWriteFailed;
  if (code != kExtracted) return code;

  // The entry's times: its "UT" field, else the stored date and time read as local time.
  int64_t modified = 0;
  bool known =
      ExtendedTime(reinterpret_cast<const unsigned char*>(extra.data()), extra.size(), &modified);
  if (!known) {
    platform::LocalTime local;
    local.year = static_cast<int>(info.tmu_date.tm_year);
    // Minizip counts months from 0, so a stored 0 becomes 1 for January.
    local.month = static_cast<int>(info.tmu_date.tm_mon) + 1;
    local.day = static_cast<int>(info.tmu_date.tm_mday);
    local.hour = static_cast<int>(info.tmu_date.tm_hour);
    local.minute = static_cast<int>(info.tmu_date.tm_min);
    local.second = static_cast<int>(info.tmu_date.tm_sec);
    known = Current()->FromLocalTime(local, &modified);
  }
  // Done after the close, since a later write would change the modification time again. The result
  // is not looked at: the entry counts as extracted even if its times cannot be set.
  if (known) Current()->SetFileTimes(target, modified, modified);
  return kExtracted;
}

uint32_t CloseArchive(ArchiveHandle archive) {
  if (archive == nullptr) return kNoEntry;
  archive.reset();
  return 0;
}

}  // namespace qtelrec
