// The record cache: one small file per encoded record in the product's cache folder, named
// "%d-%x-%x-%x.ich" after the table id, the CRC-32 of the content, the time of writing and the
// tick count. Files are shared between threads and processes without locks; a file is written
// aside and renamed into place, so a reader never sees half a record under a cache name.
#ifndef QTELREC_ENV_CACHE_FILES_H_
#define QTELREC_ENV_CACHE_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qtelrec {

// A cache file is read back only when it holds 1 to this many bytes.
constexpr uint64_t kMaxCacheFileSize = 2048;

// ProductDataBase() + "Varnel\plx\qich\" for product 1, + "...\qich<N>\" otherwise, made
// with the folders above it when missing. The path is given even when the folders cannot be
// made; it is empty when the base is unknown or a link or a file stands where one of the
// folders should be.
std::u16string CacheFolder(int32_t product);

// Why the product's cache folder cannot be used, in words naming the folder at fault (UTF-8,
// for the log and the host's check): the machine-wide data folder that cannot be made, a
// folder on the way that cannot be made or is not a plain folder. Makes what CacheFolder would
// make. Empty when the cache folder is a plain folder.
std::string CacheFolderProblem(int32_t product);

// The cache file name for this content, with the current time and tick count.
std::u16string CacheFileName(uint16_t table_id, const void* bytes, size_t size);

// Writes the bytes under a temporary name in the same folder (one that no cache pattern
// matches), then moves the file to `path`, replacing a file of that name. True only when every
// byte was written and the file is in place; on failure nothing is left under either name.
bool WriteCacheFile(std::u16string_view path, const void* bytes, size_t size);

// Writes the bytes as a new cache file in `folder` (which ends with a separator), named with
// the current time and tick count. When that name is taken (the same record saved in the same
// second and tick remainder), the next free tick remainder is taken: a new record never
// replaces another, and the name format stays as it is. The name written, or empty on failure
// (nothing is then left in the folder, and *why, when given, says why).
std::u16string SaveNewCacheFile(std::u16string_view folder, uint16_t table_id, const void* bytes,
                                size_t size, platform::Status* why = nullptr);

// Deletes the files of the folder that match "<table id>-*.ich", and adds the names it
// deleted to *deleted when given. False when the folder is not a plain folder (nothing is
// deleted); otherwise true.
bool DeleteTableFiles(std::u16string_view folder, uint16_t table_id,
                      std::vector<std::u16string>* deleted = nullptr);

// Names (without folder) of the plain files matching `pattern`, in listing order: folders,
// links and special files are left out. Nothing when `folder` is empty or not a plain folder.
// The folder is normalised first.
std::vector<std::u16string> ListCacheFiles(std::u16string_view folder, std::u16string_view pattern);

// The pattern of one table's cache files: "<table id>-*.ich".
std::u16string TablePattern(uint16_t table_id);

// Reads a whole cache file of 1 to kMaxCacheFileSize bytes.
bool LoadCacheFile(std::u16string_view path, std::string* bytes);

// What reading a cache file showed.
enum class CacheRead {
  kRead,     // read whole: 1 to kMaxCacheFileSize bytes
  kDamaged,  // read whole and shown unusable: empty, or larger than kMaxCacheFileSize
  kGone,     // no longer there (another upload took it)
  kFailed,   // could not be opened or read (out of descriptors, no access, I/O error, not a
             // regular file): nothing is known of its content
};
// Reads a cache file whole, and gives the creation time of the file it opened in *created
// (set for kRead and kDamaged: the file was opened and is a regular file). The name is looked
// up once, as spelled first: one open, one look at the open file, one read and one close on
// POSIX.
CacheRead ReadCacheFileBytes(std::u16string_view path, std::string* bytes, int64_t* created);

// Deletes a cache file that a listing or a read has shown to be a plain file, whatever its
// attributes (read-only and the like): one delete of the name, which never follows a link put
// there since and never removes a folder. True when it was deleted; otherwise *why (when
// given) says why: kNotFound when nothing is there, kAccessDenied for a folder or a refused
// delete.
bool DeleteCacheFile(std::u16string_view path, platform::Status* why = nullptr);

// Empties the folder of everything but its subfolders: DeleteCacheFile for every plain file,
// and a link or special file is removed itself (never followed, never opened). True when
// nothing but subfolders is left; false when an entry stays (one that could not be removed,
// or whose name has no UTF-16 form), or the folder cannot be listed, or is empty text or not
// a plain folder (nothing is deleted then).
bool DeleteAllCacheFiles(std::u16string_view folder);

}  // namespace qtelrec

#endif  // QTELREC_ENV_CACHE_FILES_H_
