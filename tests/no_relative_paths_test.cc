// An unknown folder never turns into the working directory: with the module's own path too
// long to use and the common data folder unavailable, files planted in the working directory
// are neither read nor written, and a profile file named without a folder lies in the Windows
// folder, as the Windows profile functions take it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "capture/record_writer.h"
#include "delivery/delivery_control.h"
#include "env/locations.h"
#include "format/format_catalogue.h"
#include "platform/platform.h"
#include "support/fake_paths.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

namespace fs = std::filesystem;
using platform::Current;
using platform::Status;
using testing::TestRoot;

// Runs in a working directory of planted settings files and restores the old one.
class PlantedWorkingDirectory {
 public:
  explicit PlantedWorkingDirectory(const TestRoot& root) : old_(fs::current_path()) {
    root.Write("cwd/qfmt.dat", "pub:1 type:byte\r\nevil:9 n:int\r\n");
    root.Write("cwd/qctrl.dat", "[common]\r\nproduct=7\r\n");
    root.Write("cwd/qtelrec.dat", "[s]\r\nk=from the working directory\r\n");
    fs::current_path(root.Native("cwd"));
  }
  ~PlantedWorkingDirectory() { fs::current_path(old_); }
  size_t Files() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("."), fs::directory_iterator()));
  }

 private:
  fs::path old_;
};

TEST(NoRelativePathsTest, AModulePathTooLongToUseReadsAndWritesNothingInTheWorkingDirectory) {
  TestRoot root;
  root.SetCommonAppData(std::nullopt);
  root.HideWindowsFolder();
  PlantedWorkingDirectory cwd(root);
  // 300 characters: the module folder counts as unknown.
  testing::FakePaths paths(
      testing::U16(root.path() + "/" + std::string(300, 'm') + "/qtelrec.dll"));
  platform::ScopedPlatformOverride use(&paths);
  ASSERT_TRUE(ModuleFolder().empty());

  EXPECT_EQ(GetCatalogue()->FindTableByName(u"evil"), nullptr);  // qfmt.dat not read
  ASSERT_NE(GetControl(), nullptr);
  EXPECT_NE(GetControl()->GetProduct(), 7);  // qctrl.dat not read
  EXPECT_EQ(SaveTextRecordImpl(u"evil", u"n=1"), 0);
  EXPECT_EQ(cwd.Files(), 3u);  // nothing written beside the planted files
}

TEST(NoRelativePathsTest, RelativePathsNameNoFile) {
  TestRoot root;
  PlantedWorkingDirectory cwd(root);
  std::string bytes;
  std::vector<platform::DirEntry> entries;
  std::u16string temp;
  std::unique_ptr<platform::WritableFile> file;
  uint32_t attributes = 0;
  EXPECT_EQ(Current()->ReadFile(u"qfmt.dat", 1 << 20, &bytes), Status::kNotFound);
  EXPECT_EQ(Current()->ReadFile(u"cwd\\..\\cwd\\qfmt.dat", 1 << 20, &bytes), Status::kNotFound);
  EXPECT_EQ(Current()->GetAttributes(u"qfmt.dat", &attributes), Status::kNotFound);
  EXPECT_EQ(Current()->ListDirectory(u"*.dat", &entries), Status::kNotFound);
  EXPECT_EQ(Current()->WriteFile(u"new.dat", "x", 1), Status::kNotFound);
  EXPECT_EQ(Current()->CreateWritableFile(u"new.dat", &file), Status::kNotFound);
  EXPECT_EQ(Current()->CreateTempFile(u"", u"tmp", &temp), Status::kNotFound);
  EXPECT_EQ(Current()->RemoveFile(u"qfmt.dat"), Status::kNotFound);
  EXPECT_EQ(Current()->CreateFolder(u"sub"), Status::kNotFound);
  EXPECT_EQ(cwd.Files(), 3u);
}

TEST(NoRelativePathsTest, AProfileFileWithoutAFolderLiesInTheWindowsFolder) {
  TestRoot root;
  PlantedWorkingDirectory cwd(root);
  root.Write("Windows/qtelrec.dat", "[s]\r\nk=from the Windows folder\r\n");
  std::u16string value;
  Current()->ReadProfileString(u"qtelrec.dat", u"s", u"k", u"", 64, &value);
  EXPECT_EQ(value, u"from the Windows folder");
  EXPECT_TRUE(Current()->WriteProfileString(u"qtelrec.dat", u"s", u"k2", u"v"));
  EXPECT_NE(root.Read("Windows/qtelrec.dat").find("k2=v"), std::string::npos);
  EXPECT_EQ(root.Read("cwd/qtelrec.dat"), "[s]\r\nk=from the working directory\r\n");

  ASSERT_TRUE(root.HideWindowsFolder());
  Current()->ReadProfileString(u"qtelrec.dat", u"s", u"k", u"default", 64, &value);
  EXPECT_EQ(value, u"default");  // no Windows folder: the file is missing
  EXPECT_FALSE(Current()->WriteProfileString(u"qtelrec.dat", u"s", u"k", u"v"));
}

}  // namespace
}  // namespace qtelrec
