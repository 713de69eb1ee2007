#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>

#include "support/process.h"

namespace qtelrec::testing {

namespace {

// Runs a command line with its standard output and error going to `out`; its exit status.
// Lines come back ending in "\n", as on POSIX.
int RunCommand(const std::string& command, std::string* out) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) return -1;
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write;
  startup.hStdError = write;
  PROCESS_INFORMATION process;
  std::wstring line = std::filesystem::u8path(command).wstring();
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &process);
  CloseHandle(write);
  if (started) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0) out->append(buffer, n);
  }
  CloseHandle(read);
  if (!started) return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  for (size_t at = out->find("\r\n"); at != std::string::npos; at = out->find("\r\n", at)) {
    out->erase(at, 1);
  }
  return static_cast<int>(code);
}

}  // namespace

int RunProgram(const std::string& program, const std::string& args, std::string* out) {
  std::string quoted = args;  // the Windows command line quotes with "
  std::replace(quoted.begin(), quoted.end(), '\'', '"');
  return RunCommand("\"" + program + "\" " + quoted, out);
}

std::string ChildCommonDataFolder(const TestRoot&) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                              SHGFP_TYPE_CURRENT, folder))) {
    return std::string();
  }
  return std::filesystem::path(folder).u8string();
}

// Open handles of this process.
// Every handle value that names an open handle, counted one by one: Wine answers
// GetProcessHandleCount with 0. Handle values are multiples of 4 and handed out lowest first,
// so the count stops after a long run of values that name nothing.
size_t OpenFiles() {
  size_t open = 0;
  uintptr_t last = 0;
  for (uintptr_t value = 4; value - last < 4 * 4096; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++open;
      last = value;
    }
  }
  return open;
}

size_t LoadedObjects() {
  DWORD bytes = 0;
  EnumProcessModules(GetCurrentProcess(), nullptr, 0, &bytes);
  return bytes / sizeof(HMODULE);
}

// Whether a module of that file name is loaded.
bool IsLoaded(const std::string& name) {
  return GetModuleHandleW(std::filesystem::u8path(name).wstring().c_str()) != nullptr;
}

// GetModuleHandle takes a full path as well as a name.
bool IsLoadedFrom(const std::string& path) { return IsLoaded(path); }

size_t ResidentKiB() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.WorkingSetSize / 1024;
}

size_t FirstFreeThreadSlot() {
  DWORD slot = TlsAlloc();
  if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
  return slot;
}

}  // namespace qtelrec::testing
