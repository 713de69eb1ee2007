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

// The CRC-32 in a cache file's second field; 0 when missing or 20 characters or longer.
uint32_t CrcOfFile(std::u16string_view name);

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_CACHE_UPLOAD_H_
