// Reading the zip archive in which a new downloaded control file arrives: its first entry only,
// written to a target path the caller chooses (the entry's stored name plays no part). The
// archive is read whole through the platform layer and opened from memory.
#ifndef QTELREC_DELIVERY_ARCHIVE_H_
#define QTELREC_DELIVERY_ARCHIVE_H_

#include <cstdint>
#include <memory>
#include <string_view>

namespace qtelrec {

// Result codes of ExtractFirstEntry; callers test only for kExtracted.
constexpr uint32_t kExtracted = 0;
constexpr uint32_t kTargetNotCreated = 0x200;
constexpr uint32_t kWriteFailed = 0x400;
constexpr uint32_t kNeedsPassword = 0x1000;
constexpr uint32_t kNoEntry = 0x10000;
constexpr uint32_t kReadError = 0x5000000;

// An archive is read whole; a larger file is not opened.
constexpr uint64_t kMaxArchiveSize = 16u << 20;

class Archive;
struct ArchiveDeleter {
  void operator()(Archive* archive) const;
};
using ArchiveHandle = std::unique_ptr<Archive, ArchiveDeleter>;

// Null when the file cannot be read or is not a zip archive.
ArchiveHandle OpenArchive(std::u16string_view path);
// Writes the first entry to `target`: a folder entry makes the target's folders; a file entry
// is inflated into the target with the entry's times. Inflating stops past `max_size` bytes
// (kWriteFailed; the target then holds no more than that).
uint32_t ExtractFirstEntry(Archive* archive, std::u16string_view target, uint64_t max_size);
// Releases the archive; kNoEntry when there is none.
uint32_t CloseArchive(ArchiveHandle archive);

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_ARCHIVE_H_
