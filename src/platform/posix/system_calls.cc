#include "platform/posix/system_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qtelrec::platform::posix {

namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int RealLink(const char* from, const char* to) {
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

constexpr SystemCalls kReal = {RealOpen, ::read,   ::write, ::close,
                               ::rename, ::unlink, ::mkdir, RealLink};
SystemCalls g_calls = kReal;

}  // namespace

SystemCalls& Calls() { return g_calls; }
const SystemCalls& RealCalls() { return kReal; }

}  // namespace qtelrec::platform::posix
