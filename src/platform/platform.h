// The platform layer: every operating-system service the module uses, behind one interface.
//
// Code above this layer is platform-free. It speaks in the module's own terms: UTF-16 text,
// Windows-style paths in which both "\" and "/" separate, registry roots, module handles. Each
// backend (posix/, win32/) implements this header and defines Platform::Default(); exactly one
// backend is compiled in, so a missing or doubled backend fails at link time.
//
// Code above the layer reaches the platform through Current(). Tests install a wrapper
// (PlatformWrapper) that overrides single operations to inject failures; see
// ScopedPlatformOverride.
//
// Thread rules: every operation may be called from any thread at the same time. Registry key
// handles belong to the caller that opened them.
#ifndef QTELREC_PLATFORM_PLATFORM_H_
#define QTELREC_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace qtelrec::platform {

// The one vocabulary of failure above the layer. Each backend translates its own error codes.
enum class Status {
  kOk,
  kNotFound,       // no such file, folder, key or value
  kAccessDenied,   // exists but may not be used that way
  kAlreadyExists,  // folder creation: the name is taken
  kMoreData,       // registry query: the caller's buffer is too small; the size is reported
  kTooLarge,       // file read: the file exceeds the caller's limit
  kBadData,        // malformed input or argument
  kIoError,        // anything else the system reported
};

// ---- Registry ----

enum class RegistryRoot { kLocalMachine, kClassesRoot };

// Value types, numbered as the registry numbers them.
enum RegistryType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

enum class RegistryAccess {
  kRead,       // the default access for opening an existing key
  kReadWrite,  // read and change values
};

// An open registry key. Closed when destroyed.
class RegistryKeyHandle {
 public:
  virtual ~RegistryKeyHandle() = default;

  // Reads a value as RegQueryValueExW does. `type` and `data` may be null. With `data` null the
  // call succeeds and sets *size to the stored size in bytes. With a buffer smaller than the
  // value it returns kMoreData and sets *size to the size needed. Data comes back byte for
  // byte as stored (a REG_SZ may lack its terminator or hold inner zeros). A missing value
  // gives kNotFound. The empty name is the key's default value.
  // REQUIRES: size is not null.
  virtual Status QueryValue(std::u16string_view name, uint32_t* type, void* data,
                            uint32_t* size) = 0;

  // Stores a value as RegSetValueExW does, the data byte for byte. A key opened for reading
  // only refuses it (kAccessDenied).
  virtual Status SetValue(std::u16string_view name, uint32_t type, const void* data,
                          uint32_t size) = 0;
};

// ---- Time ----

struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
  int weekday = 0;  // 0 is Sunday
};

// ---- Files ----

constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrDevice = 0x40;         // neither file nor folder: a pipe, socket, device
constexpr uint32_t kAttrReparsePoint = 0x400;  // a link (symbolic link, junction)
// A listed entry whose stored name has no UTF-16 form (POSIX: not valid UTF-8). Its DirEntry
// name is empty: it can be counted, never opened or removed through this layer.
constexpr uint32_t kAttrUnnamed = 0x80000000;

// A file that is neither a folder, a link nor a special file: the only kind the module reads,
// sends or deletes from a listing.
inline bool IsPlainFile(uint32_t attributes) {
  return (attributes & (kAttrDirectory | kAttrDevice | kAttrReparsePoint | kAttrUnnamed)) == 0;
}
// A folder that is no link: the only kind the module enters or keeps files in.
inline bool IsPlainFolder(uint32_t attributes) {
  return (attributes & kAttrDirectory) != 0 &&
         (attributes & (kAttrDevice | kAttrReparsePoint | kAttrUnnamed)) == 0;
}

struct DirEntry {
  std::u16string name;  // the name as stored, without folder
  uint32_t attributes = 0;
};

// A file open for writing in pieces. Closed when destroyed.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Appends all bytes; false when fewer were written.
  virtual bool Append(const void* data, size_t size) = 0;
  virtual bool Close() = 0;
};

// ---- Modules ----

