// Hostile files planted in the machine-wide data folders, as anyone who may write there could:
// links to files and folders elsewhere, link loops, pipes where the module expects its files.
// Each case runs the module's call in a child process under a deadline and checks that the
// call returned, gave the expected result, and changed nothing outside the test root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "collector/ingest/protocol.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"
#include "support/bounded_run.h"
#include "support/fake_helper.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

namespace fs = std::filesystem;
using testing::ModuleCopy;
using testing::OutsideFolder;
using testing::TestRoot;

// The formats give each table its number, so pub is table 1 and a is table 11. The hand-written
// bytes in this file follow them: they start with the table number in two bytes, low byte first,
// then the column value, so 01 00 07 is pub with 7 in its one-byte column.
constexpr char kFormats[] = "pub:1 type:byte\r\na:11 n:int\r\ndaily:12 n:int\r\n";
constexpr char kData[] = "ProgramData/Varnel/PLX/";
constexpr char kCache[] = "ProgramData/Varnel/PLX/qich3/";
constexpr char kQueue[] = "ProgramData/Varnel/PLX/QCLT/plx2/";

// A record of table a holding 7, and its cache file name.
const std::string kRecord("\x0b\x00\x07\x00\x00\x00", 6);
// The name carries table number 11 and the CRC-32 of kRecord in hex. A planted file with this name
// and these bytes therefore agrees with its own name, so a case that sees it skipped cannot owe
// that to a checksum mismatch.
std::string RecordName() {
  char name[64];
  std::snprintf(name, sizeof name, "11-%x-5f5e1000-1.ich",
                platform::Crc32(kRecord.data(), kRecord.size()));
  return name;
}

// One suite installation with the test double of the HTTP helper accepting everything.
class Installation {
 public:
  // The files beside the module have to be in place before Load, because the settings are read at
  // load. Public info is saved here too, so each case starts from a complete installation and
  // differs from it by what its plant step does.
  Installation() : module_(root_, "module") {
    module_.WriteBeside("qfmt.dat", kFormats);
    module_.WriteBeside("qctrl.dat",
                        "[common]\r\nproduct=3\r\nserver1=http://one/c/\r\n"
                        "[a]\r\npriority=1\r\n[daily]\r\npriority=1\r\n");
    testing::PlaceHelperInWorkFolder(root_, QTELREC_FAKE_HELPER_FILE);
    fake_.Reply(collector::BuildReply("[common]\r\nresult=1\r\ntime=9\r\n"));
    root_.MakeFolder(kCache);
    root_.MakeFolder(kQueue);
    module_.Load();
    auto info = module_.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
    info->Init();
    info->SavePublicInfo("\x01\x00\x07", 3);
  }

  int Requests() { return fake_.Requests(); }
  // Plain reply text for the cases that go through LegacyUploadQueue, where the constructor's
  // reply goes through BuildReply first. Those cases call it from their plant step.
  void LegacyReplies() { fake_.Reply("[common]\r\nresult=1\r\ntime=9\r\n"); }

