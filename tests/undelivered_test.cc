// Every record the module does not deliver leaves a trace: each cache file that an upload takes
// up gets one log line with its fate and a code that a handler counts by, and each failure of
// Init names its cause and the file or folder. With the log off, nothing else changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "collector/ingest/protocol.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"
#include "support/fake_helper.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

namespace fs = std::filesystem;
using testing::ModuleCopy;
using testing::TestRoot;

constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int\r\n";
constexpr char kCache[] = "ProgramData/Varnel/PLX/qich2/";
constexpr char kControl[] = "[common]\r\nproduct=2\r\nserver2=http://two.test/c/\r\n";

struct Seen {
  int level = 0;
  int code = 0;
  std::string operation, subject, reason, line;
};

void Collect(void* context, const QtLogEvent* e) {
  static_cast<std::vector<Seen>*>(context)->push_back(
      {e->level, e->code, e->operation, e->subject, e->reason, e->line});
}

std::string Hex(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", v);
  return buffer;
}

std::string Record(int32_t n) {
  std::string r("\x05\x00", 2);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return r;
}

// One module beside its settings files, with the fake helper and a public-information record.
struct Scene {
  explicit Scene(const std::string& control, bool helper = true) : module(root, "module") {
    module.WriteBeside("qfmt.dat", kFormats);
    module.WriteBeside("qctrl.dat", control);
    root.MakeFolder("work");
    if (helper) testing::PlaceHelperInWorkFolder(root, QTELREC_FAKE_HELPER_FILE);
    fake.Reply(collector::BuildReply("[common]\r\nresult=1\r\n"));
    module.Load();
    auto info = module.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
    EXPECT_EQ(info->Init(), 1);
    EXPECT_EQ(info->SavePublicInfo("\x01\x00\x07", 3), 1);
    root.MakeFolder(kCache);
  }
  ~Scene() {
    testing::UnsetEnv("QTELREC_LOG");
    testing::UnsetEnv("QTELREC_LOG_STDERR");
  }

  // Hands every line to `seen` (QTELREC_LOG_DEBUG and above).
  void Handle(std::vector<Seen>* seen) {
    auto set = module.Symbol<int (*)(QtLogHandler, void*, int32_t)>("SetLogHandler");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set(&Collect, seen, QTELREC_LOG_DEBUG), 1);
  }

  // A cache file of `content` named with its CRC-32 (or the one given); its name.
  std::string Cache(const std::string& content, uint16_t table = 5, uint32_t crc = 0,
                    int age_days = 0) {
    if (crc == 0) crc = platform::Crc32(content.data(), content.size());
    std::string name = std::to_string(table) + "-" + Hex(crc) + "-5f5e1000-1.ich";
    root.Write(kCache + name, content);
    if (age_days > 0) {
      int64_t when = platform::Current()->NowSeconds() - int64_t{age_days} * 86400;
      platform::Current()->SetFileTimes(root.Wide(kCache + name), when, when);
    }
    return name;
  }

  int SendCached() {
    auto s = module.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
    EXPECT_EQ(s->Init(), 1);
    return s->SendCached(nullptr);
  }

  std::string Log() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root.Native("ProgramData/Varnel/PLX/log"), ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      text += std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return text;
  }

  TestRoot root;
  testing::FakeHelper fake{root};
  ModuleCopy module;
};

