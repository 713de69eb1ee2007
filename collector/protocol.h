// The collection server's side of the wire format: the checks and split of a collection
// request, and the reply the module expects. Pure functions over bytes; thread-safe.
#ifndef QTELREC_COLLECTOR_PROTOCOL_H_
#define QTELREC_COLLECTOR_PROTOCOL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/format_catalogue.h"
#include "format/record_buffer.h"

namespace qtelrec::collector {

struct ReceivedRecord {
  FieldValueList values;
  std::string raw;
};

struct CollectionRequest {
  uint8_t product = 0;
  uint16_t count = 0;
  ReceivedRecord public_info;
  std::vector<ReceivedRecord> records;  // after the public-information record
};

// Checks the header (length, format 2, CRC-32 of the rest) and splits the body into the
// public-information record and the records with the shared decoder. False with a reason when
// the request is malformed (the header's count must match the records found).
bool ParseCollectionRequest(const FormatCatalogue& catalogue, std::string_view body,
                            CollectionRequest* out, std::string* error);

// A legacy report: 76 or 77 bytes whose size field matches and whose CRC-32 (bytes 10 on)
// holds. Its type and protocol come back.
bool CheckLegacyReport(std::string_view body, int* type, int* protocol, std::string* error);
// A short readable form of a legacy report's fields.
std::string LegacySummary(std::string_view body);

// A reply: u16 length, the byte 2, u32 CRC-32 of the text, then the text (ANSI).
std::string BuildReply(const std::string& text);

// The reply text for a stored request ("result" 1 and the server time) or a refused one.
std::string AcceptedText(int64_t now);
std::string RefusedText(const std::string& reason);

// A record as the store keeps it (and as "dump" prints it).
struct StoredRecord {
  int64_t id = 0;
  int64_t request_id = 0;
  std::string table_name;
  int table_id = 0;
  std::string decoded;
  std::string raw;
  int64_t received_at = 0;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_PROTOCOL_H_
