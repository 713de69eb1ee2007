// The collection server's side of the wire format: the checks and split of a collection
// request, and the reply the module expects. Pure functions over bytes; thread-safe.
#ifndef QTELREC_COLLECTOR_INGEST_PROTOCOL_H_
#define QTELREC_COLLECTOR_INGEST_PROTOCOL_H_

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

// Bytes of a request that did not decode: from a record that did not decode (or named a table
// the formats file lacks) to the end of the request, since the records after it cannot be told
// apart without its format.
struct QuarantinedPart {
  size_t index = 0;       // the place of its first record in the request
  uint16_t table_id = 0;  // the table its first record names (0 when too short to say)
  std::string reason;
  std::string raw;
};

struct CollectionRequest {
  uint8_t product = 0;
  uint16_t count = 0;
  ReceivedRecord public_info;
  std::vector<ReceivedRecord> records;       // after the public-information record
  std::vector<QuarantinedPart> quarantined;  // none, or the rest from the first bad record
};

// Checks the frame (length, format 2, CRC-32 of the rest, a public-information record that
// decodes) and splits the body into the public-information record and the records with the
// shared decoder. A record that does not decode puts it and the rest into `quarantined`; the
// records before it stay. False with a reason when the frame is not sound: the header's count
// must match the records found, or leave room for the quarantined part.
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

// Splits records one after another, from the bytes' start to their end. False with a reason
// at the first that does not decode; `records` then holds those before it.
bool SplitRecords(const FormatCatalogue& catalogue, std::string_view bytes,
                  std::vector<ReceivedRecord>* records, std::string* reason);

// A record as the store keeps it (and as "dump" prints it).
struct StoredRecord {
  int64_t id = 0;
  int64_t request_id = 0;
  std::string table_name;
  int table_id = 0;
  std::string decoded;
  std::string raw;
  int64_t received_at = 0;
  // The typed values in column order: the field's name, whether it is a number, its text
  // (numbers in decimal, binary in hexadecimal); a field without a value in this row is left out.
  struct Value {
    std::string field;
    bool number = false;
    std::string text;
  };
  std::vector<Value> values;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_INGEST_PROTOCOL_H_