// The undelivered cases: each file's one line and code, whether it stays, and SendCached's
// result, which is the same with the log off.
TEST(UndeliveredTest, EveryFileNotDeliveredGetsOneLineWithItsCause) {
  struct Case {
    const char* what;
    std::string control;
    std::function<std::string(Scene&)> file;  // makes the file, gives its name
    bool helper;
    std::string reply;
    int result;
    int code;
    const char* level;
    const char* reason;
    bool stays;
  };
  std::string accepted = collector::BuildReply("[common]\r\nresult=1\r\n");
  const Case cases[] = {
      {"probability 0", std::string(kControl) + "[ev]\r\nprobability=0\r\n",
       [](Scene& s) { return s.Cache(Record(1)); }, true, accepted, 1,
       QTELREC_EVENT_FILE_PROBABILITY, " info ", "not sent, deleted: lost the probability draw",
       false},
      {"too old", std::string(kControl) + "validity=1\r\n",
       [](Scene& s) { return s.Cache(Record(1), 5, 0, 5); }, true, accepted, 1,
       QTELREC_EVENT_FILE_EXPIRED, " info ",
       "too old: written 5 day(s) ago, and cache files are kept 1 day(s)", false},
      {"empty", kControl, [](Scene& s) { return s.Cache(""); }, true, accepted, 1,
       QTELREC_EVENT_FILE_DAMAGED, " error ", "damaged: it is empty or larger than 2048 bytes",
       false},
      {"too large", kControl, [](Scene& s) { return s.Cache(std::string(2049, 'x')); }, true,
       accepted, 1, QTELREC_EVENT_FILE_DAMAGED, " error ", "damaged", false},
      {"checksum", kControl, [](Scene& s) { return s.Cache(Record(1), 5, 0x1a2b3c4d); }, true,
       accepted, 1, QTELREC_EVENT_FILE_CHECKSUM, " error ", "its name says 1a2b3c4d", false},
      {"table not in the formats file", kControl, [](Scene& s) { return s.Cache(Record(1), 99); },
       true, accepted, 1, QTELREC_EVENT_FILE_NO_TABLE, " error ", "its table id 99 is not in ",
       false},
      {"no helper", kControl, [](Scene& s) { return s.Cache(Record(1)); }, false, accepted, 0,
       QTELREC_EVENT_FILE_NO_HELPER, " debug ",
       "not sent, it stays for the next upload: there "
       "is no HTTP helper",
       true},
      {"refused", kControl, [](Scene& s) { return s.Cache(Record(1)); }, true,
       collector::BuildReply("[common]\r\nresult=0\r\n"), 0, QTELREC_EVENT_FILE_REFUSED, " debug ",
       "a request was refused", true},
      {"sent", kControl, [](Scene& s) { return s.Cache(Record(1)); }, true, accepted, 1,
       QTELREC_EVENT_FILE_SENT, " debug ", "sent and deleted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int quiet_result = -1;
    bool quiet_stays = false;
    {
      Scene off(c.control, c.helper);
      off.fake.Reply(c.reply);
      std::string name = c.file(off);
      quiet_result = off.SendCached();
      quiet_stays = off.root.Exists(kCache + name);
      EXPECT_TRUE(off.Log().empty());
    }
    testing::SetEnv("QTELREC_LOG", "debug");
    Scene on(c.control, c.helper);
    on.fake.Reply(c.reply);
    std::vector<Seen> seen;
    on.Handle(&seen);
    std::string name = c.file(on);
    EXPECT_EQ(on.SendCached(), c.result);
    EXPECT_EQ(quiet_result, c.result);
    EXPECT_EQ(on.root.Exists(kCache + name), c.stays);
    EXPECT_EQ(quiet_stays, c.stays);
    std::vector<Seen> fates;
    for (const Seen& s : seen) {
      if (s.code != QTELREC_EVENT_OTHER) fates.push_back(s);
    }
    ASSERT_EQ(fates.size(), 1u);
    EXPECT_EQ(fates[0].code, c.code);
    EXPECT_EQ(fates[0].operation, "send cache");
    EXPECT_NE(fates[0].subject.find(name), std::string::npos) << fates[0].subject;
    EXPECT_NE(fates[0].reason.find(c.reason), std::string::npos) << fates[0].reason;
    // The log file has the same line, at the case's level, naming the file.
    std::string log = on.Log();
    EXPECT_NE(log.find(fates[0].line + "\n"), std::string::npos) << log;
    EXPECT_NE(fates[0].line.find(c.level + std::string("send cache file=")), std::string::npos)
        << fates[0].line;
  }
}

// Each way Init fails, or leaves a writer that cannot save, says why, naming the file or folder.
TEST(UndeliveredTest, InitFailuresNameTheirCauseAndTheFileOrFolder) {
  struct Case {
    const char* what;
    std::function<void(TestRoot&, ModuleCopy&)> setup;  // breaks the settings before any Init
    bool sender;                     // the sender's Init fails, else the writer's or its save
    std::vector<std::string> lines;  // fragments of the lines said, in order
  };
  const Case cases[] = {
      {"no formats file",
       [](TestRoot&, ModuleCopy& m) { fs::remove(fs::u8path(m.folder() + "/qfmt.dat")); },
       true,
       {"error load formats file=", "qfmt.dat: cannot be read (not found): no table is known",
        "error init: ReportSender fails: the public-information record of this machine cannot "
        "be built: no table tolva_public in the formats file"}},
      {"no control file",
       [](TestRoot&, ModuleCopy& m) { fs::remove(fs::u8path(m.folder() + "/qctrl.dat")); },
       false,
       {"error init file=",
        "qctrl.dat: RecordWriter fails: the control file cannot be read "
        "(not found), so there is no product"}},
      {"no product",
       [](TestRoot&, ModuleCopy& m) { m.WriteBeside("qctrl.dat", "[common]\r\nproduct=0\r\n"); },
       false,
       {"error init file=",
        "qctrl.dat: RecordWriter fails: [common] product is missing or 0 in "
        "the control file"}},
      {"a data folder that cannot be made",
       [](TestRoot& root, ModuleCopy& m) {
         // The machine's data folder would lie below a file, and the module's folder, used in
         // its place, holds a file named like the first folder of the cache's path.
         root.Write("file", "x");
         root.SetCommonAppData(root.Native("file/ProgramData"));
         m.WriteBeside("Varnel", "x");
       },
       false,
       {"error init: RecordWriter: no cache folder, so no record can be saved: the "
        "machine-wide data folder ",
#if !defined(_WIN32)
        "file/ProgramData ",  // the POSIX backend names the folder it could not make
#endif
        "cannot be made (", "), so the module's folder is used in its place; ",
        "Varnel is not a plain folder (a link or a file)",
        "error save: the record of table ev is not saved: there is no cache folder: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot root;
    ModuleCopy module(root, "module");
    module.WriteBeside("qfmt.dat", "tolva_public:1 type:byte\r\nev:5 n:int\r\n");
    module.WriteBeside("qctrl.dat", "[common]\r\nproduct=1\r\n");
    c.setup(root, module);
    module.Load();
    std::vector<Seen> seen;
    auto set = module.Symbol<int (*)(QtLogHandler, void*, int32_t)>("SetLogHandler");
    ASSERT_EQ(set(&Collect, &seen, QTELREC_LOG_ERROR), 1);
    if (c.sender) {
      EXPECT_EQ(module.Make<ReportSender>(QTELREC_ID_REPORT_SENDER)->Init(), 0);
    } else {
      auto w = module.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
      if (w->Init() == 1) {  // the writer is ready, but its save has nowhere to go
        w->SetTable(u"ev");
        w->AddInt(u"n", 1);
        EXPECT_EQ(w->SaveToCache(0), 0);
      }
    }
    std::string all;
    for (const Seen& e : seen) all += e.line + "\n";
    size_t at = 0;
    for (const std::string& fragment : c.lines) {
      size_t found = all.find(fragment, at);
      ASSERT_NE(found, std::string::npos) << fragment << "\nin:\n" << all;
      at = found + fragment.size();
    }
    EXPECT_EQ(set(nullptr, nullptr, QTELREC_LOG_OFF), 1);
  }
}

#if !defined(_WIN32)
// Settings files that a package installs as links beside the module load as the files they
// lead to, and the log says nothing wrong of them.
TEST(UndeliveredTest, SettingsFilesInstalledAsLinksLoadWithoutAWord) {
  TestRoot root;
  ModuleCopy module(root, "module");
  root.Write("package/qfmt.dat", "tolva_public:1 type:byte\r\nev:5 n:int\r\n");
  root.Write("package/qctrl.dat", "[common]\r\nproduct=1\r\n");
  for (const char* name : {"qfmt.dat", "qctrl.dat"}) {
    fs::create_symlink(fs::u8path(root.Native(std::string("package/") + name)),
                       fs::u8path(module.folder() + "/" + name));
  }
  module.Load();
  std::vector<Seen> seen;
  auto set = module.Symbol<int (*)(QtLogHandler, void*, int32_t)>("SetLogHandler");
  ASSERT_EQ(set(&Collect, &seen, QTELREC_LOG_ERROR), 1);
  auto w = module.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
  ASSERT_EQ(w->Init(), 1);
  w->SetTable(u"ev");
  w->AddInt(u"n", 1);
  EXPECT_EQ(w->SaveToCache(0), 1);
  std::string all;
  for (const Seen& e : seen) all += e.line + "\n";
  EXPECT_EQ(all, "");
  EXPECT_EQ(set(nullptr, nullptr, QTELREC_LOG_OFF), 1);
}
#endif

}  // namespace
}  // namespace qtelrec
