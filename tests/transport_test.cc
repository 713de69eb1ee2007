#include "delivery/transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "env/diagnostic_log.h"
#include "platform/platform.h"
#include "support/fake_helper.h"
#include "support/fake_paths.h"
#include "support/process.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using platform::Current;
using platform::ScopedPlatformOverride;
using testing::FakePaths;
using testing::TestRoot;

class TransportTest : public ::testing::Test {
 protected:
  TransportTest()
      : paths_(root_.Wide("module/" + testing::ModuleFile("qtelrec")), root_.Wide("host/host.exe")),
        scope_(&paths_) {
    root_.MakeFolder("host");
    root_.MakeFolder("work");
    root_.WriteRegistry("HKEY_LOCAL_MACHINE",
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Antivirus]\r\n\"workpath\"=\"" +
                            root_.Native("work") + "\"\r\n");
  }
  void Place(const std::string& folder) {
    std::filesystem::copy_file(QTELREC_FAKE_HELPER_FILE,
                               root_.Native(folder + "/" + testing::ModuleFile("qtoolupd")));
  }
  std::u16string LoadedFrom(TransportHolder* holder) {
    std::u16string path;
    if (holder->module != nullptr) Current()->ModuleFileName(holder->module, &path);
    return testing::Slashed(path);  // compared with the test root's "/" paths
  }

  TestRoot root_;

  testing::FakeHelper fake_{root_};
  FakePaths paths_;
  ScopedPlatformOverride scope_;
};

TEST_F(TransportTest, TheHelperBesideTheHostWinsOverTheWorkFolder) {
  Place("host");
  Place("work");
  std::string reply;
  EXPECT_EQ(PostForReply(u"http://x/c/", "body", 4, &reply), 1);
  EXPECT_EQ(LoadedFrom(UploadTransport()), root_.Wide("host/" + testing::ModuleFile("qtoolupd")));
}

TEST_F(TransportTest, TheWorkFolderServesWhenTheHostHasNone) {
  Place("work");
  EXPECT_EQ(DownloadToFile(u"http://x/f", root_.Wide("out.bin"), 1u << 20), 1);
  EXPECT_EQ(LoadedFrom(DownloadTransport()), root_.Wide("work/" + testing::ModuleFile("qtoolupd")));
  EXPECT_NE(fake_.Info(1).find("method=(default)\ntimeout=60000\n"), std::string::npos);
}

// A platform that answers whether the module's own unload may unload other modules as told.
class UnloadAnswer : public platform::PlatformWrapper {
 public:
  UnloadAnswer(platform::Platform* target, bool answer)
      : PlatformWrapper(target), answer_(answer) {}
  bool UnloadsModulesAtOwnUnload() override { return answer_; }

 private:
  bool answer_;
};

// While a use lasts the helper stays loaded with one request object of it unused (so that it
// keeps its connections). When the last use ends it stays too where the module's own unload may
// unload it, and goes (that object first) where it may not. Requests outside any use leave it
// loaded.
TEST_F(TransportTest, TheHelperGoesWithItsLastUseOnlyWhereTheModulesUnloadCannotFreeIt) {
  Place("work");
  TransportHolder* holder = UploadTransport();
  std::string reply;
  int requests = 0;
  for (bool at_own_unload : {false, true}) {
    SCOPED_TRACE(at_own_unload ? "the module's unload may unload it" : "it may not");
    UnloadAnswer answer(&paths_, at_own_unload);
    ScopedPlatformOverride scope(&answer);
    {
      HelperUse first(true);
      {
        HelperUse second(true);
        EXPECT_EQ(PostForReply(u"http://x/c/", "one", 3, &reply), 1);
      }
      EXPECT_NE(holder->module, nullptr);  // the first use still holds it
      EXPECT_NE(holder->keeper, nullptr);
      EXPECT_EQ(PostForReply(u"http://x/c/", "two", 3, &reply), 1);
    }
    EXPECT_EQ(holder->module != nullptr, at_own_unload);
    EXPECT_EQ(holder->keeper != nullptr, at_own_unload);
    EXPECT_EQ(holder->loaded.load(), at_own_unload ? 1 : 0);
    // This test's helper (another test's helper of the same name may stay loaded meanwhile).
    EXPECT_EQ(testing::IsLoadedFrom(root_.Native("work/" + testing::ModuleFile("qtoolupd"))),
              at_own_unload);
    EXPECT_EQ(PostForReply(u"http://x/c/", "three", 5, &reply), 1);  // loaded afresh, or still
    EXPECT_NE(holder->module, nullptr);
    requests += 3;
    EXPECT_EQ(fake_.Requests(), requests);  // the unused object never performs
  }
}

