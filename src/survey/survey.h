// The survey of installed security products: a fixed list of install folders with their
// files and services, autostart values, and a file beside the host program, packed into one
// bit set and sent as a type-3 legacy report of protocol 2. Nothing is cached; every call
// checks again. Reads the registry and the file system only.
#ifndef QTELREC_SURVEY_SURVEY_H_
#define QTELREC_SURVEY_SURVEY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qtelrec {

// The string value under HKEY_LOCAL_MACHINE with a final "\" added; empty when missing, not a
// plain string, or empty.
std::u16string ReadInstallFolder(std::u16string_view key, std::u16string_view value);
// Whether HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\services\<name>" opens for reading.
bool ServiceKeyExists(std::u16string_view name);
// The bit set of the survey (0x10 always set).
uint32_t SurveyFlags();

int LegacyPostSurveyImpl(uint32_t value, int32_t* server_time);

}  // namespace qtelrec

#endif  // QTELREC_SURVEY_SURVEY_H_
