// Failures of the POSIX backend's system calls, injected through its table of calls.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A read and an append refuse a link at the file's name; a new file, made without a name or
// under a named temporary one, refuses a link at its name or at its folder. What the links
// lead to stays as it was.
TEST_F(PosixFaultsTest, LinksAreRefusedAtTheNameAndAtTheFolderOfANewFile) {
  namespace fs = std::filesystem;
  root_.MakeFolder("elsewhere");
  root_.MakeFolder("d");
  fs::create_symlink(root_.Native("elsewhere/target.txt"), root_.Native("d/name-link"));
  fs::create_symlink(root_.Native("elsewhere"), root_.Native("folder-link"));
  enum class Op { kRead, kAppend, kNewFile };
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    Op op;
    const char* path;
    Status expected;
  } cases[] = {
      {"read, link at the name", {}, Op::kRead, "d/name-link", Status::kAccessDenied},
      {"append, link at the name", {}, Op::kAppend, "d/name-link", Status::kAccessDenied},
      {"new unnamed file, link at the name",
       {},
       Op::kNewFile,
       "d/name-link",
       Status::kAlreadyExists},
      {"new unnamed file, link at the folder",
       {},
       Op::kNewFile,
       "folder-link/new.txt",
       Status::kAccessDenied},
      {"new named temporary file, link at the name",
       {kNoUnnamedFiles},
       Op::kNewFile,
       "d/name-link",
       Status::kAlreadyExists},
      {"new named temporary file, link at the folder",
       {kNoUnnamedFiles},
       Op::kNewFile,
       "folder-link/new.txt",
       Status::kAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_.Native("elsewhere/new.txt"));
    root_.Write("elsewhere/target.txt", "keep me");
    SystemCallFaults faults(c.faults);
    Platform* p = Platform::Default();
    std::u16string path = root_.Wide(c.path);
    std::string bytes;
    uint64_t size = 0;
    Status status = c.op == Op::kRead     ? p->ReadFile(path, 100, &bytes)
                    : c.op == Op::kAppend ? p->AppendFile(path, "x", 1, &size)
                                          : p->WriteNewFile(path, "x", 1);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(root_.Read("elsewhere/target.txt"), "keep me");
    EXPECT_EQ(FilesIn("elsewhere"), 1u);  // nothing made through the folder's link
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_.Native("d/name-link"))));
  }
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

// Makes the kernel answer a link by descriptor (linkat with AT_EMPTY_PATH) with ENOENT, as
// kernels before 6.10 answer a caller without CAP_DAC_READ_SEARCH. False where filters cannot
// be set.
bool RefuseLinkByDescriptor() {
#if defined(__x86_64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// Where the kernel refuses to link an unnamed file by its descriptor, the file is linked
// through its /proc link: new files are still written whole, and a taken name still refused.
TEST_F(PosixFaultsTest, AKernelThatRefusesLinkingByDescriptorStillGetsWholeNewFiles) {
  root_.MakeFolder("d");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!RefuseLinkByDescriptor()) _exit(2);
    int fd = open(root_.Native("d").c_str(), O_WRONLY | O_TMPFILE, 0666);
    bool refused = fd >= 0 && linkat(fd, "", AT_FDCWD, root_.Native("d/probe").c_str(),
                                     AT_EMPTY_PATH) != 0 && errno == ENOENT;
    close(fd);
    bool ok = refused &&
              Current()->WriteNewFile(root_.Wide("d/a.ich"), "first", 5) == Status::kOk &&
              Current()->WriteFileAtomically(root_.Wide("d/b.ich"), "second", 6) == Status::kOk &&
              Current()->WriteNewFile(root_.Wide("d/a.ich"), "again", 5) == Status::kAlreadyExists;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no system-call filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(root_.Read("d/a.ich"), "first");
  EXPECT_EQ(root_.Read("d/b.ich"), "second");
  EXPECT_EQ(FilesIn("d"), 2u);  // no temporary file stays
}

}  // namespace
}  // namespace qtelrec::platform
