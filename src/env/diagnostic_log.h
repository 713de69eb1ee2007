// The diagnostic log: off unless the environment variable QTELREC_LOG says "error", "info" or
// "debug" (so by default no log file is made). Each line gives the time (UTC), the process id,
// the level, the operation, the URL when there is one, and the reason. Lines go to the log
// path worked out when the module loaded, or to standard error with QTELREC_LOG_STDERR=1. The
// file is held to 1 MiB: past it, it becomes "<path>.1" (one earlier file is kept) and a new
// one starts. Thread-safe; a line that cannot be written is dropped.
#ifndef QTELREC_ENV_DIAGNOSTIC_LOG_H_
#define QTELREC_ENV_DIAGNOSTIC_LOG_H_

#include <string>
#include <string_view>

namespace qtelrec {

enum class LogLevel { kOff = 0, kError = 1, kInfo = 2, kDebug = 3 };

// Whether lines of this level are written (read from the environment once per process).
bool LogEnabled(LogLevel level);

// Writes one line when the level is enabled.
void LogLine(LogLevel level, std::string_view operation, std::u16string_view url,
             std::string_view reason);

// The file is rotated past this size.
constexpr uint64_t kMaxLogFileBytes = 1u << 20;

}  // namespace qtelrec

#endif  // QTELREC_ENV_DIAGNOSTIC_LOG_H_
