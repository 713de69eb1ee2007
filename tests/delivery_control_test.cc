/*
 * Exercises DeliveryControl against real files in a temporary root. The fixture points the
 * platform at a fake module there, so qctrl.dat beside the module plays the shipped settings and
 * qnetctrl.dat in the data folder the downloaded ones. Constructing a control reads both, so each
 * test writes its files first. After that only LoadDownloaded picks up a changed download, and the
 * tests check how the two sources, the defaults and reloads combine.
 */
#include "delivery/delivery_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "build_settings.h"
#include "env/cache_files.h"
#include "env/locations.h"
#include "platform/platform.h"
#include "support/fake_paths.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using platform::ModuleHandle;
using platform::PlatformWrapper;
using platform::ScopedPlatformOverride;
using platform::Status;
using testing::TestRoot;

class DeliveryControlTest : public ::testing::Test {
 protected:
  DeliveryControlTest()
      : module_(root_.Wide("module/" + testing::ModuleFile("qtelrec"))), scope_(&module_) {}

  void Shipped(const std::string& text) { root_.Write("module/qctrl.dat", text); }
  void Downloaded(const std::string& text) {
    root_.Write("ProgramData/Varnel/plx/qnetctrl.dat", text);
  }

  // Built in this order and destroyed in reverse: module_ takes its path from root_, and scope_
  // holds the address of module_, so scope_ must go first.
  TestRoot root_;
  testing::FakePaths module_;
  ScopedPlatformOverride scope_;
};

TEST_F(DeliveryControlTest, KeysAndDefaults) {
  // A table's priority selects the server key of the same number: events has 1 and gets server1,
  // neg has -1 and gets server-1. Priority 5 has no server5, so five falls back to the default
  // URL. The mixed case of [Common], Product and EVENTS shows that names match in any letter case.
  Shipped(
      "[Common]\r\nProduct=3\r\nserver1=http://one/c/\r\nserver-1=http://minus/c/\r\n"
      "Validity=30\r\nupdateserver=http://up/x\r\n"
      "[events]\r\npriority=1\r\nunique=1\r\n[five]\r\npriority=5\r\n"
      "[neg]\r\npriority=-1\r\n");
  DeliveryControl control;
  EXPECT_EQ(control.GetProduct(), 3);
  EXPECT_EQ(control.GetPriority(u"EVENTS"), 1);
  EXPECT_EQ(control.GetPriority(u"other"), 2);
  EXPECT_EQ(control.GetTableServer(u"events"), u"http://one/c/");
  EXPECT_EQ(control.GetTableServer(u"five"), settings::kDefaultCollectionUrl);
  EXPECT_EQ(control.GetTableServer(u"neg"), u"http://minus/c/");
  EXPECT_EQ(control.GetValidity(), 30);
  EXPECT_EQ(control.IsUnique(u"events"), 1);
  EXPECT_EQ(control.IsUnique(u"five"), 0);
  EXPECT_EQ(control.GetUpdateServer(), u"http://up/x");
  EXPECT_EQ(control.GetUpdateVersion(), 0u);
  EXPECT_EQ(control.GetProbability(u"events"), 10000);
}

TEST_F(DeliveryControlTest, MissingFilesGiveDefaults) {
  DeliveryControl control;
  EXPECT_EQ(control.GetProduct(), 0);
  EXPECT_EQ(control.GetValidity(), 60);
  EXPECT_EQ(control.GetUpdateServer(), settings::kDefaultRefreshUrl);
  EXPECT_EQ(control.GetServer(2), settings::kDefaultCollectionUrl);
  EXPECT_FALSE(control.LoadDownloaded());
}

