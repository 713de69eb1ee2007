// The Windows backend of the platform layer, on the Win32 calls themselves: the registry, the
// shell's folders, the profile functions, the loader, the file system, the clocks, BCrypt for
// MD5 and the ANSI code page conversions.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which the headers below need.
#include <bcrypt.h>
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>

#include "platform/name_matching.h"
#include "platform/platform.h"
#include "platform/win32/static_runtime.h"
#include "platform/win32/win32_files.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

namespace qtelrec::platform {

namespace {

using win32::FromError;
using win32::FullPath;
using win32::Handle;
using win32::HeldFolder;
using win32::LastError;

// Wide text for the Win32 calls, zero-terminated.
std::wstring W(std::u16string_view text) { return win32::Wide(text); }
std::u16string U(const wchar_t* text, size_t length) { return std::u16string(text, text + length); }
std::u16string U(const std::wstring& text) { return U(text.data(), text.size()); }

HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CLASSES_ROOT;
}

// The keys live in the registry's 64-bit view, where the suite's installer writes them and a
// 64-bit module reads them: a 32-bit build names that view (KEY_WOW64_64KEY), so both builds
// read and write the same keys. A 64-bit process is in that view already; there the flag would
// change nothing on Windows, and Wine 8.0 takes it as a reason to pass over a process's
// redirection of HKEY_CLASSES_ROOT (RegOverridePredefKey, which the Windows tests use).
#if defined(_WIN64)
constexpr REGSAM kRegistryView = 0;
#else
constexpr REGSAM kRegistryView = KEY_WOW64_64KEY;
#endif

REGSAM AccessMask(RegistryAccess access) {
  return (access == RegistryAccess::kReadWrite ? (KEY_READ | KEY_WRITE) : KEY_READ) |
         kRegistryView;
}

class Win32RegistryKey final : public RegistryKeyHandle {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  ~Win32RegistryKey() override { RegCloseKey(key_); }

  Status QueryValue(std::u16string_view name, uint32_t* type, void* data, uint32_t* size) override {
    DWORD kind = 0;
    DWORD bytes = data == nullptr ? 0 : *size;
    LONG result =
        RegQueryValueExW(key_, W(name).c_str(), nullptr, &kind, static_cast<BYTE*>(data), &bytes);
    if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
      if (type != nullptr) *type = kind;
      *size = bytes;
    }
    return FromError(static_cast<DWORD>(result));
  }

  Status SetValue(std::u16string_view name, uint32_t type, const void* data,
                  uint32_t size) override {
    return FromError(static_cast<DWORD>(
        RegSetValueExW(key_, W(name).c_str(), 0, type, static_cast<const BYTE*>(data), size)));
  }

 private:
  HKEY key_;
};

