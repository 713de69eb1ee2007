/*
 * Makes chosen system calls fail by replacing the platform's table of calls with wrappers. Each
 * wrapper asks the active injector whether the call fails, and otherwise passes it to the real
 * one. Reads, writes and closes carry no path, so opens and closes through the table keep a list
 * of descriptors for each fault; a descriptor opened before the injector existed matches no fault
 * limited to a path.
 */
#include "support/system_call_faults.h"

#include <errno.h>

#include <algorithm>

#include "platform/posix/system_calls.h"

namespace qtelrec::testing {

namespace {

using platform::posix::Calls;
using platform::posix::RealCalls;

SystemCallFaults* g_active = nullptr;

int Open(const char* path, int flags, mode_t mode) {
  if (g_active->Fails(Call::kOpen, path, -1, flags)) return -1;
  int fd = RealCalls().open(path, flags, mode);
  if (fd >= 0) g_active->Opened(path, fd);
  return fd;
}
ssize_t Read(int fd, void* data, size_t size) {
  if (g_active->Fails(Call::kRead, nullptr, fd)) return -1;
  return RealCalls().read(fd, data, size);
}
ssize_t Write(int fd, const void* data, size_t size) {
  long partial = -1;
  if (g_active->Fails(Call::kWrite, nullptr, fd, 0, &partial)) {
    if (partial < 0) return -1;
    // A short write takes the smaller of the two sizes: with partial 10, a write of 100 bytes
    // writes 10 and a write of 4 writes 4.
    return RealCalls().write(fd, data, size < static_cast<size_t>(partial) ? size : partial);
  }
  return RealCalls().write(fd, data, size);
}
int Close(int fd) {
  // Asked before Closed, which drops the descriptor from the lists that a path-limited fault is
  // matched against.
  bool fails = g_active->Fails(Call::kClose, nullptr, fd);
  g_active->Closed(fd);
  int result = RealCalls().close(fd);  // the descriptor is gone whatever close reports
  return fails ? -1 : result;
}
// Faults match the destination, not the source, as they do for both link calls below.
int Rename(const char* from, const char* to) {
  if (g_active->Fails(Call::kRename, to, -1)) return -1;
  return RealCalls().rename(from, to);
}
int Unlink(const char* path) {
  if (g_active->Fails(Call::kUnlink, path, -1)) return -1;
  return RealCalls().unlink(path);
}
int Mkdir(const char* path, mode_t mode) {
  if (g_active->Fails(Call::kMkdir, path, -1)) return -1;
  return RealCalls().mkdir(path, mode);
}
int Link(const char* from, const char* to) {
  if (g_active->Fails(Call::kLink, to, -1)) return -1;
  return RealCalls().link(from, to);
}
int LinkOpen(int fd, const char* to) {
  if (g_active->Fails(Call::kLink, to, -1)) return -1;
  return RealCalls().link_open(fd, to);
}

}  // namespace

SystemCallFaults::SystemCallFaults(std::vector<Fault> faults)
    : faults_(std::move(faults)),
      seen_(faults_.size(), 0),
      fds_(faults_.size()),
      short_written_(faults_.size(), false) {
  // Set before the table is switched, since the wrappers use g_active without a null check; the
  // destructor undoes the two in reverse order.
  g_active = this;
  Calls() = {Open, Read, Write, Close, Rename, Unlink, Mkdir, Link, LinkOpen};
}

SystemCallFaults::~SystemCallFaults() {
  Calls() = RealCalls();
  g_active = nullptr;
}

bool SystemCallFaults::Fails(Call call, const char* path, int fd, int open_flags, long* partial) {
  for (size_t i = 0; i < faults_.size(); ++i) {
    const Fault& f = faults_[i];
    if (f.call != call) continue;
    // All the bits must be present, because O_TMPFILE contains the O_DIRECTORY bit and a plain
    // directory open would otherwise match.
    if (call == Call::kOpen && (open_flags & f.open_flags) != f.open_flags) continue;
    if (!f.path_part.empty()) {
      bool by_descriptor = call == Call::kRead || call == Call::kWrite || call == Call::kClose;
      bool matches = by_descriptor ? std::find(fds_[i].begin(), fds_[i].end(), fd) != fds_[i].end()
                                   : path != nullptr &&
                                         std::string(path).find(f.path_part) != std::string::npos;
      if (!matches) continue;
    }
    // Only matching calls count. The first fault that fires ends the search, so faults later in
    // the list do not count that call. With nth 2, every_after and partial 3, the first write
    // passes, the second takes 3 bytes and the third fails.
    int n = ++seen_[i];
    if (n == f.nth || (f.every_after && n > f.nth)) {
      ++failed_;
      errno = f.error;
      // A short write: this call takes `partial` bytes, the next one on the descriptor fails.
      if (partial != nullptr && f.partial >= 0 && !short_written_[i]) {
        short_written_[i] = true;
        *partial = f.partial;
      }
      return true;
    }
  }
  return false;
}

void SystemCallFaults::Opened(const char* path, int fd) {
  for (size_t i = 0; i < faults_.size(); ++i) {
    if (!faults_[i].path_part.empty() &&
        std::string(path).find(faults_[i].path_part) != std::string::npos) {
      fds_[i].push_back(fd);
    }
  }
}

// The system reuses descriptor numbers, so one left in a list would tie a later, unrelated file to
// the fault.
void SystemCallFaults::Closed(int fd) {
  for (auto& fds : fds_) fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
}

}  // namespace qtelrec::testing