TEST_F(TransportTest, ANullBodyLoadsNothingAndNoHelperMeansFailure) {
  Place("work");
  std::string reply = "kept";
  EXPECT_EQ(PostForReply(u"http://x/c/", nullptr, 4, &reply), 0);
  EXPECT_EQ(UploadTransport()->loaded.load(), 0);
  EXPECT_EQ(UploadTransport()->module, nullptr);
  EXPECT_EQ(PostForReply(nullptr, "b", 1, &reply), 0);
  EXPECT_EQ(reply, "kept");

  // Neither beside the host nor in the work folder: the bare name goes to the system's search,
  // which has none here.
  std::filesystem::remove(root_.Native("work/" + testing::ModuleFile("qtoolupd")));
  EXPECT_EQ(LegacyPost("http://x/u/", "b", 1, 30, &reply), 0);
  EXPECT_EQ(reply, "kept");
}

TEST_F(TransportTest, ADownloadEmptiesTheTargetEvenWithoutAHelper) {
  root_.Write("out.bin", "old content");
  EXPECT_EQ(DownloadToFile(u"http://x/f", root_.Wide("out.bin"), 1u << 20), 0);
  EXPECT_TRUE(root_.Exists("out.bin"));
  EXPECT_EQ(root_.Read("out.bin"), "");
  EXPECT_EQ(DownloadToFile(nullptr, root_.Wide("out2.bin"), 1u << 20), 0);
  EXPECT_EQ(root_.Read("out2.bin"), "");
}

// Each transfer's line at level "info" says how many bytes it brought.
TEST_F(TransportTest, EachTransferLogsTheBytesItReceived) {
  Place("work");
  std::vector<std::string> lines;
  SetLogHandler(
      [](void* context, const QtLogEvent* event) {
        static_cast<std::vector<std::string>*>(context)->push_back(event->line);
      },
      &lines, LogLevel::kInfo);
  fake_.Reply("0123456789abcdefghij");
  fake_.Chunk("7");
  EXPECT_EQ(DownloadToFile(u"http://x/f", root_.Wide("out.bin"), 1u << 20), 1);
  std::string reply;
  EXPECT_EQ(PostForReply(u"http://x/p", "body", 4, &reply), 1);
  SetLogHandler(nullptr, nullptr, LogLevel::kOff);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("download url=http://x/f: 20 bytes received"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("post url=http://x/p: 20 bytes received"), std::string::npos) << lines[1];
}

TEST_F(TransportTest, LegacyPostsCarryTheCallersTimeoutAndReplyPiecesArriveInOrder) {
  Place("work");
  TransportHolder holder;  // made with the module-wide state; made here for the static test
  SetLegacyTransport(&holder);
  fake_.Reply("0123456789abcdefghij");
  fake_.Chunk("7");
  std::string reply;
  EXPECT_EQ(LegacyPost("http://x/u/", "body", 4, 30, &reply), 1);
  EXPECT_EQ(reply, "0123456789abcdefghij");
  EXPECT_NE(fake_.Info(1).find("timeout=30\nurl=http://x/u/\n"), std::string::npos);
  EXPECT_EQ(fake_.Body(1), "body");
  SetLegacyTransport(nullptr);
}

TEST_F(TransportTest, SinksCountWhatTheyReceive) {
  FileSink file(root_.Wide("sink.bin"), 1u << 20);
  ASSERT_TRUE(file.is_open());
  std::string blocks(60, 'z');
  file.OnData(blocks.data(), 10);
  file.OnData(blocks.data(), 20);
  file.OnData(blocks.data(), 30);
  EXPECT_EQ(file.GetReceived(), 60);
  std::string bytes;
  MemorySink memory(&bytes);
  memory.OnData("ab", 2);
  memory.OnData("cd", 2);
  EXPECT_EQ(memory.GetReceived(), 0);
  EXPECT_EQ(bytes, "abcd");
  // A sink whose file did not open still counts.
  FileSink nowhere(root_.Wide("missing/folder/x"), 1u << 20);
  EXPECT_FALSE(nowhere.is_open());
  nowhere.OnData(blocks.data(), 5);
  EXPECT_EQ(nowhere.GetReceived(), 5);
}

}  // namespace
}  // namespace qtelrec
