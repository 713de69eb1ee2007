/*
 * Wraps what the host needs from the operating system, with one body for Windows and one for other
 * systems behind the same declarations. A Module opens the library when it is built, looks up
 * GetExportInterface at once and keeps that pointer for Make, so code that holds a Module can
 * count on a factory. Objects and functions got from it run the library's code and must not be
 * used after the Module is destroyed, which unloads it.
 */
#include "host_system.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace qtelrec::host {

namespace fs = std::filesystem;

#if defined(_WIN32)

const char kModuleFile[] = "qtelrec.dll";

Module::Module(const std::string& path) : path_(path) {
  // The module's own folder is searched for what it imports; the working folder is not.
  HMODULE handle =
      LoadLibraryExW(fs::u8path(path).wstring().c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr) {
    Fail("cannot load the module " + path + ": error " + std::to_string(GetLastError()));
  }
  handle_ = handle;
  factory_ = Export<void*(const char16_t*)>("GetExportInterface");
}

Module::~Module() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* Module::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void SetEnvironmentDefault(const char* name, const char* value) {
  if (std::getenv(name) == nullptr) _putenv_s(name, value);
}

bool StandardErrorIsTerminal() {
  // Fails for a file or a pipe, so redirected output counts as no terminal.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string ProgramFolder() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A path cut short to fit gives n equal to MAX_PATH.
  if (n == 0 || n >= MAX_PATH) return "./";
  std::string path = fs::path(std::wstring(buffer, n)).u8string();
  return path.substr(0, path.find_last_of("/\\") + 1);
}

#else

const char kModuleFile[] = "libqtelrec.so";

Module::Module(const std::string& path) : path_(path) {
  // RTLD_NOW makes an unresolved symbol fail here, with dlerror's reason, not at a later call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) Fail("cannot load the module " + path + ": " + dlerror());
  factory_ = Export<void*(const char16_t*)>("GetExportInterface");
}

Module::~Module() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* Module::Symbol(const char* name) const { return dlsym(handle_, name); }

// The last argument 0 keeps a value that is already set.
void SetEnvironmentDefault(const char* name, const char* value) { setenv(name, value, 0); }

bool StandardErrorIsTerminal() { return isatty(2) != 0; }

std::string ProgramFolder() {
  std::error_code ec;
  std::string path = fs::read_symlink("/proc/self/exe", ec).u8string();
  if (ec) return "./";
  return path.substr(0, path.find_last_of('/') + 1);
}

#endif

std::string ShownPath(const std::u16string& path) {
  return platform::Utf16ToUtf8(platform::Current()->DisplayPath(path));
}

}  // namespace qtelrec::host
