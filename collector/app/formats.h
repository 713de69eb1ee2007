// The formats file as the collector reads it at start-up: read whole, then checked as the
// host's check command checks it (format/format_check.h); any problem refuses the file.
#ifndef QTELREC_COLLECTOR_APP_FORMATS_H_
#define QTELREC_COLLECTOR_APP_FORMATS_H_

#include <string>

#include "format/format_catalogue.h"

namespace qtelrec::collector {

// REQUIRES: `path` absolute. False with the reason ("FILE: line N ...") when the file cannot
// be read, holds no table or has a problem.
bool LoadFormats(const std::string& path, FormatCatalogue* catalogue, std::string* error);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_APP_FORMATS_H_
