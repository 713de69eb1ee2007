// The qtelrec command-line host end to end: a suite folder with the module, the host and the
// real HTTP helper, the collector on loopback, and the host's output, exit status and errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/collector_process.h"
#include "support/module_copy.h"
#include "support/process.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::CollectorProcess;
using testing::TestRoot;

constexpr char kFormats[] =
    "tolva_public:1 type:byte lastver:int\r\n"
    "ev:5 name:string n:int blob:binary flag:bit\r\n"
    "daily:6 s:byte lastreporttime:int64\r\n"
    "sh:7 v:short\r\n";

struct HostRun {
  int status;
  std::string out;  // standard output and standard error together
};

#if defined(_WIN32)
constexpr char kHostFile[] = "suite/qtelrec.exe";
#else
constexpr char kHostFile[] = "suite/qtelrec";
#endif

// The host is a process of its own. On POSIX it takes the test root from the environment; a
// Windows host uses the machine's registry and common data folder, which the test root cannot
// redirect for another process. There the tests run only under Wine, in its throwaway prefix,
// one at a time, and start from an empty data folder.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    if (!testing::UnderWine()) GTEST_SKIP() << "the host would use this machine's own folders";
#endif
    data_ = testing::ChildCommonDataFolder(root_);
    ASSERT_FALSE(data_.empty());
#if defined(_WIN32)
    std::error_code ec;  // the machine's folder: emptied of what earlier tests left
    std::filesystem::remove_all(std::filesystem::u8path(data_ + "/Varnel"), ec);
#endif
    namespace fs = std::filesystem;
    root_.MakeFolder("suite");
    fs::copy_file(QTELREC_MODULE_FILE, root_.Native("suite/" + testing::ModuleFile("qtelrec")));
    fs::copy_file(QTELREC_HOST_FILE, root_.Native(kHostFile), fs::copy_options::overwrite_existing);
    fs::copy_file(QTELREC_HELPER_FILE, root_.Native("suite/" + testing::ModuleFile("qtoolupd")));
    root_.Write("suite/qfmt.dat", kFormats);
    root_.Write("collector/qfmt.dat", kFormats);
    collector_ = std::make_unique<CollectorProcess>(root_.Native("collector/qfmt.dat"),
                                                    root_.Native("collector/db"));
    root_.Write("suite/qctrl.dat",
                "[common]\r\nproduct=1\r\nserver2=" + collector_->base_url() + "/c/\r\n");
  }

  // A module with the factory export alone, copied into the test's folder.
  std::string Bare() {
    std::string path = root_.Native("bare/" + testing::ModuleFile("bare"));
    if (!std::filesystem::exists(path)) {
      root_.MakeFolder("bare");
      std::filesystem::copy_file(QTELREC_BARE_MODULE_FILE, path);
    }
    return path;
  }

  // Runs the host with arguments as a POSIX shell reads them ('...' quotes one argument).
  HostRun Host(const std::string& args) {
    HostRun run{-1, ""};
    run.status = testing::RunProgram(root_.Native(kHostFile), args, &run.out);
    return run;
  }

  TestRoot root_{TestRoot::For::kChildProcesses};
  std::string data_;  // the common data folder that the host's module uses
  std::unique_ptr<CollectorProcess> collector_;
};

