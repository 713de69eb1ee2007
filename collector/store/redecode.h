// Redecode: the quarantine decoded again with a formats file, written once over any store's
// read side (the quarantine as stored) and write side (the parts that decode now, moved into
// their tables in one write).
#ifndef QTELREC_COLLECTOR_STORE_REDECODE_H_
#define QTELREC_COLLECTOR_STORE_REDECODE_H_

#include <cstdint>
#include <string>

#include "collector/store/store.h"
#include "format/format_catalogue.h"

namespace qtelrec::collector {

// Decodes every quarantined part again with `catalogue`; each part whose records all decode
// into tables the store has moves into them (the others stay). How many parts moved, or -1
// with the store's reason in `error`.
// REQUIRES: `store` prepared with `catalogue`.
int64_t RedecodeQuarantine(Store* store, const FormatCatalogue& catalogue, std::string* error);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_STORE_REDECODE_H_
