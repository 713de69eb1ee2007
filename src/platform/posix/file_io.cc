#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include "platform/posix/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/posix_paths.h"

namespace qtelrec::platform::posix {

namespace {

constexpr char kDefaultSystemRoot[] = "/var/lib/qtelrec";

}  // namespace

Status FromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Status::kNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ELOOP:  // a link where the call follows none
      return Status::kAccessDenied;
    case EEXIST:
    case ENOTEMPTY:
      return Status::kAlreadyExists;
    default:
      return Status::kIoError;
  }
}

std::string SystemRoot() {
  const char* root = std::getenv("QTELREC_SYSTEM_ROOT");
  std::string out = (root != nullptr && *root != '\0') ? root : kDefaultSystemRoot;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool MakeFolders(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

bool HasWriteBit(const struct stat& st) {
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

// The attributes of what an lstat describes: a link is a reparse point and a special file a
// device, never the type of what they lead to.
uint32_t AttributesOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return kAttrReparsePoint;
  uint32_t read_only = HasWriteBit(st) ? 0u : kAttrReadOnly;
  if (S_ISDIR(st.st_mode)) return kAttrDirectory | read_only;
  if (!S_ISREG(st.st_mode)) return kAttrDevice;
  return kAttrArchive | read_only;
}

int StatFacts(int folder_fd, const char* path, int flags, FileFacts* facts) {
  struct statx stx;
  if (statx(folder_fd, path, flags, STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_MTIME, &stx) !=
      0) {
    return -1;
  }
  facts->mode = stx.stx_mode;
  facts->size = stx.stx_size;
  int64_t modified = static_cast<int64_t>(stx.stx_mtime.tv_sec);
  int64_t birth = static_cast<int64_t>(stx.stx_btime.tv_sec);
  facts->created = (stx.stx_mask & STATX_BTIME) != 0 && birth <= modified ? birth : modified;
  return 0;
}

// Reads a whole regular file: opened without blocking and without following a link at its
// name, judged on the opened descriptor before the first byte is read.
Status ReadRegularFile(const char* native, uint64_t max_size, std::string* bytes, int64_t* created,
                       bool follow_link) {
  bytes->clear();
  const posix::SystemCalls& calls = posix::Calls();
  Descriptor fd(
      calls.open(native, O_RDONLY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW) | O_CLOEXEC, 0));
  if (fd.get() < 0) return FromErrno(errno);
  // One look at the descriptor gives the type, the size and, when asked for, the times.
  uint64_t size = 0;
  if (created != nullptr) {
    FileFacts facts;
    if (StatFacts(fd.get(), "", AT_EMPTY_PATH, &facts) != 0) return FromErrno(errno);
    if (!S_ISREG(facts.mode)) return Status::kAccessDenied;
    *created = facts.created;
    size = facts.size;
  } else {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return FromErrno(errno);
    if (!S_ISREG(st.st_mode)) return Status::kAccessDenied;
    size = static_cast<uint64_t>(st.st_size);
  }
  if (size > max_size) return Status::kTooLarge;
  bytes->resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < size) {
    ssize_t n = calls.read(fd.get(), bytes->data() + done, static_cast<size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < size) {
    bytes->resize(done);
    return Status::kIoError;
  }
  return Status::kOk;
}

bool WriteAll(const posix::SystemCalls& calls, int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = calls.write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A starting number for temporary names that differs between processes and calls; the
// first free name from there is taken.
uint32_t NextTempStart() {
  static std::atomic<uint32_t> counter{0};
  static const uint32_t process = static_cast<uint32_t>(getpid()) * 2654435761u;
  return process ^ (counter.fetch_add(1) * 40503u);
}

// The folder part of a native path.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// Makes a new file "qtw<hex>.tmp" in `folder`, exclusively (O_EXCL never opens an existing
// name, a link included). The descriptor, or -1 with errno set.
int CreateExclusiveTemp(const std::string& folder, std::string* temp) {
  const posix::SystemCalls& calls = posix::Calls();
  uint32_t start = NextTempStart();
  for (uint32_t i = 0; i < 0x10000; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/qtw%X.tmp", ((start + i) & 0xFFFF) + 1);
    *temp = folder + (folder == "/" ? name + 1 : name);
    int fd = calls.open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// What may stand at a name that a write replaces: nothing, a writable file, a link or a
// special file (both replaced, never followed). A folder or a read-only file refuses it.
Status CheckReplaceable(const std::string& target, bool* exists) {
  struct stat st;
  *exists = lstat(target.c_str(), &st) == 0;
  if (*exists && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !HasWriteBit(st)))) {
    return Status::kAccessDenied;
  }
  return Status::kOk;
}

// Writes the bytes to a new file made exclusively beside `target` and moves it over the name,
// so that no reader sees half a file and a link at the name is replaced, never followed. On
// failure nothing is left under either name and the old file stays as it was. Without
// `replace` a name already taken gives kAlreadyExists and nothing is written, and the folder
// itself must not be a link (judged by the open of the file, not by a look beforehand).
Status ReplaceFile(const std::string& target, const void* data, size_t size, bool replace) {
  // A new name needs no look at the target: the link into place fails where it exists.
  bool exists = false;
  if (replace) {
    Status status = CheckReplaceable(target, &exists);
    if (status != Status::kOk) return status;
  }
  std::string folder = FolderOf(target);
  if (folder.empty()) return Status::kNotFound;
  const posix::SystemCalls& calls = posix::Calls();
  // Where the file system allows, the file is made without a name and linked into place once
  // complete: one directory change, as cheap as a plain create. A name already taken, or a
  // file system without unnamed files, takes the named temporary file below.
  if (!exists) {
    int fd = calls.open(folder.c_str(),
                        O_WRONLY | O_TMPFILE | O_CLOEXEC | (replace ? 0 : O_NOFOLLOW), 0666);
    if (fd < 0 && !replace && (errno == ENOTDIR || errno == ELOOP)) return Status::kAccessDenied;
    if (fd >= 0) {
      Descriptor file(fd);
      bool written = WriteAll(calls, fd, data, size);
      bool linked = written && calls.link_open(fd, target.c_str()) == 0;
      int err = errno;
      bool closed = file.Close();
      if (linked && closed) {
        posix::NoteAdded(target);
        return Status::kOk;
      }
      if (!written || (linked && !closed)) {
        if (linked) calls.unlink(target.c_str());
        return Status::kIoError;
      }
      if (err != EEXIST) return FromErrno(err);
      if (!replace) return Status::kAlreadyExists;  // the name is taken
    }
  }
  // A new file goes into a plain folder only. A folder that is gone is reported so, and its
  // caller may look for it again under another spelling.
  if (!replace) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
      return errno == ENOENT ? Status::kNotFound : Status::kAccessDenied;
    }
    if (!S_ISDIR(st.st_mode)) return Status::kAccessDenied;
  }
  // A new named file written through its own descriptor: no truncation of an existing file,
  // which some file systems answer by flushing the data at once.
  std::string temp;
  Descriptor file(CreateExclusiveTemp(folder, &temp));
  if (file.get() < 0) return FromErrno(errno);
  bool written = WriteAll(calls, file.get(), data, size);
  bool closed = file.Close();
  // A new name is taken by a link, which fails where the name exists; the temporary name then
  // goes. A replacement is one rename.
  bool placed = written && closed &&
                (replace ? calls.rename(temp.c_str(), target.c_str()) == 0
                         : calls.link(temp.c_str(), target.c_str()) == 0);
  int err = errno;
  if (!placed || !replace) calls.unlink(temp.c_str());
  if (!placed) {
    if (!written || !closed) return Status::kIoError;
    return err == EEXIST ? Status::kAlreadyExists : FromErrno(err);
  }
  posix::NoteAdded(target);
  return Status::kOk;
}

}  // namespace qtelrec::platform::posix
