// The file-system rules of the Windows backend, kept on handles. Whatever the layer makes,
// changes or removes, it does inside a folder that it holds open meanwhile (nobody can rename
// or delete it until the work is done), and only after the system has said, on the handles,
// that the folder and the entry are what their names say: a plain disk folder and a plain disk
// file, reached without a link anywhere on the way. The entry is opened without following a
// link at its name, with the security flags that keep the server of a named pipe from
// impersonating the caller, and the change goes through that handle, never through the path
// again. Folders the layer creates get the security descriptor of FolderSecurity().
//
// Paths are full paths shorter than MAX_PATH; a longer one is refused, never cut.
//
// Thread rules: everything here may run on any thread at the same time.
#ifndef QTELREC_PLATFORM_WIN32_WIN32_FILES_H_
#define QTELREC_PLATFORM_WIN32_WIN32_FILES_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qtelrec::platform::win32 {

// Wide text for the Win32 calls.
inline std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

Status FromError(DWORD error);
inline Status LastError() { return FromError(GetLastError()); }

// The full form of a path that names its place ("C:\..." or "\\server\share\..."), with "."
// and ".." resolved and "/" made "\" as the system would. kNotFound for a relative path (it
// names no file: never one in the working directory), kBadData for a path holding a zero
// character or reaching MAX_PATH characters, kAccessDenied for a device (the "\\.\" and "\\?\"
// forms, a named pipe, a device name such as CON in any folder), which is never opened.
Status FullPath(std::u16string_view path, std::wstring* full);

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE);
  HANDLE Release();

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A folder held open while something is made, changed or removed in it. It is shared for
// reading and writing but not for deletion, so it cannot be renamed, deleted or replaced while
// it is held.
class HeldFolder {
 public:
  // Holds the folder of the full path `entry_path` and gives the entry's name. kNotFound when
  // the folder is missing; kAccessDenied when it is no plain disk folder (a link, a device, a
  // pipe) or is reached through a link; kBadData for a path without a name.
  Status OpenFolderOf(const std::wstring& entry_path, std::wstring* name);
  // Holds the folder itself (a full path).
  Status Open(const std::wstring& folder);

  // The full path of the entry `name`.
  std::wstring Entry(std::wstring_view name) const;
  // Whether an open handle is this folder's entry `name` itself: the system resolves it to
  // the folder's own place, a "\" and the name (letter case aside).
  bool Holds(HANDLE entry, std::wstring_view name) const;

 private:
  Handle handle_;
  std::wstring path_;       // the folder as named, full, without a final "\" (but "C:\")
  std::wstring true_path_;  // the folder as the system resolved its handle
};

// What an entry must be for OpenEntry.
enum class EntryKind { kFile, kFileOrFolder };

// Opens the entry `name` of a held folder with `access` and `share`, creating it as
// `disposition` says (OPEN_EXISTING, OPEN_ALWAYS, CREATE_NEW), without following a link at its
// name and with SECURITY_IDENTIFICATION. kAccessDenied, with nothing left open, unless it is a
// disk file (or, for kFileOrFolder, a folder) that is no link and lies in that folder. Gives its
// attributes, and whether this call created it.
Status OpenEntry(const HeldFolder& folder, std::wstring_view name, DWORD access, DWORD share,
                 DWORD disposition, EntryKind kind, Handle* entry, DWORD* attributes,
                 bool* created = nullptr);

// Makes a new, empty file in the held folder under a name of its own: up to three characters of
// `prefix`, a hexadecimal number from 1 to FFFF and ".tmp", one that did not exist. Opened for
// writing and deletion; its full path in *path. kAlreadyExists when every name is taken;
// kBadData when the path would reach MAX_PATH characters.
Status CreateUniqueFile(const HeldFolder& folder, std::wstring_view prefix, Handle* file,
                        std::wstring* path);

// Moves an open file (opened with DELETE) to the full path `target`, replacing a file of that
// name when `replace` (a link there is replaced itself, never followed). kAlreadyExists when
// the name is taken and `replace` is false.
Status MoveByHandle(HANDLE file, const std::wstring& target, bool replace);

// Deletes an open file or empty folder (opened with DELETE) when its last handle closes.
Status DeleteByHandle(HANDLE entry);

// Whether the full path names a read-only file or a folder, which are neither replaced nor
// deleted. Windows refuses both itself; asking first also holds where the file system lets a
// privileged process write anyway (Wine run as root).
bool IsProtected(const std::wstring& path);

// The security attributes of every folder the layer creates (the README says why): SYSTEM and
// Administrators have full control; Users may list a folder, add files and subfolders, and
// read, write and delete files, but may neither delete, rename nor re-permission a folder, nor
// change the permissions or owner of anything; owning an entry grants nothing more (OWNER
// RIGHTS). Null when the descriptor could not be built (the folder then inherits its parent's).
SECURITY_ATTRIBUTES* FolderSecurity();

}  // namespace qtelrec::platform::win32

#endif  // QTELREC_PLATFORM_WIN32_WIN32_FILES_H_
