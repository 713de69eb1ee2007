// The host's view of the module's cache: the folder the module uses for the product of the
// control file beside it (worked out by the module's own code), and its record files decoded
// by the module.
#ifndef QTELREC_TOOLS_QTELREC_CACHE_VIEW_H_
#define QTELREC_TOOLS_QTELREC_CACHE_VIEW_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/format_catalogue.h"
#include "format/record_buffer.h"
#include "host.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec::host {

// The cache folder (the module's spelling, with its final "\"): --folder DIR when given (a
// usage error when there is no such folder), else the product's folder as the module places it.
// Fails when the control file names no product or the folder cannot be made.
std::u16string CacheFolderOf(const Module& module, const Args& args);

struct CachedFile {
  std::string name;
  std::string table;  // the decoded table's name, "?" when it does not decode
  uint16_t table_id = 0;
  uint64_t size = 0;
  int64_t age_seconds = 0;
  bool decodes = false;
  std::string text;       // the decoder's text
  FieldValueList values;  // the same, typed
  std::string problem;    // why it does not decode
};

// What reading a file for the host showed.
enum class FileRead { kRead, kMissing, kNotAFile };

// Reads cache files (paths in the module's spelling), decodes each with the module's decoder
// and the formats beside the module, and says why one does not decode. The decoder is made and
// the formats read once, for the first file that needs them.
class CacheReader {
 public:
  explicit CacheReader(Module& module) : module_(module) {}
  ~CacheReader();
  CacheReader(const CacheReader&) = delete;
  CacheReader& operator=(const CacheReader&) = delete;

  FileRead Read(const std::u16string& path, CachedFile* file);

 private:
  Module& module_;
  RecordDecoder* decoder_ = nullptr;
  FormatCatalogue catalogue_;
};

// The cache folder's record files in name order, read and decoded.
std::vector<CachedFile> CachedFiles(Module& module, const Args& args, std::u16string* folder);

// A file as one JSON object: its name, size, age, table and typed values (as the collector's
// dump gives them: numbers as numbers, strings as text, binary as hexadecimal), and the
// decoder's text.
nlohmann::json Json(const CachedFile& file, const std::string& name);

// Prints the cache folder's record files, each with its size, age and decoded text (with
// --json one object per file; with --summary counts, bytes and the oldest age per table).
void ListCache(Module& module, const Args& args, const char* heading);

// Prints the public-information record stored beside the module, its CRC-32 checked and its
// content decoded; 0 when the CRC-32 matches.
int ShowPublicInfo(Module& module, const Args& args);

}  // namespace qtelrec::host

#endif  // QTELREC_TOOLS_QTELREC_CACHE_VIEW_H_
