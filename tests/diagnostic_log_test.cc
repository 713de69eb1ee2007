// The module's diagnostic log: off by default (no file), and with QTELREC_LOG=error one line
// per failure that names the operation, the URL and the reason, in the log file beside the
// others of the machine's data folder, rotated past its size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "collector/ingest/protocol.h"
#include "qtelrec/qtelrec.h"
#include "support/fake_helper.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

namespace fs = std::filesystem;
using testing::ModuleCopy;
using testing::TestRoot;

constexpr char kFormats[] = "pub:1 type:byte\r\nt:5 n:int\r\n";

class DiagnosticLogTest : public ::testing::Test {
 protected:
  DiagnosticLogTest() : module_(root_, "module") {
    module_.WriteBeside("qfmt.dat", kFormats);
    module_.WriteBeside("qctrl.dat", "[common]\r\nproduct=2\r\nserver2=http://two.test/c/\r\n");
    root_.MakeFolder("work");
  }
  ~DiagnosticLogTest() override {
    testing::UnsetEnv("QTELREC_LOG");
    testing::UnsetEnv("QTELREC_LOG_STDERR");
  }
  void Start(const char* level, bool helper = true) {
    if (level != nullptr) testing::SetEnv("QTELREC_LOG", level);
    testing::UnsetEnv("QTELREC_LOG_STDERR");
    if (helper) testing::PlaceHelperInWorkFolder(root_, QTELREC_FAKE_HELPER_FILE);
    module_.Load();
    auto info = module_.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
    ASSERT_EQ(info->Init(), 1);
    ASSERT_EQ(info->SavePublicInfo("\x01\x00\x07", 3), 1);
  }
  // Sends one record at once; the writer's answer.
  int SendOne() {
    auto w = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
    EXPECT_EQ(w->Init(), 1);
    w->SetTable(u"t");
    w->AddInt(u"n", 1);
    return w->SendNow();
  }
  // The log files of the machine's data folder (name, text).
  std::vector<std::pair<std::string, std::string>> Logs() {
    std::vector<std::pair<std::string, std::string>> logs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.Native("ProgramData/Varnel/PLX/log"), ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      logs.emplace_back(e.path().filename().string(),
                        std::string((std::istreambuf_iterator<char>(in)), {}));
    }
    return logs;
  }
  std::string Log() {
    auto logs = Logs();
    return logs.size() == 1 ? logs[0].second : std::string();
  }

  TestRoot root_;
  testing::FakeHelper fake_{root_};
  ModuleCopy module_;
};

TEST_F(DiagnosticLogTest, OffByDefaultNoFileIsMade) {
  Start(nullptr);
  fake_.Result("0");
  EXPECT_EQ(SendOne(), 0);
  EXPECT_TRUE(Logs().empty());
}

// Each kind of failure gets one line with the operation, the URL and its reason.
TEST_F(DiagnosticLogTest, EachFailureKindIsOneLineWithItsReason) {
  struct Case {
    const char* what;
    std::string reply;
    const char* perform;
    const char* reason;
  } cases[] = {
      {"transfer failed", collector::BuildReply("[common]\r\nresult=1\r\n"), "0",
       "post url=http://two.test/c/: the transfer failed"},
      {"wrong CRC",
       [] {
         std::string r = collector::BuildReply("[common]\r\nresult=1\r\n");
         r[3] = static_cast<char>(r[3] ^ 1);
         return r;
       }(),
       "1", "send url=http://two.test/c/: the reply's CRC-32 does not match its text"},
      {"wrong length",
       [] {
         std::string r = collector::BuildReply("[common]\r\nresult=1\r\n");
         r[0] = static_cast<char>(r[0] + 1);
         return r;
       }(),
       "1", "the reply's length field says"},
      {"too short", "abc", "1", "an answer of 3 bytes is shorter than a reply"},
      {"refused", collector::BuildReply("[common]\r\nresult=0\r\nerror=full\r\n"), "1",
       "the server refused the request: result 0, error \"full\""},
  };
  Start("error");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Reply(c.reply);
    fake_.Result(c.perform);
    EXPECT_EQ(SendOne(), 0);
    std::string log = Log();
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(last.find(" error "), std::string::npos) << last;
    EXPECT_NE(last.find(" pid="), std::string::npos) << last;
    EXPECT_NE(last.find(c.reason), std::string::npos) << last;
  }
  // At level "error" a success writes nothing.
  std::string before = Log();
  size_t lines = std::count(before.begin(), before.end(), '\n');
  fake_.Reply(collector::BuildReply("[common]\r\nresult=1\r\n"));
  fake_.Result("1");
  EXPECT_EQ(SendOne(), 1);
  std::string after = Log();
  EXPECT_EQ(static_cast<size_t>(std::count(after.begin(), after.end(), '\n')), lines);
}