// Opaque handle of a loaded module; null stands for "none" or, where stated, the host program.
using ModuleHandle = void*;

class Platform {
 public:
  virtual ~Platform() = default;

  // The backend's own instance. Defined by exactly one backend.
  static Platform* Default();

  // ---- Registry ----

  // Opens an existing key. Key paths match without regard to letter case; the empty path is
  // the root itself. Failure: kNotFound, kAccessDenied, kIoError; *key is then reset.
  virtual Status OpenRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                                 std::unique_ptr<RegistryKeyHandle>* key) = 0;

  // Opens a key, creating it and its missing parents first (as RegCreateKeyExW). A registry
  // that may not be changed refuses kReadWrite access (kAccessDenied).
  virtual Status CreateRegistryKey(RegistryRoot root, std::u16string_view path,
                                   RegistryAccess access,
                                   std::unique_ptr<RegistryKeyHandle>* key) = 0;

  // ---- Profile (settings) files, as GetPrivateProfileStringW and its kin ----

  // The value of `key` in `section`, cut to `size` - 1 characters, or the default (less its
  // trailing spaces) when the file, section or key is missing. Returns the characters given.
  virtual uint32_t ReadProfileString(std::u16string_view file, std::u16string_view section,
                                     std::u16string_view key, std::u16string_view default_value,
                                     uint32_t size, std::u16string* out) = 0;
  // The value as an unsigned decimal number (wrapping modulo 2^32, "-1" is 4294967295; no
  // digits give 0), or the default when missing.
  virtual uint32_t ReadProfileInt(std::u16string_view file, std::u16string_view section,
                                  std::u16string_view key, int32_t default_value) = 0;
  // Sets key = value. No value deletes the key; no key deletes the section. The file is
  // created when missing (its folder must exist).
  virtual bool WriteProfileString(std::u16string_view file, std::u16string_view section,
                                  std::optional<std::u16string_view> key,
                                  std::optional<std::u16string_view> value) = 0;

  // ---- Well-known folders ----

  // The machine-wide application-data folder, without a trailing separator. With `create` the
  // folder is made when missing; without it a missing folder gives kNotFound. Failure:
  // kNotFound when unavailable, or the creation error; then *path names the folder that could
  // not be made where the backend knows it (POSIX), and is untouched otherwise.
  virtual Status CommonAppDataFolder(bool create, std::u16string* path) = 0;

  // The Windows folder, without a trailing separator. kNotFound when unavailable.
  virtual Status WindowsFolder(std::u16string* path) = 0;

  // ---- Modules ----

  // The module this layer is linked into (the module itself, or a test program).
  virtual ModuleHandle OwnModule() = 0;

  // The full path of a loaded module's file; `module` null means the host program.
  virtual Status ModuleFileName(ModuleHandle module, std::u16string* path) = 0;

  // A module already loaded into the process whose file is named `file_name` (a Windows module
  // name such as "qtelrec.dll"). Does not load anything and takes no reference. Null if none.
  virtual ModuleHandle FindLoadedModule(std::u16string_view file_name) = 0;

  // Loads a module: a bare name goes to the system loader's search; a full path is loaded as
  // it stands; a relative path with folders is tried under the host program's folder only,
  // never under the working directory. Null on failure. Balanced by UnloadModule.
  virtual ModuleHandle LoadModule(std::u16string_view path) = 0;
  // Whether a module file exists at `path`, found as LoadModule would look for it (a bare
  // name is never found here: it is left to the system's search).
  virtual bool ModuleFileExists(std::u16string_view path) = 0;
  virtual void* FindSymbol(ModuleHandle module, const char* name) = 0;
  virtual void UnloadModule(ModuleHandle module) = 0;
  // Whether a module that this one loaded may be unloaded from this module's own unload. POSIX:
  // yes. Windows: no; the loader lock is held there, a module freed then would run its own
  // unload nested in this one's, and UnloadModule leaves it loaded.
  virtual bool UnloadsModulesAtOwnUnload() = 0;

  // ---- File system ----
  // Paths are full paths. A relative path (an empty folder joined with a name) never reaches
  // the file system, and never the working directory: it names no file (kNotFound). Windows:
  // a path of MAX_PATH characters or more is refused (kBadData), never cut, and a device (a
  // named pipe, "\\.\" or "\\?\" forms, CON and the like) is never opened (kAccessDenied);
  // whatever is written, appended, moved, deleted or changed lies in a folder held open
  // meanwhile and reached without a link on the way.

  // Lists a folder: `pattern` is the folder followed by a wildcard name ("dir\*.*"). Matching
  // ignores letter case; "*" matches any run, "?" one character, and a final ".*" also matches
  // names without a dot. "." and ".." come first where the pattern matches them; the others in
  // the order the file system gives. Each entry's attributes say what it is itself: a link is
  // kAttrReparsePoint (never its target's type), a special file kAttrDevice, and a name that
  // has no UTF-16 form is kAttrUnnamed with an empty name (matched against the pattern as its
  // nearest text). POSIX takes the kind from the folder's own entries where the file system
  // records it, without a look at each name, and so reports no read-only bit in a listing
  // (GetAttributes tells it). A folder that cannot be listed fails.
  virtual Status ListDirectory(std::u16string_view pattern, std::vector<DirEntry>* entries) = 0;

  // Reads a whole regular file into *bytes. The file is opened without blocking and without
  // following a link at its name; a link, folder or special file gives kAccessDenied before
  // anything is read. A file larger than `max_size` gives kTooLarge; a file that yields fewer
  // bytes than its size gives kIoError.
  virtual Status ReadFile(std::u16string_view path, uint64_t max_size, std::string* bytes) = 0;

  // Reads a whole regular file as ReadFile does, and gives the creation time (as
  // FileCreationTime tells it) of the file it opened, taken from the open file itself: both
  // facts are of one file, and the name is looked up once. *created is set whenever the file
  // was opened and is a regular file, also when it is too large (kTooLarge; nothing is read).
  // A name from a listing costs the fewest calls: its exact spelling is tried first.
  virtual Status ReadFileAndCreationTime(std::u16string_view path, uint64_t max_size,
                                         std::string* bytes, int64_t* created) = 0;

  // Reads a whole regular file as ReadFile does, except that a link at the name is followed:
  // what it leads to must be a regular file. For the settings files beside the module only,
  // whose folder is the installation's own (packages install such files as links).
  virtual Status ReadInstalledFile(std::u16string_view path, uint64_t max_size,
                                   std::string* bytes) = 0;

  // Replaces the file with one holding the bytes: as WriteFileAtomically. Every write of the
  // layer goes to a new file made exclusively beside the target and moved over it, so a link
  // at the target is replaced, never followed.
  virtual Status WriteFile(std::u16string_view path, const void* data, size_t size) = 0;

  // Writes the bytes to a new temporary file in the folder of `path`, then moves it over `path`
  // (replacing a file of that name), so that no reader ever sees the file half-written. On
  // failure nothing is left under either name. A read-only target gives kAccessDenied.
  virtual Status WriteFileAtomically(std::u16string_view path, const void* data, size_t size) = 0;

  // Writes the bytes to a file at `path` that did not exist: made aside and moved into place
  // without replacing anything, so that no reader sees it half-written and no file of that
  // name is lost. kAlreadyExists when the name is taken (nothing is written). The name is
  // created as spelled (no other spelling of it is looked for, so the cost does not grow with
  // the folder), and a folder that is a link refuses it (kAccessDenied).
  virtual Status WriteNewFile(std::u16string_view path, const void* data, size_t size) = 0;

  // Appends the bytes to the file at `path`, made when missing; *size_after is the file's size
  // then. Only a plain file is written: a link or a special file at the path refuses it
  // (kAccessDenied). For the diagnostic log, whose lines may interleave with other processes'.
  virtual Status AppendFile(std::u16string_view path, const void* data, size_t size,
                            uint64_t* size_after) = 0;

  // Puts a new, empty file at `path` (made exclusively beside it and moved over whatever the
  // name held, a link included) and opens it for writing in pieces.
  virtual Status CreateWritableFile(std::u16string_view path,
                                    std::unique_ptr<WritableFile>* file) = 0;

  // Moves a file, replacing an existing file of the target name.
  virtual Status RenameFile(std::u16string_view from, std::u16string_view to) = 0;

  // Deletes a file, never a link's target (POSIX deletes the link itself; Windows refuses it,
  // kAccessDenied, as it refuses all but a plain disk file). A read-only file is not deleted
  // (kAccessDenied).
  virtual Status RemoveFile(std::u16string_view path) = 0;

  // Deletes a file that a listing or a read has just shown to be a plain file, in as few calls
  // as the system allows: whatever its read-only attribute (cleared where the system asks for
  // it), with no look at the name first, its exact spelling tried first. Whatever stands at the
  // name is judged by the delete itself: a folder stays (kAccessDenied); a link put there since
  // goes itself on POSIX (its target stays) and stays on Windows (kAccessDenied), where a delete
  // takes only a plain disk file. kNotFound when the name is gone.
  virtual Status RemoveListedFile(std::u16string_view path) = 0;

  // What the name is itself, as a listing reports it (a link is kAttrReparsePoint).
  virtual Status GetAttributes(std::u16string_view path, uint32_t* attributes) = 0;

  // The path as this system writes it, for people (the log, the host's output): its own
  // separators, and each component that exists spelled as it is stored. Looks only.
  virtual std::u16string DisplayPath(std::u16string_view path) = 0;
  // Only the read-only bit of a file can be changed; the permissions of folders are kept. A
  // link or special file is refused (kAccessDenied): the change never reaches a link's target.
  virtual Status SetAttributes(std::u16string_view path, uint32_t attributes) = 0;

  // The file's creation time (seconds since 1970-01-01 UTC). Windows: the creation time. POSIX:
  // the birth time where the file system keeps one, or the modification time when that is
  // earlier or there is none (a birth time cannot be set there).
  virtual Status FileCreationTime(std::u16string_view path, int64_t* seconds) = 0;
  // Sets the file's access and modification times (seconds since 1970-01-01 UTC); on Windows
  // the creation time becomes the modification time as well, so that a file dated so is as old
  // by FileCreationTime on every platform.
  virtual Status SetFileTimes(std::u16string_view path, int64_t access, int64_t modification) = 0;

  // Creates one folder; its parent must exist. kAlreadyExists when the name is taken.
  virtual Status CreateFolder(std::u16string_view path) = 0;

  // Creates a new, empty file in `folder` named by up to three characters of `prefix`, a
  // hexadecimal number and ".tmp", one that did not exist before (as GetTempFileName with
  // unique number 0), and gives its full path.
  virtual Status CreateTempFile(std::u16string_view folder, std::u16string_view prefix,
                                std::u16string* path) = 0;

  // ---- Time ----

  // Calendar time in seconds since 1970-01-01 UTC.
  virtual int64_t NowSeconds() = 0;
  // The current time as a file time: 100-nanosecond intervals since 1601-01-01 UTC.
  virtual uint64_t NowFileTime() = 0;
  // The current local date and time, with milliseconds.
  virtual LocalTime CurrentLocalTime() = 0;
  // A calendar time in the local time zone. False when it cannot be converted.
  virtual bool ToLocalTime(int64_t seconds, LocalTime* out) = 0;
  // The calendar time of a local date and time (milliseconds and weekday are ignored).
  virtual bool FromLocalTime(const LocalTime& local, int64_t* seconds) = 0;
  // Milliseconds since the system started, wrapping at 2^32.
  virtual uint32_t TickCount() = 0;
  // This process's id.
  virtual uint32_t ProcessId() = 0;
  virtual void SleepMilliseconds(uint32_t ms) = 0;

  // ---- Machine ----

  // A new random GUID as its 16 bytes in memory order (Data1 to Data3 little-endian).
  virtual void CreateGuid(uint8_t guid[16]) = 0;
  // The computer's name. kNotFound when it cannot be read.
  virtual Status ComputerName(std::u16string* name) = 0;
  // Free bytes on the disk of the system folder; 0 when unknown.
  virtual uint64_t FreeDiskSpace() = 0;
};

