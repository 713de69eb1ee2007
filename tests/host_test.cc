// The qtelrec command-line host end to end: a suite folder with the module, the host and the
// real HTTP helper, the collector on loopback, and the host's output, exit status and errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

  // Runs the host with the reads (or deletes) of paths holding `part` refused, as for a user
  // without the right (POSIX: a library preloaded into the host).
  HostRun Refusing(const char* variable, const std::string& part, const std::string& args) {
#if defined(_WIN32)
    (void)variable;
    (void)part;
    return Host(args);
#else
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan != nullptr ? asan : "";
    testing::SetEnv("LD_PRELOAD", QTELREC_REFUSE_CALLS_FILE);
    testing::SetEnv(variable, part);
    // The preloaded library comes before the sanitizer's runtime in a sanitizer build.
    testing::SetEnv("ASAN_OPTIONS", asan_options + ":verify_asan_link_order=0");
    HostRun run = Host(args);
    testing::UnsetEnv("LD_PRELOAD");
    testing::UnsetEnv(variable);
    if (asan != nullptr) {
      testing::SetEnv("ASAN_OPTIONS", asan_options);
    } else {
      testing::UnsetEnv("ASAN_OPTIONS");
    }
    return run;
#endif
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
      {"write ev --lenient --int nope=1", 1,
       "table ev needs a value for every field: none for name (string), n (int), blob (binary), "
       "flag (bit)"},
      {"write ev --string name=x --int n=1 --binary blob=", 1, "none for flag (bit)"},
      // A module that lacks what a command needs: a clean failure, never a call through null.
      {"--module " + Bare() + " legacy-upload", 1, "has no LegacyUploadQueue export"},
      {"--module " + Bare() + " legacy-queue 2 0102030405060708", 1,
       "has no LegacyQueueReport export"},
      {"--module " + Bare() + " legacy-post 2 1 2", 1, "has no LegacyPostReport2 export"},
      {"--module " + Bare() + " survey", 1, "has no LegacyPostSurvey export"},
      {"--module " + Bare() + " save --lenient ev n=1", 1, "has no SaveTextRecord export"},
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
  // The help, the program's and each command's, with each option's default on its line.
  HostRun help = Host("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: qtelrec [OPTIONS] [SUBCOMMAND]"), std::string::npos);
  EXPECT_NE(help.out.find("--quiet                         nothing on standard output but what "
                          "was asked for\n"),
            std::string::npos)
      << help.out;
  HostRun sub = Host("write --help");
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("Usage: qtelrec write [OPTIONS] TABLE"), std::string::npos) << sub.out;
  EXPECT_NE(sub.out.find("--count N=1 "), std::string::npos) << sub.out;
  EXPECT_NE(sub.out.find("--lenient "), std::string::npos) << sub.out;
  EXPECT_NE(Host("save --help").out.find("--lenient "), std::string::npos);
  EXPECT_NE(Host("list --help").out.find("--folder DIR=the product's cache folder"),
            std::string::npos);
}

