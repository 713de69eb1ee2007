#include "env/diagnostic_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "env/first_use.h"
#include "env/log_path.h"
#include "platform/platform.h"

namespace qtelrec {

namespace {

std::atomic<int> g_level{-1};  // -1: not read yet
StaticLock g_write_lock;

int LevelFromEnvironment() {
  const char* value = std::getenv("QTELREC_LOG");
  if (value == nullptr) return 0;
  if (std::strcmp(value, "error") == 0) return 1;
  if (std::strcmp(value, "info") == 0) return 2;
  if (std::strcmp(value, "debug") == 0) return 3;
  return 0;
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

// A piece of a line on one line: control characters become spaces.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

}  // namespace

bool LogEnabled(LogLevel level) {
  int current = g_level.load(std::memory_order_relaxed);
  if (current < 0) {
    current = LevelFromEnvironment();
    g_level.store(current, std::memory_order_relaxed);
  }
  return level != LogLevel::kOff && static_cast<int>(level) <= current;
}

void LogLine(LogLevel level, std::string_view operation, std::u16string_view url,
             std::string_view reason) {
  if (!LogEnabled(level)) return;
  platform::Platform* p = platform::Current();
  std::time_t now = static_cast<std::time_t>(p->NowSeconds());
  std::tm utc = {};
#if defined(_WIN32)
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = std::string(when) + " pid=" + std::to_string(p->ProcessId()) + " " +
                     LevelName(level) + " " + OneLine(operation);
  if (!url.empty()) line += " url=" + OneLine(platform::Utf16ToUtf8(url));
  line += ": " + OneLine(reason) + "\n";
  std::lock_guard<StaticLock> lock(g_write_lock);
  const char* to_stderr = std::getenv("QTELREC_LOG_STDERR");
  if (to_stderr != nullptr && std::strcmp(to_stderr, "1") == 0) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return;
  }
  const std::string& path = LogPath();
  if (path.empty()) return;
  std::u16string wide = platform::AnsiToUtf16(path);
  uint64_t size = 0;
  if (p->AppendFile(wide, line.data(), line.size(), &size) == platform::Status::kOk &&
      size > kMaxLogFileBytes) {
    p->RenameFile(wide, wide + u".1");
  }
}

}  // namespace qtelrec