// Forwards every operation to another platform; tests derive from it and override one.
class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform* target) : target_(target) {}

  Status OpenRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                         std::unique_ptr<RegistryKeyHandle>* key) override {
    return target_->OpenRegistryKey(root, path, access, key);
  }
  Status CreateRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                           std::unique_ptr<RegistryKeyHandle>* key) override {
    return target_->CreateRegistryKey(root, path, access, key);
  }
  uint32_t ReadProfileString(std::u16string_view file, std::u16string_view section,
                             std::u16string_view key, std::u16string_view default_value,
                             uint32_t size, std::u16string* out) override {
    return target_->ReadProfileString(file, section, key, default_value, size, out);
  }
  uint32_t ReadProfileInt(std::u16string_view file, std::u16string_view section,
                          std::u16string_view key, int32_t default_value) override {
    return target_->ReadProfileInt(file, section, key, default_value);
  }
  bool WriteProfileString(std::u16string_view file, std::u16string_view section,
                          std::optional<std::u16string_view> key,
                          std::optional<std::u16string_view> value) override {
    return target_->WriteProfileString(file, section, key, value);
  }
  Status CommonAppDataFolder(bool create, std::u16string* path) override {
    return target_->CommonAppDataFolder(create, path);
  }
  Status WindowsFolder(std::u16string* path) override { return target_->WindowsFolder(path); }
  ModuleHandle OwnModule() override { return target_->OwnModule(); }
  Status ModuleFileName(ModuleHandle module, std::u16string* path) override {
    return target_->ModuleFileName(module, path);
  }
  ModuleHandle FindLoadedModule(std::u16string_view file_name) override {
    return target_->FindLoadedModule(file_name);
  }
  ModuleHandle LoadModule(std::u16string_view path) override { return target_->LoadModule(path); }
  bool ModuleFileExists(std::u16string_view path) override {
    return target_->ModuleFileExists(path);
  }
  void* FindSymbol(ModuleHandle module, const char* name) override {
    return target_->FindSymbol(module, name);
  }
  void UnloadModule(ModuleHandle module) override { target_->UnloadModule(module); }
  bool UnloadsModulesAtOwnUnload() override { return target_->UnloadsModulesAtOwnUnload(); }
  Status ListDirectory(std::u16string_view pattern, std::vector<DirEntry>* entries) override {
    return target_->ListDirectory(pattern, entries);
  }
  Status ReadFile(std::u16string_view path, uint64_t max_size, std::string* bytes) override {
    return target_->ReadFile(path, max_size, bytes);
  }
  Status ReadFileAndCreationTime(std::u16string_view path, uint64_t max_size, std::string* bytes,
                                 int64_t* created) override {
    return target_->ReadFileAndCreationTime(path, max_size, bytes, created);
  }
  Status ReadInstalledFile(std::u16string_view path, uint64_t max_size,
                           std::string* bytes) override {
    return target_->ReadInstalledFile(path, max_size, bytes);
  }
  Status WriteFile(std::u16string_view path, const void* data, size_t size) override {
    return target_->WriteFile(path, data, size);
  }
  Status WriteFileAtomically(std::u16string_view path, const void* data, size_t size) override {
    return target_->WriteFileAtomically(path, data, size);
  }
  uint32_t ProcessId() override { return target_->ProcessId(); }
  Status AppendFile(std::u16string_view path, const void* data, size_t size,
                    uint64_t* size_after) override {
    return target_->AppendFile(path, data, size, size_after);
  }
  Status WriteNewFile(std::u16string_view path, const void* data, size_t size) override {
    return target_->WriteNewFile(path, data, size);
  }
  Status CreateWritableFile(std::u16string_view path,
                            std::unique_ptr<WritableFile>* file) override {
    return target_->CreateWritableFile(path, file);
  }
  Status RenameFile(std::u16string_view from, std::u16string_view to) override {
    return target_->RenameFile(from, to);
  }
  Status RemoveFile(std::u16string_view path) override { return target_->RemoveFile(path); }
  std::u16string DisplayPath(std::u16string_view path) override {
    return target_->DisplayPath(path);
  }
  Status RemoveListedFile(std::u16string_view path) override {
    return target_->RemoveListedFile(path);
  }
  Status GetAttributes(std::u16string_view path, uint32_t* attributes) override {
    return target_->GetAttributes(path, attributes);
  }
  Status SetAttributes(std::u16string_view path, uint32_t attributes) override {
    return target_->SetAttributes(path, attributes);
  }
  Status CreateFolder(std::u16string_view path) override { return target_->CreateFolder(path); }
  Status FileCreationTime(std::u16string_view path, int64_t* seconds) override {
    return target_->FileCreationTime(path, seconds);
  }
  Status SetFileTimes(std::u16string_view path, int64_t access, int64_t modification) override {
    return target_->SetFileTimes(path, access, modification);
  }
  Status CreateTempFile(std::u16string_view folder, std::u16string_view prefix,
                        std::u16string* path) override {
    return target_->CreateTempFile(folder, prefix, path);
  }
  int64_t NowSeconds() override { return target_->NowSeconds(); }
  uint64_t NowFileTime() override { return target_->NowFileTime(); }
  LocalTime CurrentLocalTime() override { return target_->CurrentLocalTime(); }
  bool ToLocalTime(int64_t seconds, LocalTime* out) override {
    return target_->ToLocalTime(seconds, out);
  }
  bool FromLocalTime(const LocalTime& local, int64_t* seconds) override {
    return target_->FromLocalTime(local, seconds);
  }
  uint32_t TickCount() override { return target_->TickCount(); }
  void SleepMilliseconds(uint32_t ms) override { target_->SleepMilliseconds(ms); }
  void CreateGuid(uint8_t guid[16]) override { target_->CreateGuid(guid); }
  Status ComputerName(std::u16string* name) override { return target_->ComputerName(name); }
  uint64_t FreeDiskSpace() override { return target_->FreeDiskSpace(); }

 protected:
  Platform* target() const { return target_; }

 private:
  Platform* target_;
};

