// Failures of the POSIX backend's system calls, injected through its table of calls.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "platform/posix/system_calls.h"
#include "support/test_root.h"

namespace qtelrec::platform {
namespace {

using posix::Calls;
using posix::RealCalls;
using testing::TestRoot;

// Restores the real calls when a test ends.
class PosixFaultsTest : public ::testing::Test {
 protected:
  ~PosixFaultsTest() override { Calls() = RealCalls(); }

  size_t FilesIn(const std::string& folder) const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_.Native(folder))) {
      (void)e;
      ++n;
    }
    return n;
  }

  TestRoot root_;
};

// The first write of a file takes 3 bytes; the next one finds the disk full.
int g_short_fd = -1;
ssize_t ShortWrite(int fd, const void* data, size_t size) {
  if (fd == g_short_fd) {
    errno = ENOSPC;
    return -1;
  }
  g_short_fd = fd;
  return RealCalls().write(fd, data, size < 3 ? size : 3);
}
int NoOpen(const char*, int, mode_t) {
  errno = ENOSPC;
  return -1;
}
int NoRename(const char*, const char*) {
  errno = EIO;
  return -1;
}
int NoLink(const char*, const char*) {
  errno = EIO;
  return -1;
}
int NoUnnamedFiles(const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return RealCalls().open(path, flags, mode);
}

TEST_F(PosixFaultsTest, AFailedAtomicWriteLeavesNothingUnderAnyName) {
  root_.MakeFolder("d");
  root_.Write("d/old.ich", "old");
  struct Case {
    const char* what;
    void (*inject)();
    bool replace_fails;  // replacing an existing file takes the named temporary file
  } cases[] = {
      {"short write", [] { Calls().write = ShortWrite; }, true},
      {"short write to a named temporary",
       [] {
         Calls().write = ShortWrite;
         Calls().open = NoUnnamedFiles;
       },
       true},
      {"no space to create", [] { Calls().open = NoOpen; }, true},
      {"link fails", [] { Calls().link = NoLink; }, false},
      {"rename fails", [] { Calls().rename = NoRename; }, true},
  };
  for (const auto& c : cases) {
    root_.Write("d/old.ich", "old");
    g_short_fd = -1;
    c.inject();
    if (std::string(c.what) != "rename fails") {
      EXPECT_NE(Current()->WriteFileAtomically(root_.Wide("d/new.ich"), "0123456789", 10),
                Status::kOk)
          << c.what;
    }
    EXPECT_EQ(
        Current()->WriteFileAtomically(root_.Wide("d/old.ich"), "0123456789", 10) != Status::kOk,
        c.replace_fails)
        << c.what;
    Calls() = RealCalls();
    if (!c.replace_fails) continue;
    EXPECT_EQ(FilesIn("d"), 1u) << c.what;
    EXPECT_EQ(root_.Read("d/old.ich"), "old") << c.what;
  }
  // Without unnamed files the named temporary file does the same job.
  Calls().open = NoUnnamedFiles;
  EXPECT_EQ(Current()->WriteFileAtomically(root_.Wide("d/new.ich"), "0123456789", 10), Status::kOk);
  EXPECT_EQ(root_.Read("d/new.ich"), "0123456789");
  EXPECT_EQ(FilesIn("d"), 2u);
}

TEST_F(PosixFaultsTest, AShortWriteLeavesTheOldFileAsItWas) {
  ASSERT_EQ(Current()->WriteFile(root_.Wide("f.dat"), "old", 3), Status::kOk);
  g_short_fd = -1;
  Calls().write = ShortWrite;
  EXPECT_EQ(Current()->WriteFile(root_.Wide("f.dat"), "0123456789", 10), Status::kIoError);
  EXPECT_EQ(Current()->WriteFile(root_.Wide("new.dat"), "0123456789", 10), Status::kIoError);
  Calls() = RealCalls();
  EXPECT_EQ(root_.Read("f.dat"), "old");  // never cut short in place
  EXPECT_FALSE(root_.Exists("new.dat"));
  EXPECT_EQ(FilesIn(""), 1u);  // no temporary file stays
}

}  // namespace
}  // namespace qtelrec::platform
