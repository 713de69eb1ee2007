/*
 * Runs PrepareLogPath against a temporary root and checks both the path it returns and the folders
 * it leaves. Platform wrappers stand between it and the real backend: one dictates the host
 * program's path, the other counts folder writes, and both forward the rest. A wrapper acts only
 * while its ScopedPlatformOverride lives, so it is declared first and outlives the override. The
 * base folder moves through the root's settings, which lets one test step from the common data
 * folder to the Windows folder to the bare name.
 */
#include "env/log_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using platform::ModuleHandle;
using platform::PlatformWrapper;
using platform::ScopedPlatformOverride;
using platform::Status;
using testing::TestRoot;

// Answers only for the null handle, which stands for the host program; other modules keep their
// real paths. The path is filled in even when the status is a failure, so a caller that ignored
// the status would be caught using it.
struct HostPath : PlatformWrapper {
  HostPath(std::u16string path, Status status)
      : PlatformWrapper(platform::Platform::Default()), path_(std::move(path)), status_(status) {}
  Status ModuleFileName(ModuleHandle module, std::u16string* out) override {
    if (module != nullptr) return target()->ModuleFileName(module, out);
    *out = path_;
    return status_;
  }
  std::u16string path_;
  Status status_;
};

TEST(LogPathTest, NamesTheFileAfterTheHostProgramAndMakesTheFolder) {
  TestRoot root;
  struct Case {
    const char16_t* host;
    Status status;
    const char* file;
  } cases[] = {
      {u"C:\\Program Files\\Suite\\abc.exe", Status::kOk, "abc.exe.log"},
      {u"/usr/bin/abc", Status::kOk, "abc.log"},
      {u"abc.exe", Status::kOk, "Unknow.log"},
      {u"\\abc.exe", Status::kOk, "Unknow.log"},
      {u"", Status::kOk, "Unknow.log"},
      {u"C:\\x\\abc.exe", Status::kNotFound, "Unknow.log"},
  };
  // A folder part must precede the name: "abc.exe" has no separator and "\abc.exe" has one at
  // index 0, so both give Unknow.log, while "/usr/bin/abc" gives abc.log. The kNotFound row has a
  // usable path, yet its status alone forces Unknow.log.
  for (const auto& c : cases) {
    HostPath host(c.host, c.status);
    ScopedPlatformOverride scope(&host);
    std::string expected = root.Native("ProgramData") + "\\Varnel\\PLX\\log\\" + c.file;
    EXPECT_EQ(PrepareLogPath(), expected) << c.file;
  }
  EXPECT_TRUE(root.Exists("ProgramData/Varnel/PLX/log"));
  EXPECT_FALSE(root.Exists("ProgramData/Varnel/PLX/log/abc.exe.log"));
}

TEST(LogPathTest, FallsBackToTheWindowsFolderThenToTheBareName) {
  TestRoot root;
  root.MakeFolder("Windows");
  if (!root.HideWindowsFolder()) GTEST_SKIP() << "the log would go to the system's Windows folder";
  testing::UnsetEnv("QTELREC_WINDOWS_DIR");  // back to <root>/Windows
  root.SetCommonAppData(std::nullopt);
  HostPath host(u"/bin/tool", Status::kOk);
  ScopedPlatformOverride scope(&host);
  EXPECT_EQ(PrepareLogPath(),
            root.Native("Windows") + "\\All Users\\Application Data\\Varnel\\PLX\\log\\tool.log");
  EXPECT_TRUE(root.Exists("Windows/All Users/Application Data/Varnel/PLX/log"));
  // With the common data folder already unset, this removes the last base, so only the file name
  // is left.
  root.HideWindowsFolder();
  EXPECT_EQ(PrepareLogPath(), "tool.log");
  // A folder that would not fit in 260 characters leaves only the file name.
  root.SetCommonAppData(root.Native(std::string(250, 'x')));
  EXPECT_EQ(PrepareLogPath(), "tool.log");
}

// The log folder's base is the base of every machine-wide place: a common data folder too long
// for a path gives the Windows folder's, as CommonDataBase does.
TEST(LogPathTest, ACommonDataFolderTooLongForAPathFallsBackAsCommonDataBaseDoes) {
  TestRoot root;
  root.MakeFolder("Windows");
  if (!root.HideWindowsFolder()) GTEST_SKIP() << "the log would go to the system's Windows folder";
  testing::UnsetEnv("QTELREC_WINDOWS_DIR");
  // Unlike the 250-character case above, the Windows folder is available here, so the result is a
  // full path and not the bare name.
  std::string long_folder = root.Native(std::string(270, 'x'));
  root.SetCommonAppData(long_folder);
  HostPath host(u"/bin/tool", Status::kOk);
  ScopedPlatformOverride scope(&host);
  EXPECT_EQ(PrepareLogPath(),
            root.Native("Windows") + "\\All Users\\Application Data\\Varnel\\PLX\\log\\tool.log");
}

// Counts folder creations, to show that an existing log folder is left alone.
struct CountCreates : PlatformWrapper {
  CountCreates() : PlatformWrapper(platform::Platform::Default()) {}
  Status CreateFolder(std::u16string_view path) override {
    ++creates;
    return target()->CreateFolder(path);
  }
  Status SetAttributes(std::u16string_view path, uint32_t attributes) override {
    ++attribute_writes;
    return target()->SetAttributes(path, attributes);
  }
  int creates = 0;
  int attribute_writes = 0;
};

TEST(LogPathTest, AnExistingFolderIsNotTouched) {
  TestRoot root;
  root.MakeFolder("ProgramData/Varnel/PLX/log");
  CountCreates counter;
  ScopedPlatformOverride scope(&counter);
  PrepareLogPath();
  EXPECT_EQ(counter.creates, 0);
  EXPECT_EQ(counter.attribute_writes, 0);
  root.MakeFolder("other");
  root.SetCommonAppData(root.Native("other"));
  // The counter sees calls, not new folders: other, Varnel, PLX and log make four, although other
  // already exists.
  PrepareLogPath();
  // Every prefix that ends before a "\" is created and has its attributes written back.
  EXPECT_EQ(counter.creates, 4);
  EXPECT_EQ(counter.attribute_writes, 4);
}

}  // namespace
}  // namespace qtelrec
