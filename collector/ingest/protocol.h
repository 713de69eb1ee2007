// The collection server's side of the wire format: the checks and split of a collection
// request, and the reply the module expects. Pure functions over bytes; thread-safe.
#ifndef QTELREC_COLLECTOR_INGEST_PROTOCOL_H_
#define QTELREC_COLLECTOR_INGEST_PROTOCOL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/observe/refusal.h"
#include "collector/store/records.h"
#include "format/format_catalogue.h"

namespace qtelrec::collector {

// Checks the frame (length, format 2, CRC-32 of the rest, a public-information record that
// decodes) and splits the body into the public-information record and the records with the
// shared decoder. A record that does not decode puts it and the rest into `quarantined`; the
// records before it stay. False with the reason when the frame is not sound: the header's count
// must match the records found, or leave room for the quarantined part.
bool ParseCollectionRequest(const FormatCatalogue& catalogue, std::string_view body,
                            CollectionRequest* out, Refusal* why);

// A legacy report: 76 or 77 bytes whose size field matches and whose CRC-32 (bytes 10 on)
// holds. Its type and protocol come back; false with the reason.
bool CheckLegacyReport(std::string_view body, int* type, int* protocol, Refusal* why);
// A short readable form of a legacy report's fields.
std::string LegacySummary(std::string_view body);

// A reply: u16 length, the byte 2, u32 CRC-32 of the text, then the text (ANSI).
std::string BuildReply(const std::string& text);

// The reply text for a stored request ("result" 1 and the server time) or a refused one.
std::string AcceptedText(int64_t now);
std::string RefusedText(Refusal why);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_INGEST_PROTOCOL_H_