TEST_F(DiagnosticLogTest, NoHelperIsNamedAndInfoLogsEachTransfer) {
  {
    Start("info", /*helper=*/false);
    EXPECT_EQ(SendOne(), 0);
    EXPECT_NE(Log().find("no HTTP helper"), std::string::npos) << Log();
  }
}

// A server's text reaches the log with its control characters escaped: every line holds no
// control character but its final line feed.
TEST_F(DiagnosticLogTest, TheServersTextIsWrittenWithItsControlCharactersEscaped) {
  Start("error");
  // ESC, DEL and a byte the ANSI code page reads as a C1 control (0x81).
  fake_.Reply(collector::BuildReply("[common]\r\nresult=0\r\nerror=a\x1b[2Jb\x7f\x81\x63\r\n"));
  EXPECT_EQ(SendOne(), 0);
  std::string log = Log();
  EXPECT_NE(log.find("error \"a\\x1b[2Jb\\x7f\\u0081c\""), std::string::npos) << log;
  std::u16string wide = testing::U16(log);
  for (size_t i = 0; i < wide.size(); ++i) {
    char16_t c = wide[i];
    bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    EXPECT_TRUE(!control || (c == u'\n' && (i + 1 == wide.size() || wide[i + 1] != u'\n')))
        << "control character " << static_cast<int>(c) << " at " << i;
  }
}

// Level names are taken in any letter case; "off" keeps the log off.
TEST_F(DiagnosticLogTest, LevelNamesInAnyLetterCase) {
  struct Case {
    const char* level;
    bool error, info;
  } cases[] = {
      {"ERROR", true, false}, {"Info", true, true}, {"DEBUG", true, true}, {"off", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    module_.Unload();
    std::error_code ec;
    fs::remove_all(root_.Native("ProgramData/Varnel/PLX/log"), ec);
    Start(c.level);
    fake_.Reply(collector::BuildReply("[common]\r\nresult=1\r\n"));
    fake_.Result("0");
    EXPECT_EQ(SendOne(), 0);  // a failed transfer: an error line
    fake_.Result("1");
    EXPECT_EQ(SendOne(), 1);  // an accepted one: an info line
    std::string log = Log();
    EXPECT_EQ(log.find(" error post ") != std::string::npos, c.error) << log;
    EXPECT_EQ(log.find(" info send ") != std::string::npos, c.info) << log;
  }
}

// Past its size the file becomes "<name>.1" and a new one starts.
TEST_F(DiagnosticLogTest, TheFileIsRotatedPastItsSize) {
  Start("error");
  fake_.Result("0");
  EXPECT_EQ(SendOne(), 0);
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  std::string name = logs[0].first;
  root_.Write("ProgramData/Varnel/PLX/log/" + name, std::string(1u << 20, 'x'));
  EXPECT_EQ(SendOne(), 0);  // its line takes the file past the size: it is rotated
  EXPECT_TRUE(root_.Exists("ProgramData/Varnel/PLX/log/" + name + ".1"));
  EXPECT_FALSE(root_.Exists("ProgramData/Varnel/PLX/log/" + name));
  EXPECT_EQ(SendOne(), 0);  // the next line starts a new file
  EXPECT_EQ(Logs().size(), 2u);
  EXPECT_LT(fs::file_size(root_.Native("ProgramData/Varnel/PLX/log/" + name)), 1000u);
}

}  // namespace
}  // namespace qtelrec