TEST_F(HostTest, WriteListSendAndTheCollectorsRecords) {
  HostRun wrote = Host("write ev --string name=first --int n=7 --binary blob=0aff --int flag=1");
  EXPECT_EQ(wrote.status, 0) << wrote.out;
  EXPECT_NE(wrote.out.find("cached"), std::string::npos);
  HostRun save = Host("save ev 'name=second&n=8'");
  EXPECT_EQ(save.status, 0) << save.out;
  HostRun list = Host("list");
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("2 cache file(s)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("ev:5&name=first&n=7&blob=0aff&flag=1"), std::string::npos) << list.out;

  HostRun send = Host("send");
  EXPECT_EQ(send.status, 0) << send.out;
  EXPECT_NE(send.out.find("every request accepted"), std::string::npos) << send.out;
  EXPECT_NE(send.out.find("after: 0 cache file(s)"), std::string::npos) << send.out;
  collector_->Stop();
  auto stored = testing::StoredRecords(root_.Native("collector/db"));
  ASSERT_EQ(stored.size(), 2u);
  std::vector<std::string> texts = {stored[0].decoded, stored[1].decoded};
  std::sort(texts.begin(), texts.end());  // sent in the order the folder lists them
  EXPECT_EQ(texts, (std::vector<std::string>{"ev:5&name=first&n=7&blob=0aff&flag=1",
                                             "ev:5&name=second&n=8&blob=&flag=0"}));
}

TEST_F(HostTest, EncodeSendNowScheduleAndIdentifiers) {
  HostRun encode = Host("encode ev --fields 'name=a&n=1&flag=0' --binary blob=");
  EXPECT_EQ(encode.status, 0) << encode.out;
  EXPECT_NE(encode.out.find("encoded as 12 bytes: 05000001003b010000000000"), std::string::npos)
      << encode.out;
  HostRun now = Host("send-now ev --fields 'name=a&n=1&flag=0&blob=01'");
  EXPECT_EQ(now.status, 0) << now.out;
  EXPECT_NE(now.out.find("SendNow: accepted"), std::string::npos) << now.out;
  HostRun first = Host("schedule daily --period 86400 --int s=1");
  EXPECT_NE(first.out.find("SendOnSchedule: accepted"), std::string::npos) << first.out;
  HostRun second = Host("schedule daily --period 86400 --int s=1");
  EXPECT_NE(second.out.find("not due yet"), std::string::npos) << second.out;
  HostRun id = Host("machine-id");
  EXPECT_EQ(id.status, 0);
  EXPECT_EQ(id.out.size(), 33u) << id.out;
}

TEST_F(HostTest, DecodeSendFileClearPublicInfoAndTheLegacyQueue) {
  ASSERT_EQ(Host("write ev --string name=x --int n=1 --binary blob= --int flag=0").status, 0);
  std::string listing = Host("list").out;
  size_t at = listing.find("5-");
  ASSERT_NE(at, std::string::npos) << listing;
  std::string name = listing.substr(at, listing.find(".ich", at) + 4 - at);
  HostRun decode = Host("decode " + name);
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.out, "ev:5&name=x&n=1&blob=&flag=0\n");
  HostRun sent = Host("send-file " + name);
  EXPECT_EQ(sent.status, 0) << sent.out;
  EXPECT_NE(sent.out.find("accepted and deleted"), std::string::npos);
  ASSERT_EQ(Host("save ev 'name=y'").status, 0);
  HostRun clear = Host("clear");
  EXPECT_EQ(clear.status, 0);
  EXPECT_NE(Host("list").out.find("0 cache file(s)"), std::string::npos);

  HostRun info = Host("public-info 01000705000000");
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(root_.Read("suite/QTelrecCommon.dat").find("publicinfo=01000705000000"),
            std::string::npos);
  HostRun shown = Host("public-info show");
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("CRC-32 matches"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("decoded: tolva_public:1&type=7&lastver=5"), std::string::npos)
      << shown.out;
  HostRun shown_json = Host("public-info show --json");
  ASSERT_EQ(shown_json.status, 0) << shown_json.out;
  nlohmann::json info_json = nlohmann::json::parse(shown_json.out);
  EXPECT_EQ(info_json["hex"], "01000705000000");
  EXPECT_EQ(info_json["crc_matches"], true);
  EXPECT_EQ(info_json["decoded"], "tolva_public:1&type=7&lastver=5");

  HostRun queued = Host("legacy-queue 2 0102030405060708");
  EXPECT_EQ(queued.status, 0) << queued.out;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(data_ + "/Varnel/PLX/QCLT/plx2")));
  EXPECT_EQ(Host("legacy-queue 2 01").status, 1);
}

