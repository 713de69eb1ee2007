// File helpers of the POSIX backend shared by its file operations and its registry store:
// the translation of errno into the layer's failures, the system root, reading a regular file
// without following a link or blocking, and writing a file aside and moving it into place.
// Every system call goes through the table of posix/system_calls.h. Stateless; thread-safe.
#ifndef QTELREC_PLATFORM_POSIX_FILE_IO_H_
#define QTELREC_PLATFORM_POSIX_FILE_IO_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/posix/system_calls.h"

namespace qtelrec::platform::posix {

// The layer's failure for an errno value.
Status FromErrno(int err);

// QTELREC_SYSTEM_ROOT, or /var/lib/qtelrec when unset; no trailing "/".
std::string SystemRoot();

// Makes a folder and the missing folders above it; true when it is a folder afterwards.
bool MakeFolders(const std::string& path);

bool HasWriteBit(const struct stat& st);

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) Calls().close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reported an error (a write not stored).
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || Calls().close(fd) == 0;
  }

 private:
  int fd_;
};

// The attributes of what an lstat describes: a link is a reparse point and a special file a
// device, never the type of what they lead to.
uint32_t AttributesOf(const struct stat& st);

// What statx shows of a file: its mode, its size, and its creation time in seconds (the birth
// time where the file system keeps one, or the modification time when that is earlier or there
// is none: a birth time cannot be set, and tests age a file by its modification time).
struct FileFacts {
  uint32_t mode = 0;
  uint64_t size = 0;
  int64_t created = 0;
};
// The facts of `path` in `folder_fd` as statx takes them (`flags` AT_EMPTY_PATH for the
// descriptor itself, AT_SYMLINK_NOFOLLOW for a name): 0, or -1 with errno set.
int StatFacts(int folder_fd, const char* path, int flags, FileFacts* facts);

// Reads a whole regular file: opened without blocking and without following a link at its
// name (unless `follow_link`), judged on the opened descriptor before the first byte is read.
// With `created`, the opened file's creation time (StatFacts) as well, set once it is judged a
// regular file.
Status ReadRegularFile(const char* native, uint64_t max_size, std::string* bytes,
                       int64_t* created = nullptr, bool follow_link = false);

// Writes all bytes; false when fewer were written.
bool WriteAll(const SystemCalls& calls, int fd, const void* data, size_t size);

// A starting number for temporary names that differs between processes and calls.
uint32_t NextTempStart();

// The folder part of a native path ("/" for a file in the root; empty when there is none).
std::string FolderOf(const std::string& path);

// Makes a new file "qtw<hex>.tmp" in `folder`, exclusively (O_EXCL never opens an existing
// name, a link included). The descriptor, or -1 with errno set.
int CreateExclusiveTemp(const std::string& folder, std::string* temp);

// What may stand at a name that a write replaces: nothing, a writable file, a link or a
// special file (both replaced, never followed). A folder or a read-only file refuses it.
Status CheckReplaceable(const std::string& target, bool* exists);

// Writes the bytes to a new file made exclusively beside `target` and moves it over the name,
// so that no reader sees half a file and a link at the name is replaced, never followed. On
// failure nothing is left under either name and the old file stays as it was. Without
// `replace` a name already taken gives kAlreadyExists and nothing is written, and the folder
// itself must not be a link (judged by the open of the file, not by a look beforehand).
Status ReplaceFile(const std::string& target, const void* data, size_t size, bool replace = true);

}  // namespace qtelrec::platform::posix

#endif  // QTELREC_PLATFORM_POSIX_FILE_IO_H_
