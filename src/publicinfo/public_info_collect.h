// The public-information record of product 1, built on the spot from the machine: a record of
// table "tolva_public" whose format in the catalogue decides what is encoded. Reads only
// files, registry values and the read-only catalogue; any thread.
#ifndef QTELREC_PUBLICINFO_PUBLIC_INFO_COLLECT_H_
#define QTELREC_PUBLICINFO_PUBLIC_INFO_COLLECT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/format_catalogue.h"

namespace qtelrec {

// Encodes the record; false (and nothing in `record`) when the encoding fails.
// On failure *problem (when given) says why the record does not encode.
bool CollectPublicInfo(const FormatCatalogue& catalogue, std::string* record,
                       std::string* problem = nullptr);

// A product version number: the first value (lower-cased, its first two characters dropped,
// without "." and "sp") followed by the last six characters of "version" in section "infos" of
// the second file, read as a decimal number. 0 when either value is missing.
int32_t ProductVersion(std::u16string_view file_a, std::u16string_view section_a,
                       std::u16string_view key_a, std::u16string_view file_b);
// The suite's settings folder as seen from the module: its folder, lower-cased, with
// "operation\cas" changed to "ressrc\chs".
std::u16string SuiteSettingsFolder();

// The product version from "skyrel.svr" and "plxmain.ini" below the host program's
// "ressrc\chs\" folder; 0 when either is missing.
int32_t VersionNumber();
// "TryNo" of "skyrel.svr" beside the module (or in "ressrc\chs" for a module in
// "operation\cas"); -1 when missing.
int32_t TrialCount();
// The install identifiers: the REG_SZ values "iid", "tid1", "tid2", "tod1" and "tod2" of
// HKEY_LOCAL_MACHINE "SOFTWARE\varnel\Antivirus\Setup", in that order; a value that is missing
// (or the key) is not set.
struct InstallIds {
  static constexpr const char16_t* kNames[5] = {u"iid", u"tid1", u"tid2", u"tod1", u"tod2"};
  std::optional<std::u16string> values[5];
};
InstallIds ReadInstallIds();

// The 16 bytes of the registry copy of the identifier; false (output untouched) when it is not
// 32 hexadecimal characters.
bool MachineUuid(uint8_t out[16]);

}  // namespace qtelrec

#endif  // QTELREC_PUBLICINFO_PUBLIC_INFO_COLLECT_H_
