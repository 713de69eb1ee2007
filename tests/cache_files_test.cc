#include "env/cache_files.h"
#include "env/locations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "capture/record_writer.h"
#include "platform/platform.h"
#include "support/fake_paths.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using platform::PlatformWrapper;
using platform::ScopedPlatformOverride;
using platform::Status;
using testing::TestRoot;
using testing::U8;

std::vector<std::string> Sorted(std::vector<std::u16string> names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(U8(n));
  std::sort(out.begin(), out.end());
  return out;
}

class CacheFilesTest : public ::testing::Test {
 protected:
  TestRoot root_;
};

TEST_F(CacheFilesTest, FoldersPerProductAreCreatedWithTheirParents) {
  std::u16string base = NormalizeFolder(root_.Wide("ProgramData"));
  EXPECT_EQ(ProductDataFolder(), base + u"Varnel\\plx\\");
  EXPECT_EQ(CacheFolder(1), base + u"Varnel\\plx\\qich\\");
  EXPECT_EQ(CacheFolder(3), base + u"Varnel\\plx\\qich3\\");
  EXPECT_TRUE(root_.Exists("ProgramData/Varnel/plx/qich"));
  EXPECT_TRUE(root_.Exists("ProgramData/Varnel/plx/qich3"));
  EXPECT_EQ(NormalizeFolder(u"a//b\\\\c/"), u"a\\b\\c\\");
  EXPECT_EQ(NormalizeFolder(u""), u"\\");

  // Without the application-data folder the module's own folder is the base.
  root_.SetCommonAppData(std::nullopt);
  EXPECT_TRUE(std::filesystem::path(testing::U8(ProductDataFolder())).is_absolute());
  EXPECT_NE(ProductDataFolder().find(u"Varnel\\plx\\"), std::u16string::npos);
}

TEST_F(CacheFilesTest, NamesCarryTableCrcTimeAndTick) {
  int64_t before = platform::Current()->NowSeconds();
  std::u16string name = CacheFileName(12, "123456789", 9);
  int64_t after = platform::Current()->NowSeconds();
  std::smatch m;
  std::string text = U8(name);
  ASSERT_TRUE(
      std::regex_match(text, m, std::regex("12-cbf43926-([0-9a-f]{1,8})-([0-9a-f]{1,3})\\.ich")))
      << text;
  EXPECT_LT(std::stoul(m[2].str(), nullptr, 16), 1000u);
  // The time of the call, in seconds (the clock may pass a second meanwhile).
  int64_t seconds = std::stoll(m[1].str(), nullptr, 16);
  EXPECT_GE(seconds, static_cast<uint32_t>(before));
  EXPECT_LE(seconds, static_cast<uint32_t>(after));
}

// The module's files in the root, a clock held at a chosen second and tick, and folder
// creation that fails while asked to.
struct HeldPlatform : testing::FakePaths {
  explicit HeldPlatform(std::u16string module) : FakePaths(std::move(module)) {}
  int64_t NowSeconds() override { return now; }
  uint32_t TickCount() override { return tick; }
  Status CreateFolder(std::u16string_view path) override {
    return refuse_folders ? Status::kAccessDenied : target()->CreateFolder(path);
  }
  int64_t now = 0x5f5e1000;
  uint32_t tick = 0;
  bool refuse_folders = false;
};