  // A failed Init gives 0 without calling use, so a case expecting 0 covers both a refused Init
  // and a refused operation. The object is released before the return, which keeps its teardown
  // under the deadline when a case's call runs this.
  int Writer(const std::function<int(RecordWriter*)>& use) {
    auto w = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
    int result = w->Init() == 1 ? use(w.get()) : 0;
    w.reset();
    return result;
  }
  int Sender(const std::function<int(ReportSender*)>& use) {
    auto s = module_.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
    int result = s->Init() == 1 ? use(s.get()) : 0;
    s.reset();
    return result;
  }
  int Decoder(const std::function<int(RecordDecoder*)>& use) {
    auto d = module_.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER);
    int result = d->Init() == 1 ? use(d.get()) : 0;
    d.reset();
    return result;
  }
  // The sent and failed counts are dropped. The cases judge the upload by its return value and by
  // the number of requests the fake helper saw.
  int UploadQueue() {
    auto upload =
        module_.Symbol<int (*)(int32_t, QtTextBuffer*, int32_t*, int32_t*)>("LegacyUploadQueue");
    int32_t sent = 0, failed = 0;
    return upload(-1, nullptr, &sent, &failed);
  }
  // The length passed in counts char16_t units, not bytes: 64 for a buffer of 64.
  int MachineId() {
    auto get = module_.Symbol<int (*)(char16_t*, const char16_t*, uint32_t*)>("LegacyGetMachineId");
    char16_t buffer[64];
    uint32_t length = 64;
    return get(buffer, nullptr, &length);
  }

  // Missing parent folders are created, but the name itself must be free: create_symlink throws if
  // something is already there. That is why cases that turn an existing folder into a link remove
  // the folder first.
  void Link(const std::string& relative, const std::string& target) const {
    fs::create_directories(fs::path(root_.Native(relative)).parent_path());
    fs::create_symlink(target, root_.Native(relative));
  }
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. Module code that opens such a name as an ordinary file would hang, which the deadline in
  // the test loop turns into a failure.
  void Pipe(const std::string& relative) const {
    fs::create_directories(fs::path(root_.Native(relative)).parent_path());
    ASSERT_EQ(mkfifo(root_.Native(relative).c_str(), 0666), 0);
  }
  bool IsLink(const std::string& relative) const {
    return fs::is_symlink(fs::symlink_status(root_.Native(relative)));
  }
  // Looks at the name itself without following or opening it, so a link whose target is gone still
  // counts as present and a pipe cannot block the test.
  bool Stays(const std::string& relative) const {
    return fs::symlink_status(root_.Native(relative)).type() != fs::file_type::not_found;
  }
  // Moves a file beside the module into a package folder outside and links it back, as a
  // package manager (GNU Stow, Nix, alternatives) installs it.
  void LinkFromPackage(const std::string& name, const OutsideFolder& package) const {
    // The rename both fills the package and frees the name for the link. It throws if the file is
    // missing or if the two folders are on different file systems.
    fs::rename(module_.folder() + "/" + name, package.Native(name));
    fs::create_symlink(package.Native(name), module_.folder() + "/" + name);
  }

  // Order matters: fake_ and module_ are built from root_, and destruction runs in reverse, so the
  // module copy goes before the folders it works in.
  TestRoot root_;

  testing::FakeHelper fake_{root_};
  ModuleCopy module_;
};

// One row of the table. plant runs in the parent, call in a child process, check in the parent
// again. Memory changed by call is lost with the child, so check relies on the files left behind
// and on the fake's request count.
struct HostileCase {
  const char* what;
  // Plants the hostile files (and outside files they point at).
  std::function<void(Installation&, const OutsideFolder&)> plant;
  std::function<int(Installation&)> call;
  // For the send and upload calls, 1 does not mean something was sent: a folder whose sole entry
  // is skipped also gives 1. Cases where that matters check the request count as well.
  int expected;
  // What else must hold afterwards, in the parent.
  std::function<void(Installation&)> check;
};

