/*
 * Cuts a request's bytes into records by decoding one prefix at a time, each decode telling how
 * far to advance.
 */
#include "collector/store/records.h"

namespace qtelrec::collector {

namespace {

// Little-endian and without a bounds check: `width` bytes must follow `at`. Bytes 34 12 give
// 0x1234.
uint32_t Read(std::string_view bytes, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

bool SplitRecords(const FormatCatalogue& catalogue, std::string_view bytes,
                  std::vector<ReceivedRecord>* records, std::string* reason) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  while (at < bytes.size()) {
    ReceivedRecord record;
    size_t used = 0;
    // A decode that uses no bytes counts as a failure, or `at` would stand still and the loop
    // never end.
    if (!DecodeRecordPrefix(catalogue, data + at, bytes.size() - at, &record.values, &used) ||
        used == 0) {
      uint16_t id = bytes.size() - at >= 2 ? static_cast<uint16_t>(Read(bytes, at, 2)) : 0;
      *reason = catalogue.FindTableById(id) == nullptr
                    ? "table " + std::to_string(id) + " is not in the formats file"
                    : "a record of table " + std::to_string(id) + " does not decode";
      return false;
    }
    record.raw.assign(bytes.data() + at, used);
    at += used;
    records->push_back(std::move(record));
  }
  return true;
}

}  // namespace qtelrec::collector
