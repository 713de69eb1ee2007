// A cache file that another process deletes while an upload is under way: the upload goes on
// and nothing else is lost.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "collector/ingest/protocol.h"
#include "delivery/report_sender.h"
#include "env/cache_files.h"
#include "env/locations.h"
#include "platform/platform.h"
#include "publicinfo/public_info.h"
#include "support/fake_helper.h"
#include "support/fake_paths.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using platform::Current;
using platform::ScopedPlatformOverride;
using platform::Status;
using testing::TestRoot;

// Deletes the cache file named `victim` just before the upload reads it, as another process
// would.
struct DeletedUnderfoot : testing::FakePaths {
  DeletedUnderfoot(std::u16string module, std::u16string victim)
      : FakePaths(std::move(module)), victim_(std::move(victim)) {}
  // The name check comes first and the forwarded read second, so for the victim the wrapped
  // platform is asked for a file that has just gone, and the caller gets whatever status that
  // gives.
  Status ReadFileAndCreationTime(std::u16string_view path, uint64_t max_size, std::string* bytes,
                                 int64_t* created) override {
    // Callers pass a full path while victim_ is a bare name, hence the match on the end of the
    // path. The length test must stay first: for a shorter path the subtraction would wrap and
    // substr would throw.
    if (path.size() >= victim_.size() && path.substr(path.size() - victim_.size()) == victim_) {
      target()->RemoveFile(path);
      ++deleted;
    }
    return target()->ReadFileAndCreationTime(path, max_size, bytes, created);
  }
  std::u16string victim_;
  int deleted = 0;
};

TEST(ConcurrentDeleteTest, AFileDeletedDuringTheUploadIsSkippedAndTheOthersGo) {
  TestRoot root;
  root.MakeFolder("module");
  root.MakeFolder("work");
  root.Write("module/qfmt.dat", "pub:1 type:byte\r\nev:5 n:int\r\n");
  root.Write("module/qctrl.dat", "[common]\r\nproduct=2\r\n");
  testing::PlaceHelperInWorkFolder(root, QTELREC_FAKE_HELPER_FILE);
  testing::FakeHelper fake(root);
  fake.Reply(collector::BuildReply("[common]\r\nresult=1\r\n"));

  std::vector<std::u16string> names;
  DeletedUnderfoot paths(root.Wide("module/" + testing::ModuleFile("qtelrec")), u"");
  ScopedPlatformOverride scope(&paths);
  std::u16string folder = CacheFolder(2);
  for (int n = 1; n <= 3; ++n) {
    // The explicit length 2 keeps the zero byte. For n = 2 the record is 05 00 02 00 00 00: table
    // 5, then n as four bytes, low byte first.
    std::string record = std::string("\x05\x00", 2) + static_cast<char>(n) + std::string(3, '\0');
    std::u16string name = CacheFileName(5, record.data(), record.size());
    // The last four characters give way to n and the extension, so the three names end in
    // different digits and no write replaces an earlier file.
    name = name.substr(0, name.size() - 4) + platform::Utf8ToUtf16(std::to_string(n)) + u".ich";
    ASSERT_TRUE(WriteCacheFile(folder + name, record.data(), record.size()));
    names.push_back(name);
  }
  // The names exist only now, and the victim has to be set before SendCached reads the folder.
  paths.victim_ = names[1];

  PublicInfoImpl info;
  ASSERT_EQ(info.Init(), 1);
  ASSERT_EQ(info.SavePublicInfo("\x01\x00\x07", 3), 1);
  ReportSenderImpl sender;
  ASSERT_EQ(sender.Init(), 1);
  EXPECT_EQ(sender.SendCached(nullptr), 1);
  // Shows that the upload did try to read the victim, so the deletion really fell between listing
  // and reading.
  EXPECT_EQ(paths.deleted, 1);
  std::string body = fake.Body(1);
  EXPECT_EQ(static_cast<uint8_t>(body[4]), 3);  // the public information and the two others
  EXPECT_TRUE(ListCacheFiles(folder, u"*").empty());
}

}  // namespace
}  // namespace qtelrec