TEST(HostileFilesTest, PlantedLinksAndPipesNeitherLeadOutNorBlock) {
  // Bait for every case. The folder holds a well-formed cache record and a queue file, so
  // following a link into it would show up as a request or as a changed snapshot.
  auto outside_files = [](const OutsideFolder& out) {
    out.Write("victim.txt", "keep me");
    out.Write("read-only.txt", "keep me read-only", 0444);
    out.Write("folder/" + RecordName(), kRecord);
    out.Write("folder/1_aa.qio", "queued elsewhere");
  };
  auto save = [](Installation& in) {
    return in.Writer([](RecordWriter* w) {
      w->SetTable(u"a");
      w->AddInt(u"n", 7);
      return w->SaveToCache(0);
    });
  };
  auto send_cached = [](Installation& in) {
    return in.Sender([](ReportSender* s) { return s->SendCached(nullptr); });
  };
  auto clear_cache = [](Installation& in) {
    return in.Sender([](ReportSender* s) { return s->ClearCache(); });
  };
  auto no_request = [](Installation& in) { EXPECT_EQ(in.Requests(), 0); };
  auto send_daily = [](Installation& in) {
    return in.Writer([](RecordWriter* w) {
      w->SetTable(u"daily");
      w->AddInt(u"n", 1);
      return w->SendOnSchedule(86400);
    });
  };
  // Sent, and sent again at the next call: nothing recorded the first send.
  auto sent_and_still_due = [send_daily](Installation& in) {
    EXPECT_EQ(in.Requests(), 1);
    // This second send runs in the parent, outside the deadline. The parent's module never saw the
    // child's memory, so a record of the first send could reach it only through the disk; had
    // there been one, the count would stay at 1.
    EXPECT_EQ(send_daily(in), 1);
    EXPECT_EQ(in.Requests(), 2);
  };

  const HostileCase cases[] = {
      {"a link at a schedule file is replaced, not written through",
       [](Installation& in, const OutsideFolder& out) {
         in.Link(std::string(kCache) + "config/daily.dat", out.Native("victim.txt"));
       },
       [](Installation& in) {
         return in.Writer([](RecordWriter* w) {
           w->SetTable(u"daily");
           w->AddInt(u"n", 1);
           return w->SendOnSchedule(86400);
         });
       },
       1,
       [](Installation& in) {
         // Both checks are needed. is_regular_file follows links, so it would also be true for an
         // untouched link to victim.txt.
         EXPECT_FALSE(in.IsLink(std::string(kCache) + "config/daily.dat"));
         EXPECT_TRUE(
             fs::is_regular_file(in.root_.Native(std::string(kCache) + "config/daily.dat")));
       }},
      {"a link at the schedule folder: the report is sent, nothing is written through it",
       [](Installation& in, const OutsideFolder& out) {
         in.Link(std::string(kCache) + "config", out.path());
       },
       send_daily, 1,
       [sent_and_still_due](Installation& in) {
         sent_and_still_due(in);
         EXPECT_TRUE(in.IsLink(std::string(kCache) + "config"));
       }},
      {"a file at the schedule folder's name: the report is sent, the file stays as it was",
       [](Installation& in, const OutsideFolder&) {
         in.root_.Write(std::string(kCache) + "config", "not a folder");
       },
       send_daily, 1,
       [sent_and_still_due](Installation& in) {
         sent_and_still_due(in);
         EXPECT_EQ(in.root_.Read(std::string(kCache) + "config"), "not a folder");
       }},
      {"a link named like a cache file is never read, sent or deleted",
       [](Installation& in, const OutsideFolder& out) {
         // The target is a valid record under its matching name, so being a link is the one thing
         // that sets this entry apart from a real cache file.
         in.Link(kCache + RecordName(), out.Native("folder/" + RecordName()));
       },
       send_cached, 1,
       [](Installation& in) {
         EXPECT_EQ(in.Requests(), 0);
         EXPECT_TRUE(in.IsLink(kCache + RecordName()));
       }},
      {"clearing the cache removes a link itself, never what it leads to",
       [](Installation& in, const OutsideFolder& out) {
         // One link leads to a file and one to a folder. A recursive delete that followed the
         // second would empty the outside folder, and changing permissions before deleting would
         // act on the target of the first.
         in.Link(kCache + RecordName(), out.Native("read-only.txt"));
         in.Link(std::string(kCache) + "elsewhere", out.Native("folder"));
       },
       clear_cache, 1,
       [](Installation& in) {
         EXPECT_FALSE(in.Stays(kCache + RecordName()));
         EXPECT_FALSE(in.Stays(std::string(kCache) + "elsewhere"));
       }},
      {"clearing the cache removes a pipe's name without opening it",
       [](Installation& in, const OutsideFolder&) { in.Pipe(kCache + RecordName()); }, clear_cache,
       1, [](Installation& in) { EXPECT_FALSE(in.Stays(kCache + RecordName())); }},
      {"clearing the cache answers 0 while a name it cannot give stays",
       [](Installation& in, const OutsideFolder&) {
         // The bytes ff and fe never occur in valid UTF-8, so this name has no proper UTF-16 form.
         // Beside it are an ordinary record, which must still go, and a subfolder, which must
         // stay.
         std::ofstream(in.root_.Native(std::string(kCache) + "\xff\xfe.ich")) << "x";
         in.root_.Write(kCache + RecordName(), kRecord);
         in.root_.MakeFolder(std::string(kCache) + "sub");
       },
       clear_cache, 0,
       [](Installation& in) {
         EXPECT_TRUE(in.Stays(std::string(kCache) + "\xff\xfe.ich"));
         EXPECT_FALSE(in.Stays(kCache + RecordName()));  // the others still go
         EXPECT_TRUE(in.Stays(std::string(kCache) + "sub"));
       }},
      {"a cache folder that is a link is neither sent from nor emptied (send)",
       [](Installation& in, const OutsideFolder& out) {
         fs::remove_all(in.root_.Native(kCache));
         // The path is spelled out without the trailing slash of kCache. With the slash,
         // parent_path would be the cache folder itself, and Link would create it as a real folder
         // before trying to place the link.
         in.Link("ProgramData/Varnel/PLX/qich3", out.Native("folder"));
       },
       send_cached, 0, no_request},
      {"a cache folder that is a link is neither sent from nor emptied (clear)",
       [](Installation& in, const OutsideFolder& out) {
         fs::remove_all(in.root_.Native(kCache));
         in.Link("ProgramData/Varnel/PLX/qich3", out.Native("folder"));
       },
       clear_cache, 0, nullptr},
      {"a product data folder that is a link takes no record",
       [](Installation& in, const OutsideFolder& out) {
         fs::remove_all(in.root_.Native("ProgramData/Varnel"));
         // The link sits two levels above the cache folder. Folders or records created through it
         // would land in the outside folder and break the snapshot comparison.
         in.Link("ProgramData/Varnel", out.path());
       },
       save, 0, nullptr},
      {"a queue folder's link to another folder is not entered",
       [](Installation& in, const OutsideFolder& out) {
         in.LegacyReplies();
         in.Link(std::string(kQueue) + "elsewhere", out.Native("folder"));
       },
       [](Installation& in) { return in.UploadQueue(); }, 1, no_request},
      {"a link loop in the queue folder posts its one real file once",
       [](Installation& in, const OutsideFolder&) {
         // The refusal is what makes the count meaningful. If the file were accepted and removed,
         // a second visit through the loop would find nothing, and one request would prove little.
         in.fake_.Reply("[common]\r\nresult=0\r\n");  // refused: it stays
         in.root_.Write(std::string(kQueue) + "1_bb.qio", "queued");
         // The link leads back to the folder that holds it, so the same file is also reachable as
         // loop/1_bb.qio, loop/loop/1_bb.qio and so on.
         in.Link(std::string(kQueue) + "loop", in.root_.Native(kQueue));
       },
       [](Installation& in) { return in.UploadQueue(); }, 1,
       [](Installation& in) {
         EXPECT_EQ(in.Requests(), 1);
         EXPECT_TRUE(in.root_.Exists(std::string(kQueue) + "1_bb.qio"));
       }},
      {"a queue folder chain with a link is refused",
       [](Installation& in, const OutsideFolder& out) {
         in.LegacyReplies();
         fs::remove_all(in.root_.Native("ProgramData/Varnel/PLX/QCLT"));
         // The link is one level above the queue folder, and plx2 behind it is a real folder with
         // a file to send. Checking the last folder alone would miss the link.
         in.Link("ProgramData/Varnel/PLX/QCLT", out.path());
         out.Write("plx2/1_cc.qio", "queued elsewhere");
       },
       [](Installation& in) { return in.UploadQueue(); }, 0, no_request},
      {"a pipe named like a cache file does not block the upload",
       [](Installation& in, const OutsideFolder&) { in.Pipe(kCache + RecordName()); }, send_cached,
       1, no_request},
      {"a pipe named like a cache file does not block the decoder",
       [](Installation& in, const OutsideFolder&) { in.Pipe(kCache + RecordName()); },
       [](Installation& in) {
         return in.Decoder(
             [](RecordDecoder* d) { return d->DecodeFile(testing::U16(RecordName()).c_str()); });
       },
       0, nullptr},
      {"a pipe at the downloaded control file does not block a save",
       [](Installation& in, const OutsideFolder&) { in.Pipe(std::string(kData) + "qnetctrl.dat"); },
       save, 1, nullptr},
      {"settings files beside the module that are links into a package are read",
       [](Installation& in, const OutsideFolder& out) {
         in.module_.WriteBeside("qfmtvalue.dat", testing::Utf16FileBytes(u"[a]\rn=42\r"));
         for (const char* name : {"qfmt.dat", "qfmtvalue.dat", "qctrl.dat", "QTelrecCommon.dat"})
           in.LinkFromPackage(name, out);
         in.module_.Unload();  // read afresh by the next load
         in.module_.Load();
       },
       [](Installation& in) {
         // Looked up here, after the plant step has reloaded the module; a pointer taken before
         // the unload would no longer be valid.
         auto save = in.module_.Symbol<int (*)(const char16_t*, const char16_t*)>("SaveTextRecord");
         if (save(u"a", u"") != 1) return 0;
         return in.Sender([](ReportSender* s) { return s->SendCached(nullptr); });
       },
       1,
       [](Installation& in) {
         ASSERT_EQ(in.Requests(), 1);
         std::string body = in.fake_.Body(1);
         // 0b 00 is table 11 and 2a 00 00 00 is 42, the value qfmtvalue.dat gives for n. The end
         // of the body thus shows that the linked settings files were really read.
         EXPECT_EQ(body.substr(body.size() - 6), std::string("\x0b\x00\x2a\x00\x00\x00", 6));
         EXPECT_TRUE(in.IsLink("module/qctrl.dat"));
       }},
      {"a link beside the module to a pipe does not block Init",
       [](Installation& in, const OutsideFolder& out) {
         fs::remove(in.root_.Native("module/qfmt.dat"));
         // The pipe itself lies outside the root and the module folder gets a link to it, so
         // recognising a pipe here means looking at what the link leads to.
         ASSERT_EQ(mkfifo(out.Native("qfmt.dat").c_str(), 0666), 0);
         in.Link("module/qfmt.dat", out.Native("qfmt.dat"));
       },
       save, 0, nullptr},
      {"a pipe at the table formats does not block Init",
       [](Installation& in, const OutsideFolder&) {
         fs::remove(in.root_.Native("module/qfmt.dat"));
         in.Pipe("module/qfmt.dat");
       },
       save, 0, nullptr},
      {"a pipe at the identity file does not block the identifier",
       [](Installation& in, const OutsideFolder&) { in.Pipe(std::string(kData) + "hg.dat"); },
       [](Installation& in) { return in.MachineId(); }, 1, nullptr},
      {"a pipe named like a queue file does not block the queue upload",
       [](Installation& in, const OutsideFolder&) {
         in.LegacyReplies();
         in.Pipe(std::string(kQueue) + "1_dd.qio");
       },
       [](Installation& in) { return in.UploadQueue(); }, 1, no_request},
  };
  // Each case gets a new outside folder and a new installation, so what one case plants or sends
  // cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutsideFolder outside;
    outside_files(outside);
    Installation installation;
    c.plant(installation, outside);
    // Taken after planting, because several cases add outside files of their own, such as the
    // package files and the second queue file. Taken earlier, it would report those as changes.
    auto before = outside.Snapshot();
    testing::BoundedResult run = testing::RunBounded([&] { return c.call(installation); }, 20);
    EXPECT_TRUE(run.finished) << "blocked or died";
    EXPECT_EQ(run.result, c.expected);
    // Compared before check runs, since some checks call the module again; the comparison covers
    // the child's call alone.
    EXPECT_EQ(outside.Snapshot(), before) << "something outside the root changed";
    if (c.check) c.check(installation);
  }
}

}  // namespace
}  // namespace qtelrec
