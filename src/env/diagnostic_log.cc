/*
 * Turns a log call into one line of text and gives it to up to two takers: the log file or stderr,
 * governed by an environment variable, and a handler set by the host with a level of its own. The
 * Log functions all end in Write, which drops the call early when neither taker wants the level.
 * File writing and handler calls use separate locks, so a handler may itself cause a line to be
 * written. Callers test LogEnabled first where building the reason costs work.
 */
#include "env/diagnostic_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "env/first_use.h"
#include "env/log_path.h"
#include "env/text.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace qtelrec {

namespace {

std::atomic<int> g_level{-1};  // the environment's level; -1: not read yet
StaticLock g_write_lock;

// The handler: set and called under its own lock, so that a call in progress ends before the
// handler is replaced.
StaticLock g_handler_lock;
// Kept as an atomic beside the handler so that LogEnabled can test it without the lock. The two
// pointers below are touched only with the lock held.
std::atomic<int> g_handler_level{0};
QtLogHandler g_handler = nullptr;
void* g_handler_context = nullptr;
// The thread in the handler now, so that a line the handler itself causes is not handed back
// to it. Not a thread_local: a loaded and unloaded module's thread-local block stays in the
// thread's records after the unload, where the leak checker reads it and faults.
std::atomic<std::thread::id> g_handler_thread{};

// Only `a` is lowered, so `b` must be given in lower case. Just A to Z are changed, whatever the
// locale.
bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    if (x != *b) return false;
  }
  // True only when both ended together: "err" against "error" stops at a zero byte and an "o", and
  // differs.
  return *a == *b;
}

// The numbers are compared with LogLevel values, so a higher one lets more through.
int LevelFromEnvironment() {
  const char* value = std::getenv("QTELREC_LOG");
  if (value == nullptr || *value == '\0' || EqualsIgnoringCase(value, "off")) return 0;
  if (EqualsIgnoringCase(value, "error")) return 1;
  if (EqualsIgnoringCase(value, "info")) return 2;
  if (EqualsIgnoringCase(value, "debug")) return 3;
  // Said once: the level is read once per process.
  std::string message = "qtelrec: QTELREC_LOG=" + platform::EscapeControls(value) +
                        " is not a log level (error, info, debug or off): the log stays off\n";
  // Goes straight to stderr: the caller holds g_write_lock, and WriteToLog would ask for it again.
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
  return 0;
}

int EnvironmentLevel() {
  // Relaxed order is enough, because the number is all that is shared. Once it is set, later calls
  // take no lock.
  int current = g_level.load(std::memory_order_relaxed);
  if (current < 0) {
    std::lock_guard<StaticLock> lock(g_write_lock);  // one reader says a bad value once
    // Another thread may have read the variable while this one waited for the lock.
    current = g_level.load(std::memory_order_relaxed);
    if (current < 0) {
      current = LevelFromEnvironment();
      g_level.store(current, std::memory_order_relaxed);
    }
  }
  return current;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kInfo:
      return "info";
    default:
      return "debug";
  }
}

void WriteToLog(const std::string& line) {
  std::lock_guard<StaticLock> lock(g_write_lock);
  // Looked up for each line, unlike the level, which is kept after its first reading.
  const char* to_stderr = std::getenv("QTELREC_LOG_STDERR");
  if (to_stderr != nullptr && std::strcmp(to_stderr, "1") == 0) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return;
  }
  const std::string& path = LogPath();
  if (path.empty()) return;
  platform::Platform* p = platform::Current();
  std::u16string wide = platform::AnsiToUtf16(path);
  uint64_t size = 0;
  // The size is that after the append, so the line that crosses the limit still lands in the old
  // file, which then gets ".1" added to its name. A failed append is dropped silently, as there is
  // nowhere left to report it.
  if (p->AppendFile(wide, line.data(), line.size(), &size) == platform::Status::kOk &&
      size > kMaxLogFileBytes) {
    p->RenameFile(wide, wide + u".1");
  }
}

