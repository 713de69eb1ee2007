// The system calls of the POSIX backend whose failures the module must survive, reached
// through a table that tests may change to fail the Nth call (as SQLite's VFS does). Every file
// operation of the backend goes through it. Only tests change the table, before starting any
// thread that uses the platform.
#ifndef QTELREC_PLATFORM_POSIX_SYSTEM_CALLS_H_
#define QTELREC_PLATFORM_POSIX_SYSTEM_CALLS_H_

#include <sys/types.h>

namespace qtelrec::platform::posix {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* data, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  // Links a named file under a new name (linkat, following a link at `from`).
  int (*link)(const char* from, const char* to);
  // Links an open file that has no name (made with O_TMPFILE) under a name.
  int (*link_open)(int fd, const char* to);
};

// The table in use.
SystemCalls& Calls();
// The table of the real calls.
const SystemCalls& RealCalls();

}  // namespace qtelrec::platform::posix

#endif  // QTELREC_PLATFORM_POSIX_SYSTEM_CALLS_H_
