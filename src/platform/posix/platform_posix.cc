// The POSIX backend of the platform layer.
//
// Machine-wide places live under one folder, the system root: QTELREC_SYSTEM_ROOT, or
// /var/lib/qtelrec when unset. Below it: ProgramData (the common application-data folder),
// Windows (the Windows folder) and registry/<ROOT NAME>.reg (one registry file per root).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/file_io.h"
#include "platform/posix/posix_paths.h"
#include "platform/posix/profile_file.h"
#include "platform/posix/registry_store.h"
#include "platform/posix/system_calls.h"

namespace qtelrec::platform {

namespace {

using posix::EqualsIgnoreCase;
using posix::FoldString;
using posix::ResolvePath;

using posix::AttributesOf;
using posix::CheckReplaceable;
using posix::CreateExclusiveTemp;
using posix::Descriptor;
using posix::FolderOf;
using posix::FromErrno;
using posix::HasWriteBit;
using posix::MakeFolders;
using posix::NextTempStart;
using posix::ReadRegularFile;
using posix::ReplaceFile;
using posix::SystemRoot;
using posix::WriteAll;

// A profile file larger than this reads as missing.
constexpr uint64_t kMaxProfileFile = 64ull << 20;

// A folder named by an override variable, or the default below the system root. An override
// set to the empty text makes the folder unavailable.
bool FolderSetting(const char* variable, const char* below_root, std::string* path) {
  // An unset variable falls back to the default below the root and a set one replaces it whole,
  // while one set to the empty text returns false with path untouched. Either way trailing slashes
  // are then dropped, so "/data//" becomes "/data", while "/" keeps its single character.
  const char* value = std::getenv(variable);
  if (value != nullptr) {
    if (*value == '\0') return false;
    *path = value;
  } else {
    *path = SystemRoot() + "/" + below_root;
  }
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  return true;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    // Plain char may be signed, in which case a byte such as 0xC3 would compare as negative. The
    // cast makes the test hold on both kinds of platform. The empty text counts as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Windows module file names map to shared objects: "NAME.dll" is "libNAME.so".
std::u16string MapModuleName(std::u16string_view name) {
  // The size must exceed 4 so that a bare ".dll" is not turned into "lib.so". The extension
  // matches in any case and the stem keeps its spelling: "Foo.DLL" becomes "libFoo.so". Other
  // names pass through unchanged.
  if (name.size() > 4 && EqualsIgnoreCase(name.substr(name.size() - 4), u".dll")) {
    return u"lib" + std::u16string(name.substr(0, name.size() - 4)) + u".so";
  }
  return std::u16string(name);
}

// Rewrites the last component only: "/opt/app/foo.dll" becomes "/opt/app/libfoo.so", with the
// folders and separators as they were.
std::u16string MapModulePath(std::u16string_view path) {
  size_t sep = posix::LastSeparator(path);
  size_t start = sep == std::u16string_view::npos ? 0 : sep + 1;
  return std::u16string(path.substr(0, start)) + MapModuleName(path.substr(start));
}

// Runs `op` on the native path of a name as spelled, its folders as last resolved (a name from
// a listing: no look at the disk before `op`); when that finds nothing, once more with the
// folders resolved afresh, then with the name resolved ignoring case, each only where it names
// another path.
template <typename Op>
Status OnNameAsSpelled(std::u16string_view path, Op op) {
  // A plain name in the folder of the last such path (each file of a listing in turn) is
  // joined on the stack: no allocation.
  char fast[512];
  // Holds the path last given to op, so that a later resolution yielding the same path is not
  // tried twice. Since op can run up to three times, it must have changed nothing when it answers
  // kNotFound.
  std::string tried;
  Status status = Status::kNotFound;
  if (posix::ResolveNameInLastFolder(path, fast, sizeof fast)) {
    status = op(fast);
    // Any answer but kNotFound is final, a failure included: a file that exists but may not be
    // read is not looked for under another spelling.
    if (status != Status::kNotFound) return status;
    tried = fast;
  } else {
    tried = posix::ResolveNewPath(path);
    // An empty result means the name leads to no native path, so no further resolution is tried.
    if (tried.empty()) return Status::kNotFound;
    status = op(tried.c_str());
    if (status != Status::kNotFound) return status;
  }
  std::string fresh = posix::ResolveNewPath(path, /*fresh=*/true);
  if (!fresh.empty() && fresh != tried) {
    status = op(fresh.c_str());
    if (status != Status::kNotFound) return status;
    tried = fresh;
  }
  std::string resolved = ResolvePath(path);
  // At this point status is kNotFound, which stands unless resolving while ignoring case yields a
  // path that has not just been tried.
  return resolved.empty() || resolved == tried ? status : op(resolved.c_str());
}

// Owns the descriptor it is given. The destructor closes it but drops the result, so a caller that
// must know whether the data was stored calls Close itself and checks the answer.
class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override { Close(); }
  bool Append(const void* data, size_t size) override {
    // After Close the descriptor is -1 and an append fails, rather than writing to a number the
    // process may have reused.
    return fd_ >= 0 && WriteAll(posix::Calls(), fd_, data, size);
  }
  bool Close() override {
    // Closing again is harmless and answers true, even when the first close failed: the error is
    // reported once.
    if (fd_ < 0) return true;
    bool ok = posix::Calls().close(fd_) == 0;
    // Cleared even when the close failed. Linux releases the number in that case too, and a second
    // close could hit a file another thread has opened since.
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
};

// Has no fields of its own. Its file methods share one pattern: turn the UTF-16 path into a native
// one, treat an empty result as kNotFound, make the system call, and turn errno into a Status.
// Methods that add or remove a name also tell the path code through NoteAdded and NoteRemoved,
// once the call has succeeded; a new method that changes names has to do the same.
class PosixPlatform final : public Platform {
 private:
  // A profile file named without a folder lies in the Windows folder, as the Windows profile
  // functions take it; empty when that folder is unavailable.
  std::u16string ProfilePath(std::u16string_view file) {
    // Any separator means the caller chose the folder and the name is kept. Otherwise, with the
    // Windows folder at "/w", "app.ini" becomes "/w/app.ini".
    if (posix::LastSeparator(file) != std::u16string_view::npos) return std::u16string(file);
    std::u16string windows;
    if (file.empty() || WindowsFolder(&windows) != Status::kOk || windows.empty()) {
      return std::u16string();
    }
    return windows + u"/" + std::u16string(file);
  }

 public:
  Status OpenRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                         std::unique_ptr<RegistryKeyHandle>* key) override {
    return posix::OpenRegistryKey(root, path, access, key);
  }

  Status CreateRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                           std::unique_ptr<RegistryKeyHandle>* key) override {
    return posix::CreateRegistryKey(root, path, access, key);
  }