void Write(LogLevel level, LogEvent event, std::string_view operation, const char* key,
           std::u16string_view subject, std::string_view reason) {
  if (!LogEnabled(level)) return;
  platform::Platform* p = platform::Current();
  std::string when = UtcTimestamp(p->NowSeconds());
  std::string op = platform::EscapeControls(operation);
  // The first letter of the key picks the conversion: "url" is turned into UTF-8 as it stands,
  // while "file" and "folder" go through PathText. A new key for a path must not begin with "u".
  std::string about =
      platform::EscapeControls(key[0] == 'u' ? platform::Utf16ToUtf8(subject) : PathText(subject));
  std::string why = platform::EscapeControls(reason);
  std::string line =
      when + " pid=" + std::to_string(p->ProcessId()) + " " + LevelName(level) + " " + op;
  // With no subject the key is left out too, giving "error clear cache: ..." without an empty
  // "url=".
  if (!about.empty()) line += std::string(" ") + key + "=" + about;
  line += ": " + why;
  if (static_cast<int>(level) <= EnvironmentLevel()) WriteToLog(line + "\n");
  // The thread test must come before the lock: a line caused by the handler runs on the thread
  // that already holds it, and would wait for itself.
  if (static_cast<int>(level) <= g_handler_level.load(std::memory_order_relaxed) &&
      g_handler_thread.load() != std::this_thread::get_id()) {
    std::lock_guard<StaticLock> lock(g_handler_lock);
    // Tested again, since the handler may have been replaced or its level lowered before the lock
    // was taken.
    if (g_handler != nullptr && static_cast<int>(level) <= g_handler_level.load()) {
      QtLogEvent e = {};
      e.size = sizeof e;
      e.level = static_cast<int32_t>(level);
      e.code = static_cast<int32_t>(event);
      // These pointers lead into local strings and are good only during the call; a handler that
      // keeps the text must copy it.
      e.operation = op.c_str();
      e.subject = about.c_str();
      e.reason = why.c_str();
      e.line = line.c_str();
      g_handler_thread.store(std::this_thread::get_id());
      g_handler(g_handler_context, &e);
      g_handler_thread.store(std::thread::id());
    }
  }
}

}  // namespace

bool LogEnabled(LogLevel level) {
  // Ruled out by name, because a switched-off taker has level 0 and a wanted level of 0 would pass
  // the comparison.
  if (level == LogLevel::kOff) return false;
  int wanted = static_cast<int>(level);
  return wanted <= EnvironmentLevel() || wanted <= g_handler_level.load(std::memory_order_relaxed);
}

void LogLine(LogLevel level, std::string_view operation, std::u16string_view url,
             std::string_view reason) {
  Write(level, LogEvent::kOther, operation, "url", url, reason);
}

void LogFile(LogLevel level, LogEvent event, std::string_view operation, std::u16string_view path,
             std::string_view reason) {
  Write(level, event, operation, "file", path, reason);
}

void LogFolder(LogLevel level, std::string_view operation, std::u16string_view path,
               std::string_view reason) {
  Write(level, LogEvent::kOther, operation, "folder", path, reason);
}

std::string PathText(std::u16string_view path) {
  return path.empty() ? std::string()
                      : platform::Utf16ToUtf8(platform::Current()->DisplayPath(path));
}

const char* StatusText(platform::Status status) {
  switch (status) {
    case platform::Status::kOk:
      return "no error";
    case platform::Status::kNotFound:
      return "not found";
    case platform::Status::kAccessDenied:
      return "access denied";
    case platform::Status::kAlreadyExists:
      return "the name is taken";
    case platform::Status::kMoreData:
      return "more data than room";
    case platform::Status::kTooLarge:
      return "too large";
    case platform::Status::kBadData:
      return "bad data";
    case platform::Status::kIoError:
      break;
  }
  // Reached for kIoError and for any value outside the enumeration.
  return "an input/output error";
}

void SetLogHandler(QtLogHandler handler, void* context, LogLevel level) {
  // Waits for a handler call in progress, so once this returns the old handler and its context are
  // no longer in use. It must not be called from inside the handler, whose thread holds this lock.
  std::lock_guard<StaticLock> lock(g_handler_lock);
  // A null handler and kOff mean the same: pointers and level are all cleared together.
  bool on = handler != nullptr && level != LogLevel::kOff;
  g_handler = on ? handler : nullptr;
  g_handler_context = on ? context : nullptr;
  g_handler_level.store(on ? static_cast<int>(level) : 0);
}

}  // namespace qtelrec
