// Failures of the POSIX backend's system calls, injected through its table of calls.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/platform.h"
#include "support/system_call_faults.h"
#include "support/test_root.h"

namespace qtelrec::platform {
namespace {

using testing::Call;
using testing::Fault;
using testing::SystemCallFaults;
using testing::TestRoot;

class PosixFaultsTest : public ::testing::Test {
 protected:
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

// A short write: the first write of a file takes 3 bytes, the next finds the disk full.
const Fault kShortWrite{Call::kWrite, 1, ENOSPC, true, "", 0, 3};
// A file system without unnamed files: the named temporary file does the job.
const Fault kNoUnnamedFiles{Call::kOpen, 1, EOPNOTSUPP, true, "", O_TMPFILE};

TEST_F(PosixFaultsTest, AFailedAtomicWriteLeavesNothingUnderAnyName) {
  root_.MakeFolder("d");
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    bool new_fails;      // writing a new name fails
    bool replace_fails;  // replacing an existing file (which takes the named temporary) fails
  } cases[] = {
      {"short write", {kShortWrite}, true, true},
      {"short write to a named temporary", {kShortWrite, kNoUnnamedFiles}, true, true},
      {"no space to create", {{Call::kOpen, 1, ENOSPC, true}}, true, true},
      {"link fails", {{Call::kLink, 1, EIO, true}}, true, false},
      {"rename fails", {{Call::kRename, 1, EIO, true}}, false, true},
      {"close reports a lost write", {{Call::kClose, 1, EIO, true}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_.Write("d/old.ich", "old");
    std::filesystem::remove(root_.Native("d/new.ich"));
    {
      SystemCallFaults inject(c.faults);
      EXPECT_EQ(
          Current()->WriteFileAtomically(root_.Wide("d/new.ich"), "0123456789", 10) != Status::kOk,
          c.new_fails);
      EXPECT_EQ(
          Current()->WriteFileAtomically(root_.Wide("d/old.ich"), "0123456789", 10) != Status::kOk,
          c.replace_fails);
    }
    // What failed left nothing behind: the old file whole, no new or temporary file.
    if (c.replace_fails) {
      EXPECT_EQ(root_.Read("d/old.ich"), "old");
    }
    if (c.new_fails) {
      EXPECT_FALSE(root_.Exists("d/new.ich"));
    }
    EXPECT_EQ(FilesIn("d"), c.new_fails ? 1u : 2u);
  }
  // Without unnamed files the named temporary file does the same job.
  std::filesystem::remove(root_.Native("d/new.ich"));
  SystemCallFaults inject({kNoUnnamedFiles});
  EXPECT_EQ(Current()->WriteFileAtomically(root_.Wide("d/new.ich"), "0123456789", 10), Status::kOk);
  EXPECT_EQ(Current()->WriteNewFile(root_.Wide("d/other.ich"), "x", 1), Status::kOk);
  EXPECT_EQ(Current()->WriteNewFile(root_.Wide("d/other.ich"), "y", 1), Status::kAlreadyExists);
  EXPECT_EQ(root_.Read("d/new.ich"), "0123456789");
  EXPECT_EQ(root_.Read("d/other.ich"), "x");
  EXPECT_EQ(FilesIn("d"), 3u);
}

TEST_F(PosixFaultsTest, AShortWriteLeavesTheOldFileAsItWas) {
  ASSERT_EQ(Current()->WriteFile(root_.Wide("f.dat"), "old", 3), Status::kOk);
  {
    SystemCallFaults inject({kShortWrite});
    EXPECT_EQ(Current()->WriteFile(root_.Wide("f.dat"), "0123456789", 10), Status::kIoError);
    EXPECT_EQ(Current()->WriteFile(root_.Wide("new.dat"), "0123456789", 10), Status::kIoError);
  }
  EXPECT_EQ(root_.Read("f.dat"), "old");  // never cut short in place
  EXPECT_FALSE(root_.Exists("new.dat"));
  EXPECT_EQ(FilesIn(""), 1u);  // no temporary file stays
}

// Reads, deletes and folder creation go through the table too: each failure is reported.
TEST_F(PosixFaultsTest, FailedReadsDeletesAndFoldersAreReported) {
  root_.Write("r.dat", "content");
  std::string bytes;
  {
    SystemCallFaults inject({{Call::kRead, 1, EIO}});
    EXPECT_EQ(Current()->ReadFile(root_.Wide("r.dat"), 100, &bytes), Status::kIoError);
  }
  {
    SystemCallFaults inject({{Call::kOpen, 1, EMFILE}});
    EXPECT_EQ(Current()->ReadFile(root_.Wide("r.dat"), 100, &bytes), Status::kIoError);
  }
  {
    SystemCallFaults inject({{Call::kUnlink, 1, EIO}});
    EXPECT_EQ(Current()->RemoveFile(root_.Wide("r.dat")), Status::kIoError);
  }
  EXPECT_TRUE(root_.Exists("r.dat"));
  {
    SystemCallFaults inject({{Call::kMkdir, 1, ENOSPC}});
    EXPECT_EQ(Current()->CreateFolder(root_.Wide("sub")), Status::kIoError);
  }
  EXPECT_FALSE(root_.Exists("sub"));
  ASSERT_EQ(Current()->ReadFile(root_.Wide("r.dat"), 100, &bytes), Status::kOk);
  EXPECT_EQ(bytes, "content");
}

}  // namespace
}  // namespace qtelrec::platform
