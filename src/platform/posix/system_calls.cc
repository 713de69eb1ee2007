#include "platform/posix/system_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace qtelrec::platform::posix {

namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int RealLink(const char* from, const char* to) {
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

// Set once linking by descriptor has been refused where linking through /proc worked.
std::atomic<bool> g_link_by_descriptor_refused{false};

// By the descriptor itself (AT_EMPTY_PATH) where the kernel allows it (Linux 6.10 for the
// file's own opener, before that only with CAP_DAC_READ_SEARCH, refused with ENOENT):
// no walk of /proc, and no /proc needed. Elsewhere through the descriptor's /proc link.
int RealLinkOpen(int fd, const char* to) {
  if (!g_link_by_descriptor_refused.load(std::memory_order_relaxed)) {
    int result = ::linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH);
    if (result == 0 || errno != ENOENT) return result;
  }
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  int result = RealLink(proc, to);
  if (result == 0) g_link_by_descriptor_refused.store(true, std::memory_order_relaxed);
  return result;
}

constexpr SystemCalls kReal = {RealOpen, ::read,  ::write, ::close,   ::rename,
                               ::unlink, ::mkdir, RealLink, RealLinkOpen};
SystemCalls g_calls = kReal;

}  // namespace

SystemCalls& Calls() { return g_calls; }
const SystemCalls& RealCalls() { return kReal; }

}  // namespace qtelrec::platform::posix
