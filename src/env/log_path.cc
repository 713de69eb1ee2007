#include "env/log_path.h"

#include "env/locations.h"
#include "platform/platform.h"

namespace qtelrec {

namespace {

using platform::Current;
using platform::Status;

const std::string* g_log_path = nullptr;

// The log folder in 8-bit text, with its final "\"; empty when no base folder is known or the
// folder would not fit in a 260-character buffer.
std::string LogFolder() {
  // The same base as every machine-wide place: the common data folder, or the Windows folder's
  // when that is unavailable or too long.
  std::u16string base = CommonDataBase();
  if (base.empty()) return {};
  std::string folder = ToAnsi(base) + "\\Varnel\\PLX\\log\\";
  return folder.size() <= kMaxPathChars ? folder : std::string();
}

// The host program's file name plus ".log", or "Unknow.log" when it cannot be read.
std::string LogFileName() {
  std::u16string host;
  if (Current()->ModuleFileName(nullptr, &host) != Status::kOk) return "Unknow.log";
  size_t sep = host.find_last_of(u"\\/");
  if (sep == std::u16string::npos || sep == 0 || sep + 1 >= host.size()) return "Unknow.log";
  return ToAnsi(host.substr(sep + 1)) + ".log";
}

// Creates every folder on the way, clearing read-only on each (folders whose permissions the
// platform keeps stay as they are).
void CreateFolderChain(const std::string& folder) {
  for (size_t i = 1; i < folder.size(); ++i) {
    if (folder[i] != '\\') continue;
    std::u16string prefix = platform::AnsiToUtf16(folder.substr(0, i));
    Current()->CreateFolder(prefix);
    uint32_t attributes = 0;
    if (Current()->GetAttributes(prefix, &attributes) == Status::kOk) {
      Current()->SetAttributes(prefix, attributes & ~platform::kAttrReadOnly);
    }
  }
}

}  // namespace

std::string PrepareLogPath() {
  std::string path = LogFolder();
  if (!path.empty()) {
    uint32_t attributes = 0;
    if (Current()->GetAttributes(platform::AnsiToUtf16(path), &attributes) != Status::kOk) {
      CreateFolderChain(path);
    }
  }
  return path + LogFileName();
}

void SetLogPath(const std::string* path) { g_log_path = path; }

const std::string& LogPath() {
  static const std::string kEmpty;
  return g_log_path != nullptr ? *g_log_path : kEmpty;
}

}  // namespace qtelrec
