// Delivery of legacy reports to the legacy report server ("/u/"): at once from the exports that
// build them, or from the queue folder on request (every accepted file is deleted). Everything
// runs on the caller's thread; no lock.
#ifndef QTELREC_LEGACY_LEGACY_UPLOAD_H_
#define QTELREC_LEGACY_LEGACY_UPLOAD_H_

#include <cstdint>
#include <string>

#include "qtelrec/qtelrec.h"

namespace qtelrec {

// Checks a survey reply (longer than 7 bytes; its length field and the CRC-32 of its text
// hold, whatever its format byte; "result" 1) and gives its "time" text.
bool CheckSurveyReply(const std::string& reply, std::u16string* time);
// The survey's post: the reply carries a 7-byte header (length, a byte, CRC-32 of the text).
int PostSurveyReport(const void* body, int32_t length, std::u16string* time);

int LegacyPostReport1Impl(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int LegacyPostReport2Impl(uint32_t a, uint32_t b);
int LegacyUploadQueueImpl(int32_t type_filter, QtTextBuffer* server_time, int32_t* sent,
                          int32_t* failed);
int LegacyUploadQueueOfTypeImpl(int32_t type_filter);

}  // namespace qtelrec

#endif  // QTELREC_LEGACY_LEGACY_UPLOAD_H_
