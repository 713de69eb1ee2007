// Reliability: the module loaded, used and unloaded many times in one process without growth;
// cache uploads against a faulty collector lose no record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "collector/ingest/protocol.h"
#include "qtelrec/qtelrec.h"
#include "support/collector_process.h"
#include "support/fake_helper.h"
#include "support/module_copy.h"
#include "support/process.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::CollectorProcess;
using testing::IsLoaded;
using testing::LoadedObjects;
using testing::ModuleCopy;
using testing::OpenFiles;
using testing::ResidentKiB;
using testing::TestRoot;
using testing::U16;

constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int s:string\r\n";

class ReliabilityTest : public ::testing::Test {
 protected:
  ReliabilityTest() {
    root_.MakeFolder("work");
    fake_.Reply(collector::BuildReply("[common]\r\nresult=1\r\n"));
  }
  void Helper(const char* file) { testing::PlaceHelperInWorkFolder(root_, file); }
  // The fake helper, and a module of product 2 with its public information saved, loaded.
  void Install(ModuleCopy* module) {
    Helper(QTELREC_FAKE_HELPER_FILE);
    module->WriteBeside("qfmt.dat", kFormats);
    module->WriteBeside("qctrl.dat", "[common]\r\nproduct=2\r\n");
    module->Load();
    auto info = module->Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
    info->Init();
    info->SavePublicInfo("\x01\x00\x07", 3);
  }
  TestRoot root_;
  testing::FakeHelper fake_{root_};
};

// One load: a record cached, a batch sent, everything released, the module unloaded.
void UseOnce(ModuleCopy* module) {
  module->Load();
  auto w = module->Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
  ASSERT_EQ(w->Init(), 1);
  w->SetTable(u"ev");
  w->AddFields(u"n=1&s=load");
  ASSERT_EQ(w->SaveToCache(1), 1);
  auto s = module->Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
  ASSERT_EQ(s->Init(), 1);
  ASSERT_EQ(s->AddRecord(w->GetEncodedData(), w->GetEncodedSize()), 1);
  ASSERT_EQ(s->SendBatch(), 1);
  s.reset();
  w.reset();
  module->Unload();
}

TEST_F(ReliabilityTest, LoadingAndUnloadingAThousandTimesLeavesNothingBehind) {
  ModuleCopy module(root_, "module");
  Install(&module);
  module.Unload();

  // The first loads pin system libraries that stay for good (the crypto library and the
  // character-set converters); the module and its helper must go every time.
  for (int i = 0; i < 100; ++i) UseOnce(&module);
  size_t objects = LoadedObjects();
  size_t files = OpenFiles();
  size_t resident = ResidentKiB();
  size_t free_slot = testing::FirstFreeThreadSlot();
  for (int i = 0; i < 900; ++i) {
    UseOnce(&module);
    ASSERT_EQ(LoadedObjects(), objects) << "after " << i;
    ASSERT_FALSE(IsLoaded(testing::ModuleFile("qtelrec"))) << "after " << i;
    ASSERT_FALSE(IsLoaded(testing::ModuleFile("qtoolupd"))) << "after " << i;
    // The runtime linked into a Windows module takes a slot at each load; the unload gives
    // it back.
    ASSERT_EQ(testing::FirstFreeThreadSlot(), free_slot) << "after " << i;
  }
  // None more than before: handles that earlier tests of the process left to be closed (a
  // child's, a finished thread's) may go meanwhile.
  EXPECT_LE(OpenFiles(), files);
#if defined(__SANITIZE_ADDRESS__)
  (void)resident;  // the sanitizer holds freed memory in quarantine: resident size says nothing
#else
  EXPECT_LT(ResidentKiB(), resident + 4096) << "resident memory grew from " << resident << " KiB";
#endif
  EXPECT_EQ(fake_.Requests(), 1000);
}

// The helper is loaded while an object that can send lives (or a legacy post runs). On POSIX it
// then stays until the module is unloaded, so that a host that releases its objects between
// sends keeps it and its connections. On Windows it goes with the last of them, on the caller's
// thread, while the module stays loaded: never from inside the module's unload, under the
// loader lock.
TEST_F(ReliabilityTest, TheHelperStaysUntilTheModulesUnloadWhereThatMayUnloadIt) {
#if defined(_WIN32)
  constexpr bool kStays = false;
#else
  constexpr bool kStays = true;
#endif
  ModuleCopy module(root_, "module");
  Install(&module);
  // This test's helper (another test's helper of the same name may stay loaded meanwhile).
  auto helper_loaded = [&] {
    return testing::IsLoadedFrom(root_.Native("work/" + testing::ModuleFile("qtoolupd")));
  };
  auto w = module.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
  ASSERT_EQ(w->Init(), 1);
  w->SetTable(u"ev");
  w->AddFields(u"n=1&s=x");
  ASSERT_EQ(w->SaveToCache(1), 1);  // encodes the record
  auto s = module.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
  ASSERT_EQ(s->Init(), 1);
  ASSERT_EQ(s->AddRecord(w->GetEncodedData(), w->GetEncodedSize()), 1);
  ASSERT_EQ(s->SendBatch(), 1);
  ASSERT_EQ(s->AddRecord(w->GetEncodedData(), w->GetEncodedSize()), 1);
  ASSERT_EQ(s->SendBatch(), 1);
  EXPECT_TRUE(helper_loaded());
  w.reset();
  EXPECT_TRUE(helper_loaded());  // the sender still holds it
  s.reset();
  EXPECT_EQ(helper_loaded(), kStays);
  // A legacy post holds it for its call.
  auto post = module.Symbol<int (*)(uint32_t, uint32_t)>("LegacyPostReport2");
  ASSERT_NE(post, nullptr);
  post(1, 2);
  EXPECT_EQ(fake_.Requests(), 3);
  EXPECT_EQ(helper_loaded(), kStays);
  EXPECT_TRUE(IsLoaded(testing::ModuleFile("qtelrec")));
  module.Unload();
  EXPECT_FALSE(helper_loaded());
}