class Win32WritableFile final : public WritableFile {
 public:
  explicit Win32WritableFile(HANDLE file) : file_(file) {}
  ~Win32WritableFile() override { Close(); }
  bool Append(const void* data, size_t size) override;
  bool Close() override {
    if (file_ == INVALID_HANDLE_VALUE) return true;
    bool ok = CloseHandle(file_) != 0;
    file_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE file_;
};

bool WriteAll(HANDLE file, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(file, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    size -= written;
  }
  return true;
}

bool Win32WritableFile::Append(const void* data, size_t size) {
  return file_ != INVALID_HANDLE_VALUE && WriteAll(file_, data, size);
}

constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;
constexpr uint64_t kSecondsFrom1601 = 11644473600ull;

int64_t SecondsOf(const FILETIME& t) {
  uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(ticks / kFileTimeTicksPerSecond) -
         static_cast<int64_t>(kSecondsFrom1601);
}

FILETIME FileTimeOf(int64_t seconds) {
  uint64_t ticks = static_cast<uint64_t>(seconds + static_cast<int64_t>(kSecondsFrom1601)) *
                   kFileTimeTicksPerSecond;
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

LocalTime LocalTimeOf(const SYSTEMTIME& s) {
  return LocalTime{s.wYear,   s.wMonth,  s.wDay,          s.wHour,
                   s.wMinute, s.wSecond, s.wMilliseconds, s.wDayOfWeek};
}

// "C:\..." or "\\server\...": a path that names its place without the working directory.
bool IsFullPath(std::u16string_view path) {
  if (path.size() >= 3 && path[1] == u':' && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

// The attributes a program may set on a file (FILE_BASIC_INFO).
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

class Win32Platform final : public Platform {
 public:
  Status OpenRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                         std::unique_ptr<RegistryKeyHandle>* key) override {
    key->reset();
    HKEY opened = nullptr;
    LONG result = RegOpenKeyExW(RootKey(root), W(path).c_str(), 0, AccessMask(access), &opened);
    if (result != ERROR_SUCCESS) return FromError(static_cast<DWORD>(result));
    *key = std::make_unique<Win32RegistryKey>(opened);
    return Status::kOk;
  }

  Status CreateRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                           std::unique_ptr<RegistryKeyHandle>* key) override {
    key->reset();
    HKEY created = nullptr;
    LONG result = RegCreateKeyExW(RootKey(root), W(path).c_str(), 0, nullptr, 0, AccessMask(access),
                                  nullptr, &created, nullptr);
    if (result != ERROR_SUCCESS) return FromError(static_cast<DWORD>(result));
    *key = std::make_unique<Win32RegistryKey>(created);
    return Status::kOk;
  }

  uint32_t ReadProfileString(std::u16string_view file, std::u16string_view section,
                             std::u16string_view key, std::u16string_view default_value,
                             uint32_t size, std::u16string* out) override {
    out->clear();
    if (size == 0) return 0;
    std::wstring buffer(size, L'\0');
    DWORD n = GetPrivateProfileStringW(W(section).c_str(), W(key).c_str(), W(default_value).c_str(),
                                       buffer.data(), size, W(file).c_str());
    *out = U(buffer.data(), n);
    return n;
  }

  uint32_t ReadProfileInt(std::u16string_view file, std::u16string_view section,
                          std::u16string_view key, int32_t default_value) override {
    return GetPrivateProfileIntW(W(section).c_str(), W(key).c_str(), default_value,
                                 W(file).c_str());
  }

  bool WriteProfileString(std::u16string_view file, std::u16string_view section,
                          std::optional<std::u16string_view> key,
                          std::optional<std::u16string_view> value) override {
    std::wstring k = key ? W(*key) : std::wstring();
    std::wstring v = value ? W(*value) : std::wstring();
    return WritePrivateProfileStringW(W(section).c_str(), key ? k.c_str() : nullptr,
                                      value ? v.c_str() : nullptr, W(file).c_str()) != 0;
  }

  Status CommonAppDataFolder(bool create, std::u16string* path) override {
    wchar_t buffer[MAX_PATH] = {};
    int folder = CSIDL_COMMON_APPDATA | (create ? CSIDL_FLAG_CREATE : 0);
    if (FAILED(SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, buffer))) {
      return Status::kNotFound;
    }
    std::u16string out = U(buffer, wcslen(buffer));
    while (out.size() > 3 && IsSeparator(out.back())) out.pop_back();
    *path = std::move(out);
    return Status::kOk;
  }

  Status WindowsFolder(std::u16string* path) override {
    wchar_t buffer[MAX_PATH] = {};
    UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Status::kNotFound;
    std::u16string out = U(buffer, n);
    while (out.size() > 3 && IsSeparator(out.back())) out.pop_back();
    *path = std::move(out);
    return Status::kOk;
  }

  ModuleHandle OwnModule() override {
    static const char anchor = 0;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&anchor), &module)) {
      return nullptr;
    }
    return module;
  }

  Status ModuleFileName(ModuleHandle module, std::u16string* path) override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(),
                                   static_cast<DWORD>(buffer.size()));
      if (n == 0) return LastError();
      if (n < buffer.size()) {
        *path = U(buffer.data(), n);
        return Status::kOk;
      }
      if (buffer.size() >= 32768) return Status::kIoError;
      buffer.resize(buffer.size() * 2);
    }
  }

  ModuleHandle FindLoadedModule(std::u16string_view file_name) override {
    for (char16_t c : file_name) {
      if (IsSeparator(c)) return nullptr;  // a file name, not a path
    }
    return GetModuleHandleW(W(file_name).c_str());
  }

  // The full path for a module path; a bare name is left as it stands for the loader's search.
  bool ModulePath(std::u16string_view path, std::u16string* full, bool* bare) {
    if (path.empty()) return false;
    *bare = true;
    for (char16_t c : path) {
      if (IsSeparator(c) || c == u':') *bare = false;
    }
    if (*bare) {
      *full = std::u16string(path);
      return true;
    }
    if (IsFullPath(path)) {
      *full = std::u16string(path);
    } else {
      if (path.size() >= 2 && path[1] == u':') return false;  // "C:name": the drive's own folder
      // Relative with folders: under the host program's folder, never the working directory.
      std::u16string host;
      if (ModuleFileName(nullptr, &host) != Status::kOk) return false;
      size_t sep = host.find_last_of(u"\\/");
      if (sep == std::u16string::npos) return false;
      size_t start = 0;
      while (start < path.size() && IsSeparator(path[start])) ++start;
      *full = host.substr(0, sep + 1) + std::u16string(path.substr(start));
    }
    // The loader's own folder search takes backslashes only.
    for (auto& c : *full) {
      if (c == u'/') c = u'\\';
    }
    return true;
  }

  ModuleHandle LoadModule(std::u16string_view path) override {
    std::u16string full;
    bool bare = false;
    if (!ModulePath(path, &full, &bare)) return nullptr;
    // The default search without the working directory: the application's folder, System32
    // and the folders added for the process; a full path also looks beside the module for the
    // modules it needs.
    DWORD flags = bare ? LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                       : (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // No error box for a module that fails to load: set for this thread alone, so the
    // process's mode (and other threads) stay as the host has them.
    DWORD previous = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    HMODULE module = LoadLibraryExW(W(full).c_str(), nullptr, flags);
    SetThreadErrorMode(previous, nullptr);
    return module;
  }

  bool ModuleFileExists(std::u16string_view path) override {
    std::u16string full;
    bool bare = false;
    if (!ModulePath(path, &full, &bare) || bare) return false;
    DWORD attributes = GetFileAttributesW(W(full).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  void* FindSymbol(ModuleHandle module, const char* name) override {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
  }

  void UnloadModule(ModuleHandle module) override {
    // Never from inside this module's own unload: the loader lock is held there, and a module
    // freed then would run its own unload nested in ours. What is still loaded then stays.
    if (module == nullptr || qtelrec::win32::g_detaching) return;
    FreeLibrary(static_cast<HMODULE>(module));
  }

  bool UnloadsModulesAtOwnUnload() override { return false; }

  Status ListDirectory(std::u16string_view pattern, std::vector<DirEntry>* entries) override {
    entries->clear();
    std::wstring full;
    Status checked = FullPath(pattern, &full);
    if (checked != Status::kOk) return checked;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(full.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      // An existing folder with no matching name is an empty listing.
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES ? Status::kOk
                                                                           : FromError(error);
    }
    // The system also matches the short 8.3 aliases ("*.ich" finds "x.ichx" by "X~1.ICH"):
    // only long names that match the pattern themselves are kept.
    size_t sep = pattern.find_last_of(u"\\/");
    std::u16string_view wildcard =
        sep == std::u16string_view::npos ? pattern : pattern.substr(sep + 1);
    do {
      std::u16string name = U(data.cFileName, wcslen(data.cFileName));
      if (!WildcardMatch(wildcard, name)) continue;
      entries->push_back(DirEntry{std::move(name), static_cast<uint32_t>(data.dwFileAttributes)});
    } while (FindNextFileW(find, &data));
    DWORD error = GetLastError();
    FindClose(find);
    return error == ERROR_NO_MORE_FILES ? Status::kOk : FromError(error);
  }

  Status ReadFile(std::u16string_view path, uint64_t max_size, std::string* bytes) override {
    return ReadWholeFile(path, max_size, bytes, nullptr, /*follow_link=*/false);
  }

  Status ReadFileAndCreationTime(std::u16string_view path, uint64_t max_size, std::string* bytes,
                                 int64_t* created) override {
    return ReadWholeFile(path, max_size, bytes, created, /*follow_link=*/false);
  }

  Status ReadInstalledFile(std::u16string_view path, uint64_t max_size,
                           std::string* bytes) override {
    return ReadWholeFile(path, max_size, bytes, nullptr, /*follow_link=*/true);
  }

  // With `created`, the opened file's creation time too, from the information of its handle.
  Status ReadWholeFile(std::u16string_view path, uint64_t max_size, std::string* bytes,
                       int64_t* created, bool follow_link) {
    bytes->clear();
    std::wstring full;
    Status checked = FullPath(path, &full);
    if (checked != Status::kOk) return checked;
    // Others may read the file meanwhile, and delete it (a cache file deleted by another
    // uploader must not fail that delete); nobody writes it while it is read. The server of a
    // named pipe at the path may identify the caller, never impersonate it, and anything but a
    // disk file is refused.
    // A link (symbolic link or junction) at the path is opened itself, not followed, and
    // refused, as is a folder; with `follow_link` what it leads to is opened and judged.
    Handle file(CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL |
                                (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT) |
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            nullptr));
    if (!file.valid()) return LastError();
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      return Status::kAccessDenied;
    }
    if (created != nullptr) *created = SecondsOf(info.ftCreationTime);
    uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_size) return Status::kTooLarge;
    bytes->resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < bytes->size()) {
      size_t left = bytes->size() - done;
      DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
      DWORD got = 0;
      if (!::ReadFile(file.get(), bytes->data() + done, chunk, &got, nullptr) || got == 0) break;
      done += got;
    }
    if (done < bytes->size()) {
      bytes->resize(done);
      return Status::kIoError;
    }
    return Status::kOk;
  }

  Status WriteFile(std::u16string_view path, const void* data, size_t size) override {
    return WriteAside(path, data, size, /*replace=*/true);
  }

  Status WriteFileAtomically(std::u16string_view path, const void* data, size_t size) override {
    return WriteAside(path, data, size, /*replace=*/true);
  }

  uint32_t ProcessId() override { return GetCurrentProcessId(); }

  Status AppendFile(std::u16string_view path, const void* data, size_t size,
                    uint64_t* size_after) override {
    std::wstring full, name;
    HeldFolder folder;
    Status status = HoldFolderOf(path, &full, &folder, &name);
    if (status != Status::kOk) return status;
    Handle file;
    DWORD attributes = 0;
    status = win32::OpenEntry(folder, name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                              win32::EntryKind::kFile, &file, &attributes);
    if (status != Status::kOk) return status;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return Status::kAccessDenied;
    if (!WriteAll(file.get(), data, size)) return LastError();
    LARGE_INTEGER length = {};
    if (GetFileSizeEx(file.get(), &length)) *size_after = static_cast<uint64_t>(length.QuadPart);
    return Status::kOk;
  }

  Status WriteNewFile(std::u16string_view path, const void* data, size_t size) override {
    return WriteAside(path, data, size, /*replace=*/false);
  }

  // Checks a path and holds its folder; gives the full path and the entry's name.
  static Status HoldFolderOf(std::u16string_view path, std::wstring* full, HeldFolder* folder,
                             std::wstring* name) {
    Status status = FullPath(path, full);
    if (status != Status::kOk) return status;
    return folder->OpenFolderOf(*full, name);
  }

  // Holds the folder of `path` and opens the entry there that already exists, with `access`
  // and every kind of sharing (others may go on reading, writing or deleting it), as `kind`
  // allows (see OpenEntry). The folder stays held while `folder` lives.
  static Status OpenExisting(std::u16string_view path, DWORD access, win32::EntryKind kind,
                             HeldFolder* folder, Handle* entry, DWORD* attributes) {
    std::wstring full, name;
    Status status = HoldFolderOf(path, &full, folder, &name);
    if (status != Status::kOk) return status;
    return win32::OpenEntry(*folder, name, access | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                            kind, entry, attributes);
  }

  // Writes a new file in the folder of `path`, flushes it and moves it to the name (over a file
  // there only when `replace`), all on its handle, while the folder is held.
  Status WriteAside(std::u16string_view path, const void* data, size_t size, bool replace) {
    std::wstring full, name;
    HeldFolder folder;
    Status status = HoldFolderOf(path, &full, &folder, &name);
    if (status != Status::kOk) return status;
    if (win32::IsProtected(full)) return Status::kAccessDenied;
    Handle file;
    std::wstring temp;
    status = win32::CreateUniqueFile(folder, L"qtw", &file, &temp);
    if (status != Status::kOk) return status;
    // Written whole and on the disk before it takes the name: a reader, or a restart after a
    // crash, finds the old file or the whole new one.
    if (!WriteAll(file.get(), data, size) || !FlushFileBuffers(file.get())) {
      status = LastError();
      win32::DeleteByHandle(file.get());
      return status == Status::kOk ? Status::kIoError : status;
    }
    return PlaceByHandle(&file, folder, name, replace);
  }

  // Moves a new file of this layer (open with DELETE) to `name` in the held folder; the file is
  // deleted when the move fails or the file is found anywhere but there.
  static Status PlaceByHandle(Handle* file, const HeldFolder& folder, const std::wstring& name,
                              bool replace) {
    Status status = win32::MoveByHandle(file->get(), folder.Entry(name), replace);
    if (status == Status::kOk && !folder.Holds(file->get(), name)) status = Status::kAccessDenied;
    if (status != Status::kOk) win32::DeleteByHandle(file->get());
    return status;
  }

  Status CreateWritableFile(std::u16string_view path,
                            std::unique_ptr<WritableFile>* file) override {
    file->reset();
    std::wstring full, name;
    HeldFolder folder;
    Status status = HoldFolderOf(path, &full, &folder, &name);
    if (status != Status::kOk) return status;
    if (win32::IsProtected(full)) return Status::kAccessDenied;
    // A new file of our own takes the name at once: the writes that follow go to it whatever
    // the name held, and whatever is put at the name later.
    Handle created;
    std::wstring temp;
    status = win32::CreateUniqueFile(folder, L"qtw", &created, &temp);
    if (status != Status::kOk) return status;
    status = PlaceByHandle(&created, folder, name, /*replace=*/true);
    if (status != Status::kOk) return status;
    *file = std::make_unique<Win32WritableFile>(created.Release());
    return Status::kOk;
  }

  Status RenameFile(std::u16string_view from, std::u16string_view to) override {
    std::wstring source_full, source_name, target_full, target_name;
    HeldFolder source_folder, target_folder;
    Status status = HoldFolderOf(from, &source_full, &source_folder, &source_name);
    if (status != Status::kOk) return status;
    status = HoldFolderOf(to, &target_full, &target_folder, &target_name);
    if (status != Status::kOk) return status;
    if (win32::IsProtected(target_full)) return Status::kAccessDenied;
    Handle file;
    DWORD attributes = 0;
    status = win32::OpenEntry(source_folder, source_name,
                              DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                              win32::EntryKind::kFile, &file, &attributes);
    if (status != Status::kOk) return status;
    status = win32::MoveByHandle(file.get(), target_full, /*replace=*/true);
    if (status != Status::kOk) return status;
    if (!target_folder.Holds(file.get(), target_name)) {
      // Led elsewhere on the way: back where it came from, and refused.
      win32::MoveByHandle(file.get(), source_full, /*replace=*/false);
      return Status::kAccessDenied;
    }
    return Status::kOk;
  }

  Status RemoveFile(std::u16string_view path) override {
    HeldFolder folder;
    Handle file;
    DWORD attributes = 0;
    Status status = OpenExisting(path, DELETE | FILE_READ_ATTRIBUTES, win32::EntryKind::kFile,
                                 &folder, &file, &attributes);
    if (status != Status::kOk) return status;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return Status::kAccessDenied;
    return win32::DeleteByHandle(file.get());
  }

  std::u16string DisplayPath(std::u16string_view path) override { return std::u16string(path); }

  Status RemoveListedFile(std::u16string_view path) override {
    // As RemoveFile, inside the held folder and by the handle checked; a read-only file has
    // that attribute cleared on the same handle first. Whatever stands at the name now is judged
    // on its handle: a link or a folder there stays (kAccessDenied).
    HeldFolder folder;
    Handle file;
    DWORD attributes = 0;
    Status status =
        OpenExisting(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                     win32::EntryKind::kFile, &folder, &file, &attributes);
    if (status != Status::kOk) return status;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      FILE_BASIC_INFO info = {};  // zero times are left as they are
      DWORD rest = attributes & kSettableAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      info.FileAttributes = rest == 0 ? FILE_ATTRIBUTE_NORMAL : rest;
      if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &info, sizeof info)) {
        return LastError();
      }
    }
    return win32::DeleteByHandle(file.get());
  }

  Status GetAttributes(std::u16string_view path, uint32_t* attributes) override {
    std::wstring full;
    Status checked = FullPath(path, &full);
    if (checked != Status::kOk) return checked;
    DWORD value = GetFileAttributesW(full.c_str());
    if (value == INVALID_FILE_ATTRIBUTES) return LastError();
    *attributes = value;
    return Status::kOk;
  }

  Status SetAttributes(std::u16string_view path, uint32_t attributes) override {
    HeldFolder folder;
    Handle entry;
    DWORD value = 0;
    Status status = OpenExisting(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 win32::EntryKind::kFileOrFolder, &folder, &entry, &value);
    if (status != Status::kOk) return status;
    if ((value & FILE_ATTRIBUTE_DIRECTORY) != 0) return Status::kOk;  // folders keep theirs
    // Only the bits a program may set; with none left the system wants "normal".
    DWORD current = value & kSettableAttributes;
    DWORD wanted = (current & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) |
                   (attributes & FILE_ATTRIBUTE_READONLY);
    if (wanted == current) return Status::kOk;
    FILE_BASIC_INFO info = {};  // zero times are left as they are
    info.FileAttributes = wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
    return SetFileInformationByHandle(entry.get(), FileBasicInfo, &info, sizeof info)
               ? Status::kOk
               : LastError();
  }

  Status FileCreationTime(std::u16string_view path, int64_t* seconds) override {
    std::wstring full;
    Status checked = FullPath(path, &full);
    if (checked != Status::kOk) return checked;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &data)) return LastError();
    *seconds = SecondsOf(data.ftCreationTime);  // Windows keeps it: the creation time itself
    return Status::kOk;
  }

  Status SetFileTimes(std::u16string_view path, int64_t access, int64_t modification) override {
    HeldFolder folder;
    Handle file;
    DWORD attributes = 0;
    Status status = OpenExisting(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 win32::EntryKind::kFile, &folder, &file, &attributes);
    if (status != Status::kOk) return status;
    FILETIME a = FileTimeOf(access);
    FILETIME m = FileTimeOf(modification);
    // The creation time too (see platform.h).
    return SetFileTime(file.get(), &m, &a, &m) ? Status::kOk : LastError();
  }

  Status CreateFolder(std::u16string_view path) override {
    while (path.size() > 3 && IsSeparator(path.back())) path.remove_suffix(1);  // "a" is "a"
    std::wstring full, name;
    HeldFolder parent;
    Status status = HoldFolderOf(path, &full, &parent, &name);
    if (status != Status::kOk) return status;
    if (!CreateDirectoryW(full.c_str(), win32::FolderSecurity())) return LastError();
    // Made where the held parent is, and a plain folder.
    Handle folder;
    DWORD attributes = 0;
    status = win32::OpenEntry(parent, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                              win32::EntryKind::kFileOrFolder, &folder, &attributes);
    if (status == Status::kOk && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      status = Status::kAccessDenied;
    }
    return status;
  }

  Status CreateTempFile(std::u16string_view folder, std::u16string_view prefix,
                        std::u16string* path) override {
    std::wstring full;
    Status status = FullPath(folder, &full);
    if (status != Status::kOk) return status;
    HeldFolder held;
    status = held.Open(full);
    if (status != Status::kOk) return status;
    Handle file;
    std::wstring made;
    status = win32::CreateUniqueFile(held, W(prefix), &file, &made);
    if (status != Status::kOk) return status;
    *path = U(made);
    return Status::kOk;
  }

  int64_t NowSeconds() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return SecondsOf(now);
  }

  uint64_t NowFileTime() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  }

  LocalTime CurrentLocalTime() override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return LocalTimeOf(now);
  }

  bool ToLocalTime(int64_t seconds, LocalTime* out) override {
    if (seconds < -static_cast<int64_t>(kSecondsFrom1601)) return false;
    FILETIME t = FileTimeOf(seconds);
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(&t, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
      return false;
    }
    *out = LocalTimeOf(local);
    out->milliseconds = 0;
    return true;
  }

  bool FromLocalTime(const LocalTime& local, int64_t* seconds) override {
    // Out-of-range fields (a day past the month's end, an hour of 24) are carried over as
    // mktime does: the date is rebuilt from day 1 plus whole seconds.
    int months = local.month - 1;
    int carry = months >= 0 ? months / 12 : -((11 - months) / 12);
    int year = local.year + carry;
    int month = months - carry * 12 + 1;
    if (year < 1601 || year > 30827) return false;
    SYSTEMTIME first = {};
    first.wYear = static_cast<WORD>(year);
    first.wMonth = static_cast<WORD>(month);
    first.wDay = 1;
    FILETIME base;
    if (!SystemTimeToFileTime(&first, &base)) return false;
    int64_t wall = SecondsOf(base) + (static_cast<int64_t>(local.day) - 1) * 86400 +
                   static_cast<int64_t>(local.hour) * 3600 + local.minute * 60 + local.second;
    FILETIME wall_time = FileTimeOf(wall);
    SYSTEMTIME wall_system, utc;
    if (!FileTimeToSystemTime(&wall_time, &wall_system) ||
        !TzSpecificLocalTimeToSystemTime(nullptr, &wall_system, &utc)) {
      return false;
    }
    FILETIME result;
    if (!SystemTimeToFileTime(&utc, &result)) return false;
    *seconds = SecondsOf(result);
    return true;
  }

  uint32_t TickCount() override { return GetTickCount(); }

  void SleepMilliseconds(uint32_t ms) override { Sleep(ms); }

  void CreateGuid(uint8_t guid[16]) override {
    GUID id;
    if (CoCreateGuid(&id) != S_OK) {
      // No random source: time and counter still make the GUID unique within this process.
      static std::atomic<uint64_t> counter{0};
      uint64_t a = NowFileTime() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
      uint64_t b = counter.fetch_add(1) ^ GetTickCount();
      std::memcpy(guid, &a, 8);
      std::memcpy(guid + 8, &b, 8);
      guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);
      guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
      return;
    }
    std::memcpy(guid, &id, 16);
  }

  Status ComputerName(std::u16string* name) override {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buffer, &n)) return Status::kNotFound;
    *name = U(buffer, n);
    return Status::kOk;
  }

  uint64_t FreeDiskSpace() override {
    std::u16string windows;
    if (WindowsFolder(&windows) != Status::kOk) return 0;
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(W(windows).c_str(), &available, nullptr, nullptr)) return 0;
    return available.QuadPart;
  }
};

}  // namespace

