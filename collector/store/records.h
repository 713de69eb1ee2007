// The decoded forms that a collection request takes on its way to a store and back: the
// records as received (typed values and bytes), the quarantined rest of a request, and a
// record as a store keeps it. Plain data; the split of records is a pure function.
#ifndef QTELREC_COLLECTOR_STORE_RECORDS_H_
#define QTELREC_COLLECTOR_STORE_RECORDS_H_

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

#endif  // QTELREC_COLLECTOR_STORE_RECORDS_H_