// Every usage error exits 2 with one line: missing and extra arguments, numbers that are not
// ones, tables, files and folders that are not there, and text for save that would not be
// taken as it reads.
TEST_F(HostTest, UsageErrorsExitTwo) {
  root_.Write("suite/not-a-record.ich", std::string(3000, 'x'));
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"write", 2, "TABLE is required (see qtelrec write --help)"},
      {"write ev extra --int n=1", 2, "extra"},
      {"decode", 2, "FILE is required"},
      {"save ev", 2, "PAIRS is required"},
      {"send-file", 2, "NAME is required"},
      {"public-info", 2, "RECORD is required"},
      {"legacy-queue 2", 2, "HEX is required"},
      {"legacy-post 2 x 1", 2, "each number is a number from 0 to 4294967295, not x"},
      {"legacy-post 2 1 2 3", 2, "too many numbers"},
      {"legacy-upload abc", 2, "TYPE is a number"},
      {"send nosuch", 2, "qfmt.dat (see qtelrec check)"},
      {"encode nosuch", 2, "no table nosuch in "},
      {"decode missing.ich", 2, "no file missing.ich in the cache folder "},
      {"decode /nonexistent/x.ich", 2, "no file /nonexistent/x.ich"},
      {"list --folder /nonexistent", 2, "no folder /nonexistent"},
      {"save ev 'n=notnum&name=a'", 2, "field n of table ev is int"},
      {"save ev 'n=1&bogus=2'", 2, "table ev has no field bogus"},
      {"save ev 'n=1&broken&name=a'", 2, "a piece without \"=\""},
      {"write ev --fields 'n=1&broken'", 2, "--fields has a piece without \"=\""},
      {"write daily --int s=1 --int lastreporttime=9223372036854775808", 2,
       "field lastreporttime of table daily is int64, -9223372036854775808 to "
       "9223372036854775807: not 9223372036854775808"},
      // Not usage errors: the module's answer, told apart.
      {"decode " + root_.Native("suite/not-a-record.ich"), 1,
       "not-a-record.ich is not a cache file: a cache file holds 1 to 2048 bytes, and it holds "
       "3000"},
      {"decode " + root_.Native("suite/qctrl.dat"), 1, "is not a cache file: its table id "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    HostRun run = Host(c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.out.rfind("qtelrec: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  }
  // What --lenient lets through: the text as the module reads it.
  EXPECT_EQ(Host("save ev --lenient 'n=notnum&bogus=2'").status, 0);
  // An int64 field takes its whole range through --int.
  HostRun wide = Host("write daily --int s=1 --int lastreporttime=-9223372036854775808");
  ASSERT_EQ(wide.status, 0) << wide.out;
  EXPECT_NE(wide.out.find("0000000000000080"), std::string::npos) << wide.out;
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
      {"unknown default", "", "", "[ev]\r\nnope=1\r\n", "line 2: [ev] nope: no such field", 1},
      {"misspelt section", "", control + "[evv]\r\nprobability=5\r\n", "",
       "line 4: [evv] is neither [common] nor a table of qfmt.dat (did you mean ev?)", 1},
      {"misspelt key", "", control + "[ev]\r\nprobabilty=5\r\n", "",
       "line 5: probabilty in [ev] is not a key the module reads (did you mean probability?)", 1},
      {"misspelt common key", "", control + "valdity=3\r\n", "",
       "line 4: valdity in [common] is not a key the module reads (did you mean validity?)", 1},
      {"not a number", "", control + "[ev]\r\npriority=two\r\n", "",
       "line 5: priority=two is not a whole number: the module reads it as 0", 2},
      {"a line that is not key=value", "", control + "[ev]\r\nunique\r\n", "",
       "line 5: is not [section] or key=value", 1},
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

// check makes the data folders as the module would, for the user running it, and says when it
// cannot: here the machine's data folder would lie below a file, and the module's own folder,
// which the module uses in its place, holds a file where the first folder should be.
TEST_F(HostTest, CheckSaysWhenTheDataFoldersCannotBeMade) {
  HostRun sound = Host("check");
  EXPECT_NE(sound.out.find("(made, and a file can be written there)"), std::string::npos)
      << sound.out;
#if defined(_WIN32)
  GTEST_SKIP() << "the host's machine-wide folder is the Wine prefix's own, which the test "
                  "cannot make unusable for another process";
#else
  root_.Write("file", "x");
  testing::SetEnv("QTELREC_COMMON_APPDATA", root_.Native("file/ProgramData"));
  root_.Write("suite/Varnel", "x");
  HostRun broken = Host("check");
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_NE(broken.out.find("WRONG: the machine-wide data folder " +
                            root_.Native("file/ProgramData") + " cannot be made ("),
            std::string::npos)
      << broken.out;
  EXPECT_NE(broken.out.find("WRONG: the cache folder of product 1 cannot be used: "),
            std::string::npos)
      << broken.out;
  EXPECT_NE(broken.out.find(root_.Native("suite/Varnel") + " is not a plain folder"),
            std::string::npos)
      << broken.out;
  // What check says, write meets: its failure comes with the module's reason and points to check.
  HostRun write = Host("write ev --string name=a --int n=1 --binary blob= --int flag=0");
  EXPECT_EQ(write.status, 1);
  EXPECT_NE(write.out.find("is not a plain folder"), std::string::npos) << write.out;
  EXPECT_NE(write.out.find("(see qtelrec check)"), std::string::npos) << write.out;
  testing::SetEnv("QTELREC_COMMON_APPDATA", data_);
#endif
}

// send says what became of every file: sent (accepted by the server), dropped and why, or
// kept and why; in text and in --json, and with --verbose each file.
TEST_F(HostTest, SendCountsEveryFileByItsFate) {
  const std::string control =
      "[common]\r\nproduct=1\r\nserver2=" + collector_->base_url() + "/c/\r\n";
  CollectorProcess refusing(root_.Native("collector/qfmt.dat"), root_.Native("collector/db2"),
                            {"--fault", "refuse"});
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::string control;                                 // beside the module for this case
    std::function<void(const std::string& name)> spoil;  // what happens to the cached file
    const char* group;  // "dropped" or "kept" (or "" when it is sent)
    const char* key;
    int sent;
    bool stays;
    const char* refuse;  // the system call refused for the file (POSIX, by preloading)
    const char* level;   // of the module's line about the file (--verbose shows error and info)
  };
  std::string cache = data_ + "/Varnel/PLX/qich/";  // as made first, by the log folder
  auto path = [&](const std::string& name) { return fs::u8path(cache + name); };
  const Case cases[] = {
      {"sent", control, [](const std::string&) {}, "", "", 1, false, nullptr, "debug"},
      {"probability 0", control + "[ev]\r\nprobability=0\r\n", [](const std::string&) {}, "dropped",
       "probability", 0, false, nullptr, "info"},
      {"too old", control + "validity=1\r\n",
       [&](const std::string& name) {
         fs::last_write_time(path(name),
                             fs::file_time_type::clock::now() - std::chrono::hours(120));
       },
       "dropped", "expired", 0, false, nullptr, "info"},
      {"damaged", control, [&](const std::string& name) { fs::resize_file(path(name), 0); },
       "dropped", "damaged", 0, false, nullptr, "error"},
      {"checksum", control,
       [&](const std::string& name) {
         std::string bytes;
         {
           std::ifstream in(path(name), std::ios::binary);
           bytes.assign(std::istreambuf_iterator<char>(in), {});
         }
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
       },
       "dropped", "checksum", 0, false, nullptr, "error"},
      {"table not in the formats file", control,
       [&](const std::string& name) {
         fs::rename(path(name), path("99" + name.substr(name.find('-'))));
       },
       "dropped", "no_table", 0, false, nullptr, "error"},
      {"no helper", control,
       [&](const std::string&) {
         fs::remove(fs::u8path(root_.Native("suite/" + testing::ModuleFile("qtoolupd"))));
       },
       "kept", "no_helper", 0, true, nullptr, "debug"},
      {"refused", "[common]\r\nproduct=1\r\nserver2=" + refusing.base_url() + "/c/\r\n",
       [](const std::string&) {}, "kept", "refused", 0, true, nullptr, "debug"},
      {"unreadable", control, [](const std::string&) {}, "kept", "unreadable", 0, true,
       "QTELREC_TEST_REFUSE_READ", "error"},
      {"sent but not deleted", control, [](const std::string&) {}, "kept", "not_deleted", 1, true,
       "QTELREC_TEST_REFUSE_DELETE", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(_WIN32)
    if (c.refuse != nullptr) continue;  // no preloading on Windows: the unit tests cover these
#endif
    std::error_code ec;
    fs::remove_all(fs::u8path(cache), ec);
    fs::copy_file(QTELREC_HELPER_FILE, root_.Native("suite/" + testing::ModuleFile("qtoolupd")),
                  fs::copy_options::overwrite_existing);
    root_.Write("suite/qctrl.dat", c.control);
    ASSERT_EQ(Host("write ev --string name=a --int n=1 --binary blob= --int flag=0").status, 0);
    std::string name;
    for (const auto& e : fs::directory_iterator(fs::u8path(cache)))
      name = e.path().filename().u8string();
    c.spoil(name);
    for (const auto& e : fs::directory_iterator(fs::u8path(cache)))
      name = e.path().filename().u8string();
    HostRun json = c.refuse != nullptr ? Refusing(c.refuse, name, "--verbose --json send")
                                       : Host("--verbose --json send");
    size_t brace = json.out.find('{');
    ASSERT_NE(brace, std::string::npos) << json.out;
    nlohmann::json result =
        nlohmann::json::parse(json.out.substr(brace, json.out.find('\n', brace) - brace));
    EXPECT_EQ(result["sent"], c.sent) << json.out;
    EXPECT_EQ(result["remaining"], c.stays ? 1 : 0) << json.out;
    for (const char* group : {"dropped", "kept"}) {
      nlohmann::json expected = nlohmann::json::object();
      if (std::string(group) == c.group) expected[c.key] = 1;
      EXPECT_EQ(result[group], expected) << group << ": " << json.out;
    }
    ASSERT_EQ(result["files"].size(), 1u) << json.out;
    EXPECT_EQ(result["files"][0]["name"], name) << json.out;
    // The module's own line about the file, on standard error, at its level.
    bool shown = std::string(c.level) != "debug";
    EXPECT_EQ(
        json.out.find(std::string(" ") + c.level + " send cache file=") != std::string::npos &&
            json.out.find(name + ": ") != std::string::npos,
        shown)
        << json.out;
    EXPECT_EQ(fs::exists(path(name)), c.stays);
  }
  // The same in text: counts by cause.
  fs::remove_all(fs::u8path(cache));
  root_.Write("suite/qctrl.dat", control + "[ev]\r\nprobability=0\r\n");
  ASSERT_EQ(Host("write ev --string name=a --int n=1 --binary blob= --int flag=0 --count 2").status,
            0);
  HostRun text = Host("send");
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("sent 0, dropped 2 (2: lost the probability draw), kept 0"),
            std::string::npos)
      << text.out;
}

// A failure that a wrong settings file beside the module can cause ends by naming check; one
// that no settings file can be behind (the command line's own errors, a missing helper) does
// not. Each case writes one record with sound settings, then runs with the case's.
TEST_F(HostTest, AFailureASettingsFileCanCauseEndsByNamingCheck) {
  namespace fs = std::filesystem;
  const std::string control =
      "[common]\r\nproduct=1\r\nserver2=" + collector_->base_url() + "/c/\r\n";
  // The collector answers this path with 404: the server is wrong, not the record.
  const std::string wrong_server =
      "[common]\r\nproduct=1\r\nserver2=" + collector_->base_url() + "/nosuch/\r\n";
  const std::string values = "--string name=a --int n=1 --binary blob= --int flag=0";
  const std::string helper = root_.Native("suite/" + testing::ModuleFile("qtoolupd"));
  struct Case {
    std::string args;  // {} stands for the cached file's name
    std::string line;  // how the failure's line starts
    bool names_check;
    std::string formats = kFormats;
    std::string control = {};  // empty: the sound one
    bool no_helper = false;
  } cases[] = {
      {"send", "SendCached: ", true, kFormats, wrong_server},
      {"send-file {}", "{}: not sent: ", true, kFormats, wrong_server},
      {"send-now ev " + values, "SendNow: ", true, kFormats, wrong_server},
      {"schedule ev --period 0 " + values, "SendOnSchedule: ", true, kFormats, wrong_server},
      {"send-file {}", "{}: not sent: ", true, kFormats, control + "[ev]\r\nprobability=0\r\n"},
      {"decode {}", "qtelrec: ", true, "tolva_public:1 type:byte lastver:int\r\nev:5 n:int\r\n"},
      {"write odd --int x=1", "qtelrec: ", true, std::string(kFormats) + "odd:8 x:float\r\n"},
      {"write ev " + values, "qtelrec: ", true, kFormats, "[common]\r\nserver2=x\r\n"},
      {"send nosuch", "qtelrec: ", true},
      {"list", "qtelrec: ", true, kFormats, "[common]\r\n"},
      // No settings file is at fault.
      {"send", "SendCached: ", false, kFormats, "", true},
      {"write", "qtelrec: ", false},
      {"write ev --bogus", "qtelrec: ", false},
      {"legacy-post 2 x 1", "qtelrec: ", false},
      {"decode /nonexistent/x.ich", "qtelrec: ", false},
  };
  std::string cache = data_ + "/Varnel/PLX/qich/";
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(fs::u8path(cache), ec);
    fs::copy_file(QTELREC_HELPER_FILE, helper, fs::copy_options::overwrite_existing);
    root_.Write("suite/qfmt.dat", kFormats);
    root_.Write("suite/qctrl.dat", control);
    ASSERT_EQ(Host("write ev " + values).status, 0);
    std::string name;
    for (const auto& e : fs::directory_iterator(fs::u8path(cache)))
      name = e.path().filename().u8string();
    root_.Write("suite/qfmt.dat", c.formats);
    root_.Write("suite/qctrl.dat", c.control.empty() ? control : c.control);
    if (c.no_helper) fs::remove(fs::u8path(helper));
    auto named = [&](std::string text) {
      if (size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, name);
      return text;
    };
    SCOPED_TRACE(named(c.args));
    HostRun run = Host(named(c.args));
    EXPECT_NE(run.status, 0) << run.out;
    std::string start = named(c.line), line;
    std::istringstream lines(run.out);
    while (line.rfind(start, 0) != 0 && std::getline(lines, line)) {
    }
    ASSERT_EQ(line.rfind(start, 0), 0u) << run.out;
    const std::string see = "see qtelrec check)";
    EXPECT_EQ(
        line.size() > see.size() && line.compare(line.size() - see.size(), see.size(), see) == 0,
        c.names_check)
        << line;
  }
}

// Level names in any letter case; an unknown one is said once, and the log stays off.
TEST_F(HostTest, LogLevelsInAnyCaseAndAnUnknownOneSaidOnce) {
  ASSERT_EQ(Host("write ev --string name=a --int n=1 --binary blob= --int flag=0").status, 0);
  testing::SetEnv("QTELREC_LOG", "Debug");
  HostRun debug = Host("send");
  testing::SetEnv("QTELREC_LOG", "1");
  HostRun unknown = Host("send");
  testing::UnsetEnv("QTELREC_LOG");
  EXPECT_NE(debug.out.find(" debug send cache file="), std::string::npos) << debug.out;
  EXPECT_NE(debug.out.find(": sent and deleted"), std::string::npos) << debug.out;
  std::string said =
      "qtelrec: QTELREC_LOG=1 is not a log level (error, info, debug or off): the "
      "log stays off\n";
  size_t first = unknown.out.find(said);
  EXPECT_NE(first, std::string::npos) << unknown.out;
  EXPECT_EQ(unknown.out.find(said, first + 1), std::string::npos) << unknown.out;
  EXPECT_EQ(unknown.out.find(" debug send"), std::string::npos) << unknown.out;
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
  // Typed values, as the collector's dump gives them.
  EXPECT_EQ(files[0]["table"], "ev");
  EXPECT_EQ(files[0]["table_id"], 5);
  EXPECT_EQ(files[0]["values"],
            nlohmann::json({{"name", "a"}, {"n", 1}, {"blob", "00"}, {"flag", 1 - 1}}));
  EXPECT_EQ(files[1]["values"], nlohmann::json({{"s", 3}, {"lastreporttime", 0}}));
  HostRun summary = Host("list --summary");
  EXPECT_NE(summary.out.find("ev: 1 file(s), "), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("daily: 1 file(s), "), std::string::npos) << summary.out;
  std::string name = files[0]["name"];
  HostRun decoded = Host("decode --json " + name);
  ASSERT_EQ(decoded.status, 0) << decoded.out;
  nlohmann::json decoded_json = nlohmann::json::parse(decoded.out);
  EXPECT_EQ(decoded_json["decoded"], "ev:5&name=a&n=1&blob=00&flag=0");
  EXPECT_EQ(decoded_json["values"]["n"], 1);
  EXPECT_EQ(decoded_json["file"], name);
  HostRun sent = Host("send --json");
  ASSERT_EQ(sent.status, 0) << sent.out;
  nlohmann::json result = nlohmann::json::parse(sent.out);
  EXPECT_EQ(result["result"], "accepted");
  EXPECT_EQ(result["sent"], 2);
  EXPECT_EQ(result["remaining"], 0);
}

}  // namespace
}  // namespace qtelrec
