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

// The bit set of the survey (0x10 always set).
uint32_t SurveyFlags();

int LegacyPostSurveyImpl(uint32_t value, int32_t* server_time);

}  // namespace qtelrec

#endif  // QTELREC_SURVEY_SURVEY_H_