Platform* Platform::Default() {
  // Stateless; constructed on first use, so it outlives any state built after it.
  static Win32Platform instance;
  return &instance;
}

std::u16string AnsiToUtf16(std::string_view text) {
  if (text.empty()) return std::u16string();
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::u16string();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return U(out);
}

namespace {

std::string Utf16ToCodePage(UINT code_page, std::u16string_view text) {
  if (text.empty()) return std::string();
  std::wstring wide = W(text);
  int length = static_cast<int>(wide.size());
  // No best fit: a character the code page lacks becomes "?", never a look-alike such as "\"
  // for U+FF3C, which would make harmless text a path separator or a quote. (A code page that
  // takes no flags, such as UTF-8, has every character.)
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(code_page, flags, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (n <= 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    n = WideCharToMultiByte(code_page, flags, wide.data(), length, nullptr, 0, nullptr, nullptr);
  }
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, flags, wide.data(), length, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string Utf16ToAnsi(std::u16string_view text) { return Utf16ToCodePage(CP_ACP, text); }

std::string Utf16ToThreadAnsi(std::u16string_view text) {
  return Utf16ToCodePage(CP_THREAD_ACP, text);
}

void Md5(const void* data, size_t size, uint8_t digest[16]) {
  std::memset(digest, 0, 16);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0) return;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  const auto* p = static_cast<const uint8_t*>(data);
  while (ok && size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    ok = BCryptHashData(hash, const_cast<PUCHAR>(p), chunk, 0) == 0;
    p += chunk;
    size -= chunk;
  }
  uint8_t result[16];
  if (ok && BCryptFinishHash(hash, result, 16, 0) == 0) std::memcpy(digest, result, 16);
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
}

}  // namespace qtelrec::platform
