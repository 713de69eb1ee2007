// The archive reader of builds without minizip (the Windows build): no archive opens, so a
// downloaded control archive counts as unreadable and the control file in place stays.
#include "delivery/archive.h"

namespace qtelrec {

class Archive {};

void ArchiveDeleter::operator()(Archive* archive) const { delete archive; }

ArchiveHandle OpenArchive(std::u16string_view) { return nullptr; }

uint32_t ExtractFirstEntry(Archive*, std::u16string_view, uint64_t) { return kReadError; }

uint32_t CloseArchive(ArchiveHandle) { return kNoEntry; }

}  // namespace qtelrec