  uint32_t ReadProfileString(std::u16string_view file, std::u16string_view section,
                             std::u16string_view key, std::u16string_view default_value,
                             uint32_t size, std::u16string* out) override {
    out->clear();
    // The size counts the terminating null, as in the Windows call. Zero must leave here, because
    // size - 1 would wrap to the largest value below and the cut would never apply.
    if (size == 0) return 0;
    std::string bytes;
    std::optional<std::u16string> value;
    if (ReadFile(ProfilePath(file), kMaxProfileFile, &bytes) == Status::kOk) {
      value = posix::FindProfileValue(bytes, section, key);
    }
    // No value means the file could not be read or the key was not found; both end in the default.
    // Only the default loses its trailing spaces: "abc  " gives "abc".
    if (!value) {
      std::u16string_view d = default_value;
      while (!d.empty() && d.back() == u' ') d.remove_suffix(1);
      value = std::u16string(d);
    }
    // Leaves room for the terminator the caller adds: with size 4, "abcde" is cut to "abc" and 3
    // is returned.
    if (value->size() > size - 1) value->resize(size - 1);
    *out = std::move(*value);
    return static_cast<uint32_t>(out->size());
  }

  uint32_t ReadProfileInt(std::u16string_view file, std::u16string_view section,
                          std::u16string_view key, int32_t default_value) override {
    std::string bytes;
    if (ReadFile(ProfilePath(file), kMaxProfileFile, &bytes) == Status::kOk) {
      // The default applies only when the file or the key is not found. A value that is present
      // goes to ProfileInteger whatever its text.
      if (auto value = posix::FindProfileValue(bytes, section, key, false)) {
        return posix::ProfileInteger(*value);
      }
    }
    // A negative default keeps its bit pattern: -1 is returned as 0xFFFFFFFF.
    return static_cast<uint32_t>(default_value);
  }

  bool WriteProfileString(std::u16string_view file, std::u16string_view section,
                          std::optional<std::u16string_view> key,
                          std::optional<std::u16string_view> value) override {
    std::string bytes;
    std::u16string path = ProfilePath(file);
    Status status = ReadFile(path, kMaxProfileFile, &bytes);
    // The whole file is written back below, so its old contents must be known. Only a missing file
    // may be started afresh; one that exists but could not be read is left alone, or its other
    // sections would be lost.
    if (status != Status::kOk && status != Status::kNotFound) return false;
    if (path.empty()) return false;
    // The null pointer tells UpdateProfile that there was no file, as distinct from a file that is
    // empty.
    std::string updated =
        posix::UpdateProfile(status == Status::kOk ? &bytes : nullptr, section, key, value);
    return WriteFile(path, updated.data(), updated.size()) == Status::kOk;
  }

