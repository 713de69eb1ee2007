#include "platform/win32/win32_files.h"

// After windows.h, which it needs.
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace qtelrec::platform::win32 {

Status FromError(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return Status::kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
    case ERROR_MOD_NOT_FOUND:
      return Status::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return Status::kAccessDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return Status::kAlreadyExists;
    case ERROR_MORE_DATA:
      return Status::kMoreData;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_DATA:
    case ERROR_FILENAME_EXCED_RANGE:
      return Status::kBadData;
    default:
      return Status::kIoError;
  }
}

void Handle::Reset(HANDLE h) {
  if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
  h_ = h;
}

HANDLE Handle::Release() {
  HANDLE h = h_;
  h_ = INVALID_HANDLE_VALUE;
  return h;
}

namespace {

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

bool SameText(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// "C:\a\" becomes "C:\a"; a root keeps its "\" ("C:\", "\\server\share\" stays as it is).
void DropFinalSlash(std::wstring* path) {
  while (path->size() > 3 && IsSlash(path->back())) path->pop_back();
}

// What the system calls the place of an open handle, in the form GetFullPathName gives
// ("C:\..." or "\\server\share\..."); empty when it cannot say.
std::wstring TruePath(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::wstring();
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.assign(n, L'\0');  // too small: n is the size needed, terminator included
  }
  if (buffer.size() >= 8 && buffer.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    buffer.replace(0, 8, L"\\\\");
  } else if (buffer.size() >= 4 && buffer.compare(0, 4, L"\\\\?\\") == 0) {
    buffer.erase(0, 4);
  }
  DropFinalSlash(&buffer);
  return buffer;
}

// The long form of a full path whose folders exist (8.3 aliases expanded); empty on failure.
std::wstring LongPath(const std::wstring& path) {
  DWORD n = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (n == 0 || n > 32768) return std::wstring();
  std::wstring out(n, L'\0');
  DWORD got = GetLongPathNameW(path.c_str(), out.data(), n);
  if (got == 0 || got >= n) return std::wstring();
  out.resize(got);
  DropFinalSlash(&out);
  return out;
}

bool IsDiskFolder(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// A starting number for unique names that differs between processes and calls.
uint32_t NextUniqueStart() {
  static std::atomic<uint32_t> counter{0};
  static const uint32_t process = static_cast<uint32_t>(GetCurrentProcessId()) * 2654435761u;
  return process ^ (counter.fetch_add(1) * 40503u) ^ GetTickCount();
}

}  // namespace

Status FullPath(std::u16string_view path, std::wstring* full) {
  full->clear();
  if (path.find(u'\0') != std::u16string_view::npos || path.size() >= MAX_PATH) {
    return Status::kBadData;
  }
  bool drive = path.size() >= 3 && path[1] == u':' && IsSlash(path[2]);
  bool unc = path.size() >= 2 && IsSlash(path[0]) && IsSlash(path[1]);
  if (!drive && !unc) return Status::kNotFound;  // names no place of its own
  std::wstring wide = Wide(path);
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
  if (n == 0) return LastError();
  if (n >= out.size()) return Status::kBadData;  // would reach MAX_PATH: refused, never cut
  out.resize(n);
  // The device namespace ("\\.\pipe\x", "\\?\..."), and what the system takes for a device
  // in any folder ("C:\x\CON" is "\\.\CON"): never a file of the module's, and opening one
  // would already reach the device, or a pipe's server.
  if (out.size() >= 4 && IsSlash(out[0]) && IsSlash(out[1]) && (out[2] == L'.' || out[2] == L'?') &&
      IsSlash(out[3])) {
    return Status::kAccessDenied;
  }
  *full = std::move(out);
  return Status::kOk;
}

Status HeldFolder::Open(const std::wstring& folder) {
  handle_.Reset();
  path_ = folder;
  DropFinalSlash(&path_);
  // Attribute access is all a hold needs; without FILE_SHARE_DELETE nobody can rename or
  // delete the folder while it is held.
  handle_.Reset(CreateFileW(path_.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            nullptr));
  if (!handle_.valid()) {
    DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION ? Status::kAccessDenied : FromError(error);
  }
  // A link at the folder's own name is opened itself and shows as one; a link anywhere on the
  // way (or at the name, where the system follows it anyway, as Wine does) leads the handle
  // elsewhere than the path says.
  if (!IsDiskFolder(handle_.get())) {
    handle_.Reset();
    return Status::kAccessDenied;
  }
  true_path_ = TruePath(handle_.get());
  if (true_path_.empty() ||
      (!SameText(true_path_, path_) && !SameText(true_path_, LongPath(path_)))) {
    handle_.Reset();
    return Status::kAccessDenied;
  }
  return Status::kOk;
}

Status HeldFolder::OpenFolderOf(const std::wstring& entry_path, std::wstring* name) {
  size_t sep = entry_path.find_last_of(L"\\/");
  if (sep == std::wstring::npos || sep + 1 >= entry_path.size()) return Status::kBadData;
  *name = entry_path.substr(sep + 1);
  if (*name == L"." || *name == L"..") return Status::kBadData;
  std::wstring folder = entry_path.substr(0, sep);
  if (folder.size() == 2 && folder[1] == L':') folder.push_back(L'\\');  // "C:" is "C:\" here
  if (folder.empty() || (folder.size() == 1 && IsSlash(folder[0]))) return Status::kBadData;
  return Open(folder);
}

std::wstring HeldFolder::Entry(std::wstring_view name) const {
  std::wstring out = path_;
  if (!IsSlash(out.back())) out.push_back(L'\\');
  out.append(name);
  return out;
}

bool HeldFolder::Holds(HANDLE entry, std::wstring_view name) const {
  std::wstring expected = true_path_;
  if (!IsSlash(expected.back())) expected.push_back(L'\\');
  expected.append(name);
  std::wstring actual = TruePath(entry);
  return !actual.empty() && SameText(actual, expected);
}

Status OpenEntry(const HeldFolder& folder, std::wstring_view name, DWORD access, DWORD share,
                 DWORD disposition, EntryKind kind, Handle* entry, DWORD* attributes,
                 bool* created) {
  entry->Reset();
  std::wstring path = folder.Entry(name);
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                SECURITY_IDENTIFICATION;
  if (kind == EntryKind::kFileOrFolder) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  Handle opened(CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
  if (!opened.valid()) return LastError();
  bool made = disposition == CREATE_NEW ||
              (disposition == OPEN_ALWAYS && GetLastError() != ERROR_ALREADY_EXISTS);
  if (created != nullptr) *created = made;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileType(opened.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(opened.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (kind == EntryKind::kFile && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) ||
      !folder.Holds(opened.get(), name)) {
    // What this call made in the wrong place goes again, where the handle allows it.
    if (made && (access & DELETE) != 0) DeleteByHandle(opened.get());
    SetLastError(ERROR_SUCCESS);  // refused by its checks, not by the system
    return Status::kAccessDenied;
  }
  *attributes = info.dwFileAttributes;
  *entry = std::move(opened);
  return Status::kOk;
}

Status CreateUniqueFile(const HeldFolder& folder, std::wstring_view prefix, Handle* file,
                        std::wstring* path) {
  file->Reset();
  std::wstring stem(prefix.substr(0, 3));
  for (wchar_t c : stem) {
    if (c < 0x20 || IsSlash(c) || c == L':') return Status::kBadData;
  }
  // The longest name this can give: the prefix, four digits and ".tmp".
  if (folder.Entry(stem).size() + 8 >= MAX_PATH) return Status::kBadData;
  uint32_t start = NextUniqueStart();
  int refusals = 0;
  for (uint32_t i = 0; i < 0x10000; ++i) {
    wchar_t number[8];
    swprintf(number, 8, L"%X", static_cast<unsigned>((start + i) % 0xFFFF + 1));
    std::wstring name = stem + number + L".tmp";
    DWORD attributes = 0;
    Status status = OpenEntry(folder, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ, CREATE_NEW, EntryKind::kFile, file, &attributes);
    if (status == Status::kOk) {
      *path = folder.Entry(name);
      return Status::kOk;
    }
    if (status == Status::kAlreadyExists) continue;
    // A name held by a folder, or by a file that is being deleted, refuses access: try the next
    // name, a few times, before taking it for a folder that may not be written.
    if (status == Status::kAccessDenied && GetLastError() == ERROR_ACCESS_DENIED &&
        ++refusals < 16) {
      continue;
    }
    return status;
  }
  return Status::kAlreadyExists;
}

Status MoveByHandle(HANDLE file, const std::wstring& target, bool replace) {
  size_t bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes + sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, target.data(), bytes);
  if (SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
    return Status::kOk;
  }
  return LastError();
}

Status DeleteByHandle(HANDLE entry) {
  FILE_DISPOSITION_INFO info = {};
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(entry, FileDispositionInfo, &info, sizeof info) ? Status::kOk
                                                                                    : LastError();
}

bool IsProtected(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

SECURITY_ATTRIBUTES* FolderSecurity() {
  // Protected from the parent's entries (the common data folder lets every user create folders
  // and own them). SYSTEM and Administrators: full control here and below. OWNER RIGHTS: read
  // the permissions, and no more, so an owner cannot change them. Users, on folders: list,
  // traverse, read attributes and permissions, add files and subfolders (0x1200AF); on files:
  // read, write, append, read and write attributes, delete (0x13018F).
  static const wchar_t kDescriptor[] =
      L"D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;RC;;;S-1-3-4)"
      L"(A;CI;0x1200af;;;S-1-5-32-545)(A;OIIO;0x13018f;;;S-1-5-32-545)";
  struct Built {
    SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    Built() {
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kDescriptor, SDDL_REVISION_1,
                                                               &descriptor, nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
      }
    }
    ~Built() {
      if (attributes.lpSecurityDescriptor != nullptr) LocalFree(attributes.lpSecurityDescriptor);
    }
  };
  static Built built;
  return built.attributes.lpSecurityDescriptor != nullptr ? &built.attributes : nullptr;
}

}  // namespace qtelrec::platform::win32