// The platform that code above the layer uses: the override if one is installed, else Default().
Platform* Current();

// Installs `platform` as Current() for its lifetime. For tests; not thread-safe against
// concurrent installs.
class ScopedPlatformOverride {
 public:
  explicit ScopedPlatformOverride(Platform* platform);
  ~ScopedPlatformOverride();
  ScopedPlatformOverride(const ScopedPlatformOverride&) = delete;
  ScopedPlatformOverride& operator=(const ScopedPlatformOverride&) = delete;

 private:
  Platform* previous_;
};

// ---- Text conversion ----
// Invalid input never fails a conversion: an unreadable sequence becomes U+FFFD (to UTF-16) or
// "?" (to the ANSI code page), as the Windows conversions do without flags. UTF-8: utf8.h.
// The ANSI code page is the system's (POSIX: QTELREC_CODEPAGE, default CP1252).
std::u16string AnsiToUtf16(std::string_view text);
std::string Utf16ToAnsi(std::u16string_view text);
// To the ANSI code page of the calling thread's locale (Windows: CP_THREAD_ACP; POSIX, where a
// thread has no code page of its own: the same as Utf16ToAnsi).
std::string Utf16ToThreadAnsi(std::u16string_view text);

// ---- Checksums ----

// The reflected CRC-32 of IEEE 802.3 and zlib (polynomial 0xEDB88320).
uint32_t Crc32(const void* data, size_t size);

// The MD5 digest (RFC 1321) of the bytes.
void Md5(const void* data, size_t size, uint8_t digest[16]);

}  // namespace qtelrec::platform

#endif  // QTELREC_PLATFORM_PLATFORM_H_