  Status CommonAppDataFolder(bool create, std::u16string* path) override {
    std::string folder;
    if (!FolderSetting("QTELREC_COMMON_APPDATA", "ProgramData", &folder)) {
      return Status::kNotFound;
    }
    if (create && !MakeFolders(folder)) {
      // Taken before the conversion below, which may allocate and so overwrite errno.
      Status failed = FromErrno(errno);
      *path = Utf8ToUtf16(folder);  // names the folder that could not be made
      return failed;
    }
    struct stat st;
    // Uses stat, so a link that leads to a folder counts as one. With create set the check is
    // skipped, because MakeFolders has already confirmed the folder.
    if (!create && (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return Status::kNotFound;  // as the shell answers for a missing folder without its create
                                 // flag
    }
    *path = Utf8ToUtf16(folder);
    return Status::kOk;
  }

  Status WindowsFolder(std::u16string* path) override {
    std::string folder;
    // Only names the folder and does not look whether it exists. Callers meet a missing folder at
    // their own file operation.
    if (!FolderSetting("QTELREC_WINDOWS_DIR", "Windows", &folder)) return Status::kNotFound;
    *path = Utf8ToUtf16(folder);
    return Status::kOk;
  }

  ModuleHandle OwnModule() override {
    Dl_info info;
    void* extra = nullptr;
    // Its address lies inside the image that contains this code, which is how dladdr1 finds the
    // module without knowing its name.
    static const char anchor = 0;
    // With RTLD_DL_LINKMAP, extra receives the module's link_map. glibc's dlopen returns the same
    // kind of pointer, so this handle suits ModuleFileName and FindSymbol as well as one from
    // LoadModule does. No reference is taken here, so it must not be paired with UnloadModule.
    if (dladdr1(&anchor, &info, &extra, RTLD_DL_LINKMAP) == 0) return nullptr;
    return extra;
  }

  Status ModuleFileName(ModuleHandle module, std::u16string* path) override {
    std::string file;
    if (module != nullptr) {
      auto* map = static_cast<struct link_map*>(module);
      if (map->l_name != nullptr) file = map->l_name;
    }
    if (file.empty()) {
      // The host program (the main program's entry has no name).
      char buffer[4096];
      // readlink writes no terminator, so the text is taken by its returned length.
      ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
      if (n <= 0) return Status::kNotFound;
      file.assign(buffer, static_cast<size_t>(n));
    } else if (file[0] != '/') {
      // The loader keeps the name as it was given, which can be relative; realpath makes it
      // absolute against the current working directory. It allocates the result, which is freed
      // once copied.
      char* full = realpath(file.c_str(), nullptr);
      if (full == nullptr) return Status::kNotFound;
      file = full;
      std::free(full);
    }
    *path = Utf8ToUtf16(file);
    return Status::kOk;
  }

  ModuleHandle FindLoadedModule(std::u16string_view file_name) override {
    struct Search {
      std::u16string wanted;
      // Filled by the callback with an address inside the matching module; still null when nothing
      // matched.
      const void* address = nullptr;
    } search{MapModuleName(file_name)};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
          auto* s = static_cast<Search*>(data);
          // Entries without a name, the main program among them, cannot match a file name.
          // Returning 0 moves on to the next module and 1 ends the walk.
          if (info->dlpi_name == nullptr || *info->dlpi_name == '\0') return 0;
          std::u16string name = Utf8ToUtf16(info->dlpi_name);
          size_t sep = name.find_last_of(u'/');
          // Compares the last component only and ignores case, so a search for "Foo.dll" finds a
          // loaded "/opt/app/libfoo.so".
          if (!EqualsIgnoreCase(sep == std::u16string::npos ? name : name.substr(sep + 1),
                                s->wanted)) {
            return 0;
          }
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            if (info->dlpi_phdr[i].p_type == PT_LOAD) {
              // dlpi_addr is the offset the module was loaded at and p_vaddr the segment's address
              // within it. Their sum is the start of a mapped segment, an address dladdr1 can
              // resolve.
              s->address =
                  reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
              return 1;
            }
          }
          return 0;
        },
        &search);
    if (search.address == nullptr) return nullptr;
    Dl_info info;
    void* extra = nullptr;
    // Turns the address into a link_map, the same kind of handle OwnModule gives. It adds no
    // reference either: the module stays loaded only as long as its other users keep it.
    if (dladdr1(search.address, &info, &extra, RTLD_DL_LINKMAP) == 0) return nullptr;
    return extra;
  }

  // The native file for a module path; for a bare name, the name for the loader's search.
  bool ModuleNativePath(std::u16string_view path, std::string* native, bool* bare) {
    if (path.empty()) return false;
    // Mapped before it is classified, so all three cases see the shared object's name. "foo.dll"
    // is bare and becomes "libfoo.so"; with the host at "/usr/bin/app", "sub/foo.dll" is resolved
    // from "/usr/bin/sub/libfoo.so".
    std::u16string mapped = MapModulePath(path);
    *bare = posix::LastSeparator(mapped) == std::u16string::npos;
    if (*bare) {
      *native = Utf16ToUtf8(mapped);
    } else if (mapped[0] == u'/' || mapped[0] == u'\\') {
      *native = ResolvePath(mapped);
    } else {
      // Relative with folders: under the host program's folder, never the working directory.
      std::u16string host;
      if (ModuleFileName(nullptr, &host) != Status::kOk) return false;
      size_t sep = posix::LastSeparator(host);
      if (sep == std::u16string::npos) return false;
      *native = ResolvePath(host.substr(0, sep + 1) + mapped);
    }
    return true;
  }

  ModuleHandle LoadModule(std::u16string_view path) override {
    std::string native;
    bool bare = false;
    if (!ModuleNativePath(path, &native, &bare)) return nullptr;
    // RTLD_NOW makes a library with an unresolved symbol fail here instead of at its first call.
    // RTLD_LOCAL keeps its symbols out of other modules' lookups, so they are reached through
    // FindSymbol with this handle. Each successful load takes one reference, which UnloadModule
    // gives back.
    return dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  }

  bool ModuleFileExists(std::u16string_view path) override {
    std::string native;
    bool bare = false;
    struct stat st;
    // A bare name answers false, since only the loader's own search could say where it lies. A
    // link to a regular file counts, as stat follows it.
    return ModuleNativePath(path, &native, &bare) && !bare && stat(native.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
  }

  void* FindSymbol(ModuleHandle module, const char* name) override {
    // The check matters because glibc takes a null handle as RTLD_DEFAULT and would search the
    // symbols of the whole process.
    return module == nullptr ? nullptr : dlsym(module, name);
  }

  void UnloadModule(ModuleHandle module) override {
    if (module != nullptr) dlclose(module);
  }

  // A library's destructors may call dlclose: the dynamic loader's lock is recursive.
  bool UnloadsModulesAtOwnUnload() override { return true; }

  Status ListDirectory(std::u16string_view pattern, std::vector<DirEntry>* entries) override {
    entries->clear();
    size_t sep = posix::LastSeparator(pattern);
    std::u16string_view wildcard =
        sep == std::u16string_view::npos ? pattern : pattern.substr(sep + 1);
    // A pattern that ends in a separator names a folder but nothing to match in it.
    if (wildcard.empty()) return Status::kNotFound;
    if (sep == std::u16string_view::npos) return Status::kNotFound;  // no folder: never "."
    std::string folder = ResolvePath(sep == 0 ? std::u16string_view(u"/") : pattern.substr(0, sep));
    if (folder.empty()) return Status::kNotFound;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return FromErrno(errno);
    // Both entries are made here and skipped in the loop, so they come first whatever order the
    // file system uses. They must match the pattern too: "*" may list them where "*.txt" does not.
    for (const char16_t* dot : {u".", u".."}) {
      if (posix::WildcardMatch(wildcard, dot)) entries->push_back(DirEntry{dot, kAttrDirectory});
    }
    while (struct dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::u16string wide = Utf8ToUtf16(name);
      if (!posix::WildcardMatch(wildcard, wide)) continue;
      // The kind as the folder records it (a link is a link, never its target); a look at the
      // name only where the file system does not record it.
      uint32_t attributes = 0;
      switch (entry->d_type) {
        case DT_REG:
          attributes = kAttrArchive;
          break;
        case DT_DIR:
          attributes = kAttrDirectory;
          break;
        case DT_LNK:
          attributes = kAttrReparsePoint;
          break;
        case DT_UNKNOWN: {
          struct stat st;
          // A name that vanished since it was read is left out; the continue moves on to the next
          // entry of the folder.
          if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
          // The read-only bit is dropped because the recorded kinds above cannot supply it. A
          // listing thus looks the same on file systems that record the kind and those that do
          // not; GetAttributes is the call that reports it.
          attributes = AttributesOf(st) & ~kAttrReadOnly;
          break;
        }
        default:
          attributes = kAttrDevice;
      }
      // Not valid UTF-8: there is no name to give it, only the knowledge that it is there.
      // (An ASCII name is valid as it stands.)
      if (!IsAscii(name) && Utf16ToUtf8(wide) != name) {
        entries->push_back(DirEntry{std::u16string(), attributes | kAttrUnnamed});
        continue;
      }
      entries->push_back(DirEntry{std::move(wide), attributes});
    }
    closedir(dir);
    return Status::kOk;
  }

  Status ReadFile(std::u16string_view path, uint64_t max_size, std::string* bytes) override {
    bytes->clear();
    std::string native = ResolvePath(path);
    if (native.empty()) return Status::kNotFound;
    return ReadRegularFile(native.c_str(), max_size, bytes);
  }

  Status ReadFileAndCreationTime(std::u16string_view path, uint64_t max_size, std::string* bytes,
                                 int64_t* created) override {
    bytes->clear();
    // The lambda may run for several spellings of the path. Only kNotFound leads to another try,
    // so the contents come from the one file that was found.
    return OnNameAsSpelled(path, [&](const char* native) {
      return ReadRegularFile(native, max_size, bytes, created);
    });
  }

  Status ReadInstalledFile(std::u16string_view path, uint64_t max_size,
                           std::string* bytes) override {
    bytes->clear();
    std::string native = ResolvePath(path);
    if (native.empty()) return Status::kNotFound;
    // Differs from ReadFile only in following a link at the name, for files that may be reached
    // through one. The file it leads to must still be a regular one within max_size.
    return ReadRegularFile(native.c_str(), max_size, bytes, /*created=*/nullptr,
                           /*follow_link=*/true);
  }

  Status WriteFile(std::u16string_view path, const void* data, size_t size) override {
    return WriteFileAtomically(path, data, size);
  }

  Status WriteFileAtomically(std::u16string_view path, const void* data, size_t size) override {
    std::string target = ResolvePath(path);
    if (target.empty()) return Status::kNotFound;
    return ReplaceFile(target, data, size);
  }

  Status WriteNewFile(std::u16string_view path, const void* data, size_t size) override {
    // The name as given (no search for other spellings), in a folder that is no link.
    std::string target = posix::ResolveNewPath(path);
    if (target.empty()) return Status::kNotFound;
    Status status = ReplaceFile(target, data, size, /*replace=*/false);
    // kNotFound is the only answer worth a second try. A name already taken returns kAlreadyExists
    // here, so the fresh resolution cannot be used to get round it.
    if (status != Status::kNotFound) return status;
    // The folder remembered under another spelling is gone: once more, resolved afresh.
    std::string fresh = posix::ResolveNewPath(path, /*fresh=*/true);
    return fresh.empty() || fresh == target ? status
                                            : ReplaceFile(fresh, data, size, /*replace=*/false);
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(getpid()); }

  Status AppendFile(std::u16string_view path, const void* data, size_t size,
                    uint64_t* size_after) override {
    std::string target = ResolvePath(path);
    if (target.empty()) return Status::kNotFound;
    const posix::SystemCalls& calls = posix::Calls();
    // O_APPEND puts each write at the current end even when others append too. O_NOFOLLOW refuses
    // a link at the name, and O_NONBLOCK keeps the open from waiting on a pipe that nobody reads.
    int fd = calls.open(target.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    // ELOOP is how the open reports a link at the name under O_NOFOLLOW; it is answered as a
    // refusal.
    if (fd < 0) return errno == ELOOP ? Status::kAccessDenied : FromErrno(errno);
    struct stat st;
    Status status = Status::kOk;
    // Judged on the open descriptor rather than the name, so what is checked is what gets written
    // to.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      status = Status::kAccessDenied;
    } else {
      // Noted before the writing starts, because the open may have created the name and it stays
      // there even if a write fails.
      posix::NoteAdded(target);
      const char* p = static_cast<const char*>(data);
      for (size_t left = size; left > 0 && status == Status::kOk;) {
        // A write may take only part of the data: of 10 bytes, 6 may go in, after which p stands 6
        // further on and 4 are left. An interrupted call is repeated with nothing advanced.
        ssize_t n = calls.write(fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          status = FromErrno(errno);
          break;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      // The size is reported only after all bytes went in; after a failed write size_after keeps
      // its old value, though part of the data may be in the file.
      if (status == Status::kOk && fstat(fd, &st) == 0)
        *size_after = static_cast<uint64_t>(st.st_size);
    }
    // The loop breaks instead of returning, so every path after a successful open comes through
    // here.
    calls.close(fd);
    return status;
  }

  Status CreateWritableFile(std::u16string_view path,
                            std::unique_ptr<WritableFile>* file) override {
    file->reset();
    std::string target = ResolvePath(path);
    if (target.empty()) return Status::kNotFound;
    bool exists = false;
    // The rename below would replace a read-only file without complaint, so the refusal has to
    // come first.
    Status status = CheckReplaceable(target, &exists);
    if (status != Status::kOk) return status;
    std::string folder = FolderOf(target);
    if (folder.empty()) return Status::kNotFound;
    // A new file of our own is moved over the name at once: the writes that follow go to it
    // whatever the name held, and whatever is put at the name later.
    std::string temp;
    int fd = CreateExclusiveTemp(folder, &temp);
    if (fd < 0) return FromErrno(errno);
    const posix::SystemCalls& calls = posix::Calls();
    // The old contents are gone from this moment and readers see the new file grow. This is unlike
    // WriteFileAtomically, which moves the file only once it is complete.
    if (calls.rename(temp.c_str(), target.c_str()) != 0) {
      // Saved first, since close and unlink may both change errno.
      int err = errno;
      calls.close(fd);
      calls.unlink(temp.c_str());
      return FromErrno(err);
    }
    posix::NoteAdded(target);
    *file = std::make_unique<PosixWritableFile>(fd);
    return Status::kOk;
  }

  Status RenameFile(std::u16string_view from, std::u16string_view to) override {
    std::string source = ResolvePath(from);
    std::string target = ResolvePath(to);
    if (source.empty() || target.empty()) return Status::kNotFound;
    bool exists = false;
    // rename needs write permission on the folders only, not on the file it replaces. This check
    // is what protects a read-only target.
    Status status = CheckReplaceable(target, &exists);
    if (status != Status::kOk) return status;
    if (posix::Calls().rename(source.c_str(), target.c_str()) != 0) return FromErrno(errno);
    posix::NoteRemoved(source);
    posix::NoteAdded(target);
    return Status::kOk;
  }

  Status RemoveFile(std::u16string_view path) override {
    std::string native = ResolvePath(path);
    if (native.empty()) return Status::kNotFound;
    struct stat st;
    // lstat looks at the name itself, so a link is removed as a link and the file it leads to is
    // neither judged nor touched.
    if (lstat(native.c_str(), &st) != 0) return FromErrno(errno);
    // unlink does not ask for write permission on the file, so the Windows rule that a read-only
    // file cannot be deleted is applied here. RemoveListedFile leaves this rule out.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !HasWriteBit(st))) {
      return Status::kAccessDenied;
    }
    if (posix::Calls().unlink(native.c_str()) != 0) return FromErrno(errno);
    posix::NoteRemoved(native);
    return Status::kOk;
  }

  std::u16string DisplayPath(std::u16string_view path) override {
    std::string native = posix::ResolvePath(path);
    if (native.empty()) {  // a relative path names no file: shown with its separators only
      std::u16string shown(path);
      for (auto& c : shown) {
        if (c == u'\\') c = u'/';
      }
      return shown;
    }
    return Utf8ToUtf16(native);
  }

  Status RemoveListedFile(std::u16string_view path) override {
    // One unlink: it removes a link itself and refuses a folder, and the permissions of a file
    // play no part in it.
    return OnNameAsSpelled(path, [](const char* native) {
      if (posix::Calls().unlink(native) != 0) return FromErrno(errno);
      posix::NoteRemoved(native);
      return Status::kOk;
    });
  }

  Status GetAttributes(std::u16string_view path, uint32_t* attributes) override {
    std::string native = ResolvePath(path);
    if (native.empty()) return Status::kNotFound;
    struct stat st;
    // A link is reported as a link, even when what it leads to is missing.
    if (lstat(native.c_str(), &st) != 0) return FromErrno(errno);
    *attributes = AttributesOf(st);
    return Status::kOk;
  }

  Status SetAttributes(std::u16string_view path, uint32_t attributes) override {
    std::string native = ResolvePath(path);
    if (native.empty()) return Status::kNotFound;
    // The name itself, held while it is judged and changed: a link swapped in between cannot
    // redirect the change.
    Descriptor fd(open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // O_PATH needs no permission on the file itself, so a file that can be neither read nor
    // written can still have its mode changed.
    if (fd.get() < 0) return FromErrno(errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return FromErrno(errno);
    if (S_ISDIR(st.st_mode)) return Status::kOk;  // folder permissions are never changed
    if (!S_ISREG(st.st_mode)) return Status::kAccessDenied;
    mode_t mode = st.st_mode & 07777;
    // Setting read-only removes the write bit of owner, group and others; clearing it gives back
    // only the owner's, and only when no write bit is there. A file at 0666 thus goes to 0444 and
    // then to 0644, not back to 0666.
    if ((attributes & kAttrReadOnly) != 0) {
      mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else if (!HasWriteBit(st)) {
      mode |= S_IWUSR;
    }
    if (mode == (st.st_mode & 07777)) return Status::kOk;
    char proc[64];
    // fchmod refuses an O_PATH descriptor. The /proc entry leads to the very file held open,
    // whatever now stands at its name.
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
    return chmod(proc, mode) == 0 ? Status::kOk : FromErrno(errno);
  }

  Status FileCreationTime(std::u16string_view path, int64_t* seconds) override {
    std::string native = ResolvePath(path);
    if (native.empty()) return Status::kNotFound;
    posix::FileFacts facts;
    // AT_SYMLINK_NOFOLLOW gives the link's own time when the name is a link.
    if (posix::StatFacts(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, &facts) != 0) {
      return FromErrno(errno);
    }
    *seconds = facts.created;
    return Status::kOk;
  }

  Status SetFileTimes(std::u16string_view path, int64_t access, int64_t modification) override {
    std::string native = ResolvePath(path);
    if (native.empty()) return Status::kNotFound;
    struct timespec times[2];
    // utimensat takes the access time first and the modification time second. Setting a
    // modification time before the birth time also moves what FileCreationTime reports: born at
    // 1000 and set to 400, the file answers 400.
    times[0].tv_sec = static_cast<time_t>(access);
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(modification);
    times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, native.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? Status::kOk
                                                                                : FromErrno(errno);
  }

  Status CreateFolder(std::u16string_view path) override {
    std::string native = ResolvePath(path);
    if (native.empty()) return Status::kNotFound;
    // Makes one level only. A missing parent or a name already taken is a failure here, unlike
    // with MakeFolders.
    if (posix::Calls().mkdir(native.c_str(), 0777) != 0) return FromErrno(errno);
    posix::NoteAdded(native);
    return Status::kOk;
  }

  Status CreateTempFile(std::u16string_view folder, std::u16string_view prefix,
                        std::u16string* path) override {
    std::u16string base(folder);
    if (base.empty()) return Status::kNotFound;
    if (base.back() != u'\\' && base.back() != u'/') base.push_back(u'\\');
    // As with the Windows call, at most three characters of the prefix count: folder "/tmp",
    // prefix "setup" and number 0x1A2B give "/tmp\set1A2B.tmp". The caller gets this spelling
    // back, not the native path.
    base.append(prefix.substr(0, 3));
    std::string native_folder = ResolvePath(folder);
    struct stat st;
    if (native_folder.empty()) return Status::kNotFound;
    if (lstat(native_folder.c_str(), &st) != 0) return FromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return Status::kNotFound;  // a link is no folder to write in
    const posix::SystemCalls& calls = posix::Calls();
    uint32_t start = NextTempStart();
    for (uint32_t i = 0; i < 0x10000; ++i) {
      // Keeps the number in 1 to 0xFFFF by turning 0 into 1. From a start of 0xFFFF the tries run
      // FFFF, 1, 1, 2 and so on, so the 0x10000 rounds cover every number. Four hex digits and the
      // terminator fit the buffer.
      uint32_t number = ((start + i) & 0xFFFF) == 0 ? 1 : ((start + i) & 0xFFFF);
      char hex[8];
      snprintf(hex, sizeof hex, "%X", number);
      std::u16string candidate = base + Utf8ToUtf16(hex) + u".tmp";
      std::string native = ResolvePath(candidate);
      // O_EXCL tests for the name and creates it in one step, so two processes that try the same
      // number cannot both get it.
      int fd =
          calls.open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        calls.close(fd);
        posix::NoteAdded(native);
        *path = std::move(candidate);
        return Status::kOk;
      }
      // Only a taken name leads to the next number. Any other error, such as a folder that may not
      // be written, would repeat for each one.
      if (errno != EEXIST) return FromErrno(errno);
    }
    return Status::kAlreadyExists;
  }

  int64_t NowSeconds() override { return static_cast<int64_t>(time(nullptr)); }

  uint64_t NowFileTime() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    constexpr uint64_t kSecondsFrom1601 = 11644473600ull;
    // A file time counts units of 100 nanoseconds from 1601, hence ten million per second. The
    // Unix time 0 gives 116444736000000000, and 123456789 nanoseconds add 1234567 units.
    return (static_cast<uint64_t>(ts.tv_sec) + kSecondsFrom1601) * 10000000ull +
           static_cast<uint64_t>(ts.tv_nsec) / 100u;
  }

  LocalTime CurrentLocalTime() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    LocalTime out;
    ToLocalTime(static_cast<int64_t>(ts.tv_sec), &out);
    // Set after the conversion, which fills in 0 for the milliseconds.
    out.milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
    return out;
  }

  bool ToLocalTime(int64_t seconds, LocalTime* out) override {
    tzset();  // follow changes of TZ
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    // On failure out stays unchanged. Otherwise the C library's counting is undone: its years
    // start at 1900 and its months at 0, so 124 and 0 become January 2024.
    if (localtime_r(&t, &tm) == nullptr) return false;
    *out = LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min,         tm.tm_sec,     0,          tm.tm_wday};
    return true;
  }

  uint32_t TickCount() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Computed in 64 bits and then cut to 32, so the count wraps after about 49.7 days: 4294968
    // seconds give 704. Differences must be taken in unsigned 32-bit arithmetic to hold across the
    // wrap. The monotonic clock is not moved by changes to the system time.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
  }

  bool FromLocalTime(const LocalTime& local, int64_t* seconds) override {
    tzset();
    struct tm tm = {};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    // -1 lets mktime decide whether daylight saving time applies on that date; 0 would shift
    // summer times by an hour. The milliseconds and the weekday of the input are not used.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *seconds = static_cast<int64_t>(t);
    return true;
  }

  void CreateGuid(uint8_t guid[16]) override {
    size_t done = 0;
    while (done < 16) {
      // getrandom may deliver fewer bytes than asked for or be interrupted, so the loop goes on
      // from the bytes already filled.
      ssize_t n = getrandom(guid + done, 16 - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done < 16) {
      // No random source: time and counter still make the GUID unique within this process.
      static std::atomic<uint64_t> counter{0};
      uint64_t a = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
      uint64_t b = counter.fetch_add(1) ^ TickCount();
      // Overwrites all 16 bytes, including any the random source did deliver.
      std::memcpy(guid, &a, 8);
      std::memcpy(guid + 8, &b, 8);
    }
    // The upper four bits are replaced and the lower four kept: 0xAB becomes 0x4B. Data3 is stored
    // low byte first, which is why its high byte is at 7. Below, the top two bits become 10, so
    // 0xFF turns into 0xBF.
    guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);  // version 4 (Data3's high byte)
    guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);  // the standard variant
  }

  Status ComputerName(std::u16string* name) override {
    char buffer[256];
    if (gethostname(buffer, sizeof buffer) != 0) return Status::kNotFound;
    // gethostname need not write a terminator when it cuts a long name to the buffer.
    buffer[sizeof buffer - 1] = '\0';
    *name = Utf8ToUtf16(buffer);
    return Status::kOk;
  }

  uint64_t FreeDiskSpace() override {
    std::u16string windows;
    std::string folder =
        WindowsFolder(&windows) == Status::kOk ? Utf16ToUtf8(windows) : SystemRoot();
    struct statvfs st;
    // The tests stop at the first folder that answers, leaving its figures in st. The Windows
    // folder may be named but not exist, so the system root and then "/" stand in for it.
    if (statvfs(folder.c_str(), &st) != 0 && statvfs(SystemRoot().c_str(), &st) != 0 &&
        statvfs("/", &st) != 0) {
      return 0;
    }
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize: 1000 blocks of 4096 give 4096000 bytes. The casts keep the product in 64 bits.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  }

  void SleepMilliseconds(uint32_t ms) override {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // When a signal interrupts it, nanosleep stores the time left in ts, so the next round sleeps
    // only for the rest and the total stays at ms.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Platform* Platform::Default() {
  // Stateless; constructed on first use, so it outlives any state built after it.
  static PosixPlatform instance;
  // C++ constructs the local static once even when several threads arrive together. The caller
  // borrows the pointer and must not delete it.
  return &instance;
}

void Md5(const void* data, size_t size, uint8_t digest[16]) {
  unsigned int length = 16;
  // The call returns nothing, so a failure, for instance where the library's configuration does
  // not allow MD5, shows only as sixteen zero bytes. They are written so that the caller never
  // reads an unset buffer.
  if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) {
    for (int i = 0; i < 16; ++i) digest[i] = 0;
  }
}

}  // namespace qtelrec::platform
