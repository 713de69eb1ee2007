// The control-file download: a zip archive (minizip) holding one file.
#ifndef QTELREC_COLLECTOR_HTTP_ARCHIVE_WRITER_H_
#define QTELREC_COLLECTOR_HTTP_ARCHIVE_WRITER_H_

#include <string>

namespace qtelrec::collector {

// A zip archive of the file at `path`, stored under `entry_name`. False when the file cannot
// be read or the archive cannot be made.
bool ZipOneFile(const std::string& path, const std::string& entry_name, std::string* archive);

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_HTTP_ARCHIVE_WRITER_H_
