// The diagnostic log: off unless the environment variable QTELREC_LOG names a level ("error",
// "info" or "debug", in any letter case; "off" or an empty value keep it off; any other value
// keeps it off and says so once on standard error), so by default no log file is made. Each
// line gives the time (UTC), the process id, the level, the operation, the URL, file or folder
// it concerns when there is one, and the reason. Lines go to the log path worked out when the
// module loaded, or to standard error with QTELREC_LOG_STDERR=1; never to standard output. The
// file is held to 1 MiB: past it, it becomes "<path>.1" (one earlier file is kept) and a new
// one starts. Every control character of a line (C0, DEL, C1: texts from outside, such as a
// server's reply or a file name, may hold them) is written escaped, so a line is one line.
//
// A program can also take the lines itself, each with a code that says what it is about
// (SetLogHandler of the public header): the handler gets the lines of its own level, whatever
// QTELREC_LOG says.
//
// Thread-safe; a line that cannot be written is dropped. When neither the log nor a handler
// takes a level, nothing of a line at that level is built: callers test LogEnabled before
// putting together a costly reason.
#ifndef QTELREC_ENV_DIAGNOSTIC_LOG_H_
#define QTELREC_ENV_DIAGNOSTIC_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec {

enum class LogLevel { kOff = 0, kError = 1, kInfo = 2, kDebug = 3 };

// What a line is about, numbered as the public header's QTELREC_EVENT_ codes. Each cache file
// that an upload takes up gets exactly one line with one of the file codes: its fate.
enum class LogEvent : int32_t {
  kOther = 0,
  kFileSent = 1,           // in an accepted request, and deleted
  kFileNotDeleted = 2,     // in an accepted request, but it could not be deleted
  kFileNoTable = 3,        // its table is not in the formats file
  kFileProbability = 4,    // lost the probability draw
  kFileExpired = 5,        // older than the validity
  kFileDamaged = 6,        // empty, or larger than a cache file can be
  kFileChecksum = 7,       // its content's CRC-32 is not the one its name gives
  kFileUnreadable = 8,     // could not be read now: it stays
  kFileGone = 9,           // no longer there: another upload took it
  kFileRefused = 10,       // stays: its request, or one before it, was refused or got a bad reply
  kFileNotPosted = 11,     // stays: its request, or one before it, could not be posted
  kFileNoHelper = 12,      // stays: there is no HTTP helper
  kFileNoPublicInfo = 13,  // stays: there is no public-information record to lead a request
};

// Whether lines of this level are written or handed to a handler (the environment is read
// once per process).
bool LogEnabled(LogLevel level);

// Writes one line when the level is enabled. `url` may be empty.
void LogLine(LogLevel level, std::string_view operation, std::u16string_view url,
             std::string_view reason);

// Writes one line about a file or folder ("file=..." or "folder=..."), with its code.
void LogFile(LogLevel level, LogEvent event, std::string_view operation, std::u16string_view path,
             std::string_view reason);
void LogFolder(LogLevel level, std::string_view operation, std::u16string_view path,
               std::string_view reason);

// A path as the system writes it (UTF-8), for a line's reason.
std::string PathText(std::u16string_view path);

// A platform status in words ("not found", "access denied", ...).
const char* StatusText(platform::Status status);

// The file is rotated past this size.
constexpr uint64_t kMaxLogFileBytes = 1u << 20;

// Sets the handler of the public header's SetLogHandler (null or kOff removes it). Returns
// once no call of the previous handler is still running.
void SetLogHandler(QtLogHandler handler, void* context, LogLevel level);

}  // namespace qtelrec

#endif  // QTELREC_ENV_DIAGNOSTIC_LOG_H_
