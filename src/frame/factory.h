// The interface factory: maps an identifier to a new, unbound interface object.
#ifndef QTELREC_FRAME_FACTORY_H_
#define QTELREC_FRAME_FACTORY_H_

namespace qtelrec {

// A new object for one of the four identifiers (compared whole, ignoring letter case, in the
// order RecordWriter, ReportSender, RecordDecoder, PublicInfo), or null. Never throws.
void* CreateInterface(const char16_t* identifier) noexcept;

}  // namespace qtelrec

#endif  // QTELREC_FRAME_FACTORY_H_