TEST_F(HostTest, BadInputGetsAOneLineMessage) {
  struct Case {
    std::string args;
    int status;  // 2: a usage error, caught before the module is asked; 1: the module said no
    std::string message;
  } cases[] = {
      {"write nosuch --int n=1", 2, "no table nosuch in"},
      {"write ev --binary blob=0g", 2, "field blob of table ev is binary: hexadecimal digits"},
      {"write ev --int n=abc", 2, "field n of table ev is int, -2147483648 to 2147483647: not abc"},
      {"write ev --int nope=1", 2, "table ev has no field nope (its fields: name, n, blob, flag)"},
      {"write sh --int v=70000", 2, "field v of table sh is short, -32768 to 32767: not 70000"},
      {"write ev --fields 'n=12x'", 2, "field n of table ev is int"},
      {"write ev --string n=7", 2, "field n of table ev is int: give it with --int"},
      {"write ev --int flag=2", 2, "field flag of table ev is bit, 0 to 1: not 2"},
      {"schedule daily --period abc --int s=1", 2, "--period"},
      {"write ev --count 0 --int n=1", 2, "--count"},
      {"frobnicate", 2, "frobnicate"},
      {"write ev --bogus", 2, "--bogus"},
      {"--module /nonexistent/libqtelrec.so list", 1, "cannot load the module"},
      {"decode missing.ich", 1, "cannot read or decode"},
      {"write ev --lenient --int nope=1", 1, "does not match table ev"},  // the module's say
      // A module that lacks what a command needs: a clean failure, never a call through null.
      {"--module " + Bare() + " legacy-upload", 1, "has no LegacyUploadQueue export"},
      {"--module " + Bare() + " legacy-queue 2 0102030405060708", 1,
       "has no LegacyQueueReport export"},
      {"--module " + Bare() + " legacy-post 2 1 2", 1, "has no LegacyPostReport2 export"},
      {"--module " + Bare() + " survey", 1, "has no LegacyPostSurvey export"},
      {"--module " + Bare() + " save ev n=1", 1, "has no SaveTextRecord export"},
      {"--module " + Bare() + " machine-id", 1, "the module made no PublicInfo"},
      {"--module " + root_.Native("suite/qfmt.dat") + " list", 1, "cannot load the module"},
  };
  for (const auto& c : cases) {
    HostRun run = Host(c.args);
    EXPECT_EQ(run.status, c.status) << c.args;
    EXPECT_EQ(run.out.rfind("qtelrec: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  }
  // With --lenient the module's own conversions apply: 70000 in a short field is kept as the
  // module makes it.
  HostRun lenient = Host("encode sh --lenient --int v=70000");
  EXPECT_EQ(lenient.status, 0) << lenient.out;
  HostRun version = Host("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("qtelrec ") + QTELREC_VERSION_STRING + "\n");
  HostRun help = Host("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: qtelrec"), std::string::npos);
  HostRun sub = Host("write --help");
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("usage: qtelrec write TABLE"), std::string::npos);
}

// check reads the settings files as the module does and names what is wrong in each.
TEST_F(HostTest, CheckNamesWhatIsWrongInTheSettingsFiles) {
  const std::string control =
      "[common]\r\nproduct=1\r\nserver2=" + collector_->base_url() + "/c/\r\n";
  HostRun sound = Host("check");
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_NE(sound.out.find("nothing looks wrong"), std::string::npos) << sound.out;
  EXPECT_NE(sound.out.find("table ev: priority 2, sent to " + collector_->base_url() + "/c/"),
            std::string::npos)
      << sound.out;
  struct Case {
    const char* what;
    std::string formats, control, defaults;  // empty: as the fixture has it
    const char* message;
    int wrong;  // how many things it names
  } cases[] = {
      {"line feeds only", "tolva_public:1 type:byte\nev:5 n:int\n", "", "", "line feed alone", 2},
      {"unknown type", "tolva_public:1 type:byte\r\nev:5 n:Int\r\n", "", "", "unknown type \"Int\"",
       1},
      {"duplicate id", "tolva_public:1 type:byte\r\nev:5 n:int\r\nother:5 m:int\r\n", "", "",
       "line 3 repeats a table id (5)", 1},
      {"bad line", "tolva_public:1 type:byte\r\nev5 n:int\r\n", "", "", "line 2 does not parse", 1},
      {"no table 1", "ev:5 n:int\r\n", "", "", "no table 1", 1},
      {"no server", "", "[common]\r\nproduct=1\r\n", "", "the build-time default", 4},
      {"no product", "", "[common]\r\nserver2=http://x/c/\r\n", "", "has no product", 1},
      {"unknown default", "", "", "[ev]\r\nnope=1\r\n", "[ev] nope: no such field", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_.Write("suite/qfmt.dat", c.formats.empty() ? std::string(kFormats) : c.formats);
    root_.Write("suite/qctrl.dat", c.control.empty() ? control : c.control);
    std::string defaults = "\xFF\xFE";
    for (char ch : c.defaults) defaults += std::string(1, ch) + '\0';
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(root_.Native("suite/qfmtvalue.dat")), ec);
    if (!c.defaults.empty()) root_.Write("suite/qfmtvalue.dat", defaults);
    HostRun run = Host("check");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::to_string(c.wrong) + " thing(s) look wrong"), std::string::npos)
        << run.out;
  }
}

// Output for programs: --json gives one object per line; --summary counts per table; --quiet
// prints nothing but errors.
TEST_F(HostTest, JsonSummaryAndQuietOutput) {
  HostRun quiet = Host("--quiet write ev --string name=a --int n=1 --binary blob=00 --int flag=0");
  EXPECT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(quiet.out, "");
  ASSERT_EQ(Host("write daily --int s=3 --int lastreporttime=0").status, 0);
  HostRun list = Host("list --json");
  ASSERT_EQ(list.status, 0) << list.out;
  std::vector<nlohmann::json> files;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) files.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(files.size(), 2u) << list.out;
  EXPECT_EQ(files[0]["decoded"], "ev:5&name=a&n=1&blob=00&flag=0");
  EXPECT_TRUE(files[0]["bytes"].is_number());
  HostRun summary = Host("list --summary");
  EXPECT_NE(summary.out.find("ev: 1 file(s), "), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("daily: 1 file(s), "), std::string::npos) << summary.out;
  std::string name = files[0]["name"];
  HostRun decoded = Host("decode --json " + name);
  ASSERT_EQ(decoded.status, 0) << decoded.out;
  EXPECT_EQ(nlohmann::json::parse(decoded.out)["decoded"], "ev:5&name=a&n=1&blob=00&flag=0");
  HostRun sent = Host("send --json");
  ASSERT_EQ(sent.status, 0) << sent.out;
  nlohmann::json result = nlohmann::json::parse(sent.out);
  EXPECT_EQ(result["result"], "accepted");
  EXPECT_EQ(result["sent"], 2);
  EXPECT_EQ(result["remaining"], 0);
}

}  // namespace
}  // namespace qtelrec