class SavedNamesTest : public ::testing::Test {
 protected:
  SavedNamesTest() : held_(root_.Wide("module/" + testing::ModuleFile("qtelrec"))), use_(&held_) {
    root_.Write("module/qfmt.dat", "pub:1 type:byte\r\nt:12 n:int\r\n");
    root_.Write("module/qctrl.dat", "[common]\r\nproduct=2\r\n");
  }
  // Saves t with n = 7 through a writer; the names in the cache folder afterwards.
  std::vector<std::string> Save(RecordWriterImpl* writer, int expected = 1) {
    writer->Reset();
    writer->SetTable(u"t");
    writer->AddInt(u"n", 7);
    EXPECT_EQ(writer->SaveToCache(0), expected);
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_.Native(kCache), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  static constexpr char kCache[] = "ProgramData/Varnel/plx/qich2";
  TestRoot root_;
  HeldPlatform held_;
  ScopedPlatformOverride use_;
};

// The names that a save gives: table id, the content's CRC-32, the time's low 32 bits and the
// tick count modulo 1,000, the hexadecimal parts in lower case without leading zeros.
TEST_F(SavedNamesTest, ASavedRecordIsNamedByTableCrcTimeAndTick) {
  const std::string record("\x0c\x00\x07\x00\x00\x00", 6);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%x", platform::Crc32(record.data(), record.size()));
  struct Case {
    int64_t now;
    uint32_t tick;
    const char* parts;
  } cases[] = {
      {0x5f5e1000, 0, "5f5e1000-0"},
      {0x5f5e1000, 999, "5f5e1000-3e7"},
      {0x5f5e1000, 1000, "5f5e1000-0"},
      {0x5f5e1000, 1999, "5f5e1000-3e7"},
      {0x5f5e1000, 123456, "5f5e1000-1c8"},
      {0x5f5e1000, 4294967295u, "5f5e1000-127"},
      {0x1, 5, "1-5"},
      {0x15f5e1000, 5, "5f5e1000-5"},
  };
  RecordWriterImpl writer;
  ASSERT_EQ(writer.Init(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    held_.now = c.now;
    held_.tick = c.tick;
    std::filesystem::remove_all(root_.Native(kCache));
    EXPECT_EQ(Save(&writer),
              (std::vector<std::string>{std::string("12-") + crc + "-" + c.parts + ".ich"}));
  }
}

// A cache folder that cannot be made when the writer starts keeps its path: a save makes it
// once it can be made, and makes it again when it has gone.
TEST_F(SavedNamesTest, ACacheFolderThatCannotBeMadeAtInitIsMadeAtTheSave) {
  held_.refuse_folders = true;
  EXPECT_EQ(CacheFolder(2), NormalizeFolder(root_.Wide("ProgramData")) + u"Varnel\\plx\\qich2\\");
  EXPECT_FALSE(root_.Exists("ProgramData/Varnel"));
  RecordWriterImpl writer;
  ASSERT_EQ(writer.Init(), 1);
  EXPECT_TRUE(Save(&writer, 0).empty());
  held_.refuse_folders = false;
  EXPECT_EQ(Save(&writer).size(), 1u);
  std::filesystem::remove_all(root_.Native("ProgramData/Varnel"));
  EXPECT_EQ(Save(&writer).size(), 1u);
}

TEST_F(CacheFilesTest, WriteLoadAndSizeLimits) {
  std::u16string folder = CacheFolder(1);
  std::string big(2049, 'x'), max(2048, 'y');
  ASSERT_TRUE(WriteCacheFile(folder + u"1-a-b-c.ich", big.data(), big.size()));
  ASSERT_TRUE(WriteCacheFile(folder + u"1-a-b-d.ich", max.data(), max.size()));
  ASSERT_TRUE(WriteCacheFile(folder + u"1-a-b-e.ich", "", 0));
  std::string bytes;
  EXPECT_FALSE(LoadCacheFile(folder + u"1-a-b-c.ich", &bytes));
  EXPECT_TRUE(LoadCacheFile(folder + u"1-a-b-d.ich", &bytes));
  EXPECT_EQ(bytes, max);
  EXPECT_FALSE(LoadCacheFile(folder + u"1-a-b-e.ich", &bytes));
  EXPECT_FALSE(LoadCacheFile(folder + u"missing.ich", &bytes));
  // Nothing but the three files is left: no temporary file stays behind.
  EXPECT_EQ(Sorted(ListCacheFiles(folder, u"*")),
            (std::vector<std::string>{"1-a-b-c.ich", "1-a-b-d.ich", "1-a-b-e.ich"}));
  // Writing the same name again replaces the file.
  ASSERT_TRUE(WriteCacheFile(folder + u"1-a-b-d.ich", "z", 1));
  EXPECT_TRUE(LoadCacheFile(folder + u"1-a-b-d.ich", &bytes));
  EXPECT_EQ(bytes, "z");
}

// Fails every atomic write, as a full disk would.
struct FullDisk : PlatformWrapper {
  FullDisk() : PlatformWrapper(platform::Platform::Default()) {}
  Status WriteFileAtomically(std::u16string_view, const void*, size_t) override {
    return Status::kIoError;
  }
};

TEST_F(CacheFilesTest, AFailedWriteIsReported) {
  std::u16string folder = CacheFolder(1);
  FullDisk full;
  ScopedPlatformOverride scope(&full);
  EXPECT_FALSE(WriteCacheFile(folder + u"5-1-2-3.ich", "0123456789", 10));
}

TEST_F(CacheFilesTest, TableFilesAndSubfolders) {
  std::u16string folder = CacheFolder(1);
  for (const char* name : {"5-1-2-3.ich", "5-9-9-9.ich", "15-1-2-3.ich", "50-1-2-3.ich",
                           "5-1-2-3.ichx", "notes.txt"}) {
    root_.Write("ProgramData/Varnel/plx/qich/" + std::string(name), "x");
  }
  root_.Write("ProgramData/Varnel/plx/qich/5-sub.ich/5-1-1-1.ich", "x");
  EXPECT_EQ(
      Sorted(ListCacheFiles(folder, u"*.ich")),
      (std::vector<std::string>{"15-1-2-3.ich", "5-1-2-3.ich", "5-9-9-9.ich", "50-1-2-3.ich"}));
  EXPECT_EQ(Sorted(ListCacheFiles(folder, TablePattern(5))),
            (std::vector<std::string>{"5-1-2-3.ich", "5-9-9-9.ich"}));
  EXPECT_TRUE(DeleteTableFiles(folder, 5));
  EXPECT_EQ(
      Sorted(ListCacheFiles(folder, u"*")),
      (std::vector<std::string>{"15-1-2-3.ich", "5-1-2-3.ichx", "50-1-2-3.ich", "notes.txt"}));
  EXPECT_TRUE(root_.Exists("ProgramData/Varnel/plx/qich/5-sub.ich/5-1-1-1.ich"));

  // A read-only file is deleted after its attributes are cleared.
  root_.MakeReadOnly("ProgramData/Varnel/plx/qich/notes.txt");
  EXPECT_TRUE(DeleteAllCacheFiles(folder));
  EXPECT_TRUE(ListCacheFiles(folder, u"*").empty());
  EXPECT_TRUE(root_.Exists("ProgramData/Varnel/plx/qich/5-sub.ich/5-1-1-1.ich"));
  EXPECT_FALSE(DeleteCacheFile(folder + u"gone.ich"));
}

TEST_F(CacheFilesTest, EnsureFolderMakesTheWholeChain) {
  EXPECT_TRUE(EnsureFolder(root_.Wide("a\\b/c\\")));
  EXPECT_TRUE(root_.Exists("a/b/c"));
  EXPECT_TRUE(EnsureFolder(root_.Wide("a/b/c")));
  root_.Write("file", "x");
  EXPECT_FALSE(EnsureFolder(root_.Wide("file/sub")));
  EXPECT_FALSE(EnsureFolder(u""));
}

}  // namespace
}  // namespace qtelrec
