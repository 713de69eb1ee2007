// The public-information record of product 1, built on the spot from the machine: a record of
// table "tolva_public" whose format in the catalogue decides what is encoded. Reads only
// files, registry values and the read-only catalogue; any thread.
#ifndef QTELREC_PUBLICINFO_PUBLIC_INFO_COLLECT_H_
#define QTELREC_PUBLICINFO_PUBLIC_INFO_COLLECT_H_

#include <cstdint>
#include <string>

#include "format/format_catalogue.h"

namespace qtelrec {

// Encodes the record; false (and nothing in `record`) when the encoding fails.
bool CollectPublicInfo(const FormatCatalogue& catalogue, std::string* record);

// The product version from "skyrel.svr" and "plxmain.ini" below the host program's
// "ressrc\chs\" folder; 0 when either is missing.
int32_t VersionNumber();
// "TryNo" of "skyrel.svr" beside the module (or in "ressrc\chs" for a module in
// "operation\cas"); -1 when missing.
int32_t TrialCount();
// The 16 bytes of the registry copy of the identifier; false (output untouched) when it is not
// 32 hexadecimal characters.
bool MachineUuid(uint8_t out[16]);

}  // namespace qtelrec

#endif  // QTELREC_PUBLICINFO_PUBLIC_INFO_COLLECT_H_