TEST_F(DeliveryControlTest, ProbabilityFromBothFiles) {
  // A downloaded probability of 10000, which is also the default, does not displace the shipped
  // one, so a stays 500. Other downloaded values win, even above 10000, as b and c show, or with
  // no shipped section, as for d. Table e is in neither file and gets the default.
  Shipped(
      "[common]\r\nproduct=1\r\n[a]\r\nprobability=500\r\n[b]\r\nprobability=500\r\n"
      "[c]\r\nprobability=500\r\n");
  Downloaded(
      "[common]\r\nupdateversion=4294967295\r\n[a]\r\nprobability=10000\r\n"
      "[b]\r\nprobability=300\r\n[c]\r\nprobability=20000\r\n[d]\r\nprobability=0\r\n");
  DeliveryControl control;
  EXPECT_EQ(control.GetProbability(u"a"), 500);
  EXPECT_EQ(control.GetProbability(u"b"), 300);
  EXPECT_EQ(control.GetProbability(u"c"), 20000);
  EXPECT_EQ(control.GetProbability(u"d"), 0);
  EXPECT_EQ(control.GetProbability(u"e"), 10000);
  EXPECT_EQ(control.GetUpdateVersion(), 4294967295u);  // an unsigned 32-bit number
}

TEST_F(DeliveryControlTest, TheUpdateVersionIsAnUnsigned32BitNumber) {
  // Values past the range are clamped, not wrapped: 4294967296 gives 4294967295 and -1 gives 0.
  // Digits before other text still count, so 12abc gives 12.
  struct Case {
    const char* text;
    uint32_t version;
  } cases[] = {{"2147483647", 2147483647u},
               {"2147483648", 2147483648u},
               {"3000000000", 3000000000u},
               {"4294967295", 4294967295u},
               {"4294967296", 4294967295u},
               {"-1", 0u},
               {"12abc", 12u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Downloaded(std::string("[common]\r\nupdateversion=") + c.text + "\r\n");
    // Made anew in each round, because the constructor is what reads the file just written.
    DeliveryControl control;
    EXPECT_EQ(control.GetUpdateVersion(), c.version);
  }
}

TEST_F(DeliveryControlTest, DownloadedFileChangesOnlyOnReload) {
  Downloaded("[common]\r\nupdateversion=7\r\n");
  DeliveryControl control;
  EXPECT_EQ(control.GetUpdateVersion(), 7u);
  ASSERT_EQ(platform::Current()->RemoveFile(ProductDataFolder() + u"qnetctrl.dat"), Status::kOk);
  // The version comes from the store in memory, so removing the file does not change it.
  EXPECT_EQ(control.GetUpdateVersion(), 7u);
  EXPECT_FALSE(control.LoadDownloaded());  // no file: the store stays
  EXPECT_EQ(control.GetUpdateVersion(), 7u);
  Downloaded("[common]\r\nupdateversion=8\r\n");
  EXPECT_TRUE(control.LoadDownloaded());
  EXPECT_EQ(control.GetUpdateVersion(), 8u);
  Downloaded("garbage");
  EXPECT_FALSE(control.LoadDownloaded());  // a bad file empties the store
  EXPECT_EQ(control.GetUpdateVersion(), 0u);
}

TEST_F(DeliveryControlTest, ReadersAreSafeWhileTheDownloadedFileIsReloaded) {
  Downloaded("[common]\r\nupdateversion=9\r\n[t]\r\nprobability=42\r\n");
  DeliveryControl control;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The file's content never changes, so any other value means that a reader saw the store
        // in the middle of a reload; an emptied store, for example, would give 10000 and 0.
        if (control.GetProbability(u"t") != 42 || control.GetUpdateVersion() != 9) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(control.LoadDownloaded());
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(DeliveryControlTest, AccessorCreatesOneObjectAndKeepsIt) {
  // Has to be on disk before the first GetControl, which loads it; the later product=5 is not
  // read.
  Shipped("[common]\r\nproduct=2\r\n");
  DeliveryControl* control = GetControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(GetControl(), control);
  Shipped("[common]\r\nproduct=5\r\n");
  EXPECT_EQ(GetControl()->GetProduct(), 2);  // loaded once
}

}  // namespace
}  // namespace qtelrec
