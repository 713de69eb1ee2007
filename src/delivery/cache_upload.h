// The upload of the cache's record files: all of them (or one table's) in order of their
// tables' priorities, in requests of about 3 KB, each file checked first (probability draw,
// age, size, checksum); the files of an accepted request are deleted. Runs on the caller's
// thread with the sender's state; no lock.
#ifndef QTELREC_DELIVERY_CACHE_UPLOAD_H_
#define QTELREC_DELIVERY_CACHE_UPLOAD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "format/format_catalogue.h"

namespace qtelrec {

// The table named by a cache file's first field, or null.
const TableFormat* TableOfFile(const FormatCatalogue& catalogue, std::u16string_view name);
// The CRC-32 in a cache file's second field; 0 when missing or 20 characters or longer.
uint32_t CrcOfFile(std::u16string_view name);
// Whole calendar days from one UTC calendar date to another (negative when `to` is earlier).
int64_t CalendarDaysBetween(int64_t from_seconds, int64_t to_seconds);

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_CACHE_UPLOAD_H_
