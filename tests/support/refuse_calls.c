/* Test support, preloaded into a program with LD_PRELOAD: a read-only open of a path holding
 * the text of QTELREC_TEST_REFUSE_READ, and a delete of a path holding the text of
 * QTELREC_TEST_REFUSE_DELETE, fail with EACCES, as they do for a user without the right (which
 * a test run as root cannot be otherwise). Every other call goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Matches by plain, case-sensitive substring on the path as the caller passed it: "data" refuses
   both "/tmp/data/x" and "mydata.txt". An unset or empty variable refuses nothing; without the
   check for empty, strstr would find "" in every path. The environment is read on each call, so a
   change made while the program runs counts from the next call on. */
static int Refused(const char* variable, const char* path) {
  const char* part = getenv(variable);
  return part != NULL && *part != '\0' && path != NULL && strstr(path, part) != NULL;
}

/* O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked out and
   compared: O_RDONLY | O_CLOEXEC can be refused, O_RDWR cannot. */
static int RefusedRead(const char* path, int flags) {
  return (flags & O_ACCMODE) == O_RDONLY && Refused("QTELREC_TEST_REFUSE_READ", path);
}

/* With none of these bits set, no variadic argument is read and 0 stands in for the mode. */
static mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

/* Defines one replacement for an open call. A refusal returns before the real function is looked
   up. Otherwise RTLD_NEXT finds the next definition after this library, where a plain call by name
   would come back here and recurse; the static pointer keeps it for later calls. The cast through
   void** stores dlsym's object pointer in a function pointer, which ISO C does not convert
   directly. */
#define OPEN_LIKE(name)                                                      \
  int name(const char* path, int flags, ...) {                               \
    static int (*real)(const char*, int, ...);                               \
    va_list args;                                                            \
    va_start(args, flags);                                                   \
    mode_t mode = ModeOf(flags, args);                                       \
    va_end(args);                                                            \
    if (RefusedRead(path, flags)) {                                          \
      errno = EACCES;                                                        \
      return -1;                                                             \
    }                                                                        \
    if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, #name);              \
    return real(path, flags, mode);                                          \
  }
/* A program built for large files may call the 64 variants, which are symbols of their own, so
   each name needs its definition. */
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                    \
  int name(int folder, const char* path, int flags, ...) {                   \
    static int (*real)(int, const char*, int, ...);                          \
    va_list args;                                                            \
    va_start(args, flags);                                                   \
    mode_t mode = ModeOf(flags, args);                                       \
    va_end(args);                                                            \
    if (RefusedRead(path, flags)) {                                          \
      errno = EACCES;                                                        \
      return -1;                                                             \
    }                                                                        \
    if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, #name);              \
    return real(folder, path, flags, mode);                                  \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int unlink(const char* path) {
  static int (*real)(const char*);
  if (Refused("QTELREC_TEST_REFUSE_DELETE", path)) {
    errno = EACCES;
    return -1;
  }
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "unlink");
  return real(path);
}

/* Only the path argument is matched, so a relative path is judged without the name of the
   directory behind the folder descriptor. Removing a directory with AT_REMOVEDIR is refused in the
   same way. */
int unlinkat(int folder, const char* path, int flags) {
  static int (*real)(int, const char*, int);
  if (Refused("QTELREC_TEST_REFUSE_DELETE", path)) {
    errno = EACCES;
    return -1;
  }
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "unlinkat");
  return real(folder, path, flags);
}