TEST_F(ReliabilityTest, FaultyCollectorsLoseNoCachedRecord) {
  Helper(QTELREC_HELPER_FILE);
  root_.Write("collector/qfmt.dat", kFormats);
  struct Case {
    const char* fault;  // empty: no collector at all
    int result;
  } cases[] = {{"refuse", 0},    {"wrong-crc", 0}, {"wrong-length", 0}, {"close", 0}, {"cut", 0},
               {"delay=200", 1}, {"", 0}};
  int n = 0;
  for (const auto& c : cases) {
    std::string db = root_.Native("collector/db" + std::to_string(++n));
    std::unique_ptr<CollectorProcess> collector;
    std::string url = "http://127.0.0.1:9/c/";  // nothing listens on the discard port
    if (*c.fault != '\0') {
      collector = std::make_unique<CollectorProcess>(root_.Native("collector/qfmt.dat"), db,
                                                     std::vector<std::string>{"--fault", c.fault});
      url = collector->base_url() + "/c/";
    }
    ModuleCopy module(root_, "module" + std::to_string(n));
    module.WriteBeside("qfmt.dat", kFormats);
    module.WriteBeside("qctrl.dat", "[common]\r\nproduct=2\r\nserver2=" + url + "\r\n");
    module.Load();
    auto info = module.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
    info->Init();
    info->SavePublicInfo("\x01\x00\x07", 3);
    info.reset();
    // A run of records, one of them damaged on disk (its checksum fails: deleted on purpose).
    std::set<std::string> written;
    auto w = module.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
    ASSERT_EQ(w->Init(), 1);
    for (int i = 0; i < 60; ++i) {
      w->Reset();
      w->SetTable(u"ev");
      std::u16string s = u"n=" + U16(std::to_string(i)) + u"&s=record " + U16(std::to_string(i));
      w->AddFields(s.c_str());
      ASSERT_EQ(w->SaveToCache(0), 1);
      written.insert("ev:5&n=" + std::to_string(i) + "&s=record " + std::to_string(i));
    }
    w.reset();
    std::string cache = root_.Native("ProgramData/Varnel/PLX/qich2/");
    root_.Write("ProgramData/Varnel/PLX/qich2/5-1a2b3c4d-1-1.ich", "damaged");
    auto s = module.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
    ASSERT_EQ(s->Init(), 1);
    EXPECT_EQ(s->SendCached(nullptr), c.result) << c.fault;
    s.reset();

    // Every record is stored by the collector or still in the cache.
    std::set<std::string> accounted;
    auto d = module.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER);
    ASSERT_EQ(d->Init(), 1);
    for (const auto& e : std::filesystem::directory_iterator(cache)) {
      std::string name = e.path().filename().string();
      if (d->DecodeFile(U16(name).c_str()) == 1) accounted.insert(testing::U8(d->GetText()));
      std::filesystem::remove(e.path());  // the next case starts with an empty cache
    }
    d.reset();
    module.Unload();
    if (collector) {
      collector->Stop();
      for (const auto& r : testing::StoredRecords(db)) accounted.insert(r.decoded);
    }
    for (const auto& record : written) {
      EXPECT_EQ(accounted.count(record), 1u) << c.fault << ": lost " << record;
    }
  }
}

}  // namespace

// A host thread that calls into the module and keeps running while the module is loaded and
// unloaded by another thread: nothing stays behind for it either (the runtime inside a
// Windows module keeps a record with two handles for a thread that made its first one-time
// initialisation; that is the loading thread, whose record the unload gives back).
TEST_F(ReliabilityTest, AThreadThatOutlivesEachLoadKeepsNothingOfIt) {
  ModuleCopy module(root_, "module");
  module.WriteBeside("qfmt.dat", kFormats);
  module.WriteBeside("qctrl.dat", "[common]\r\nproduct=2\r\n");
  constexpr int kLoads = 200;
  std::atomic<int> step{0};  // odd: loaded, the worker's turn; even: the worker is done
  std::atomic<int> saved{0};
  auto work = [&](int i) {
    while (step.load() != 2 * i + 1) std::this_thread::yield();
    auto w = module.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
    if (w->Init() == 1) {
      w->SetTable(u"ev");
      w->AddFields(u"n=1&s=worker");
      saved += w->SaveToCache(1);
    }
    w.reset();
    step.store(2 * i + 2);
  };
  auto cycle = [&](int i) {
    module.Load();
    step.store(2 * i + 1);
    while (step.load() != 2 * i + 2) std::this_thread::yield();
    module.Unload();
  };
  std::thread worker([&] {
    for (int i = 0; i < kLoads; ++i) work(i);
  });
  for (int i = 0; i < 10; ++i) cycle(i);
  size_t objects = LoadedObjects();
  size_t files = OpenFiles();
  size_t free_slot = testing::FirstFreeThreadSlot();
  for (int i = 10; i < kLoads; ++i) cycle(i);
  worker.join();
  EXPECT_EQ(saved.load(), kLoads);
  EXPECT_EQ(LoadedObjects(), objects);
  EXPECT_LE(OpenFiles(), files);  // the system may close some of its own meanwhile
  EXPECT_EQ(testing::FirstFreeThreadSlot(), free_slot);
}

}  // namespace qtelrec
