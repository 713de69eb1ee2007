// The module as a caller sees it: a copy loaded at run time, reached through the public header.
#include <gtest/gtest.h>

#include "qtelrec/qtelrec.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::ModuleCopy;
using testing::TestRoot;

// Each test gets a freshly loaded copy in its own root. Members are destroyed in reverse order, so
// module_ goes before the root_ it was built from, and objects held in a test's locals go before
// both.
class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest() : module_(root_, "module") { module_.Load(); }
  TestRoot root_;
  ModuleCopy module_;
};

// The whole string must match, with only letter case free: braces, a trailing space or a missing
// last character each yield no object, and so do an empty and a null identifier.
TEST_F(ModuleTest, FactoryMatchesWholeIdentifiersIgnoringCase) {
  struct Case {
    const char16_t* id;
    bool made;
  } cases[] = {
      {QTELREC_ID_RECORD_WRITER, true},
      {u"2c14b686-5925-45E2-a3aa-12f87fae181c", true},
      {QTELREC_ID_REPORT_SENDER, true},
      {QTELREC_ID_RECORD_DECODER, true},
      {QTELREC_ID_PUBLIC_INFO, true},
      {u"{2C14B686-5925-45e2-A3AA-12F87FAE181C}", false},
      {u"2C14B686-5925-45e2-A3AA-12F87FAE181C ", false},
      {u"2C14B686-5925-45e2-A3AA-12F87FAE181", false},
      {u"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    void* object = module_.Create(c.id);
    EXPECT_EQ(object != nullptr, c.made);
    // One cast serves all four classes because Release sits at position 2 in each table, after
    // DeleteSelf and Init. Moving it in one class would make this call a different operation.
    if (object != nullptr)
      static_cast<QtRecordWriter*>(object)->table->Release(static_cast<QtRecordWriter*>(object));
  }
}

// Each identifier gives its own class: the tables differ, and the object answers as that
// class does at a position only it has.
TEST_F(ModuleTest, EachIdentifierMakesItsOwnClassAndTwoCallsTwoObjects) {
  // The held_ variables own the objects until the test ends; the raw pointers below only borrow
  // them and must not be released separately.
  auto held_writer = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
  auto held_writer2 = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
  auto held_sender = module_.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
  auto held_decoder = module_.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER);
  auto held_info = module_.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
  RecordWriter* writer = held_writer.get();
  RecordWriter* writer2 = held_writer2.get();
  ReportSender* sender = held_sender.get();
  RecordDecoder* decoder = held_decoder.get();
  PublicInfo* info = held_info.get();
  // Stops the test before the table reads below could dereference a null object.
  ASSERT_TRUE(writer && writer2 && sender && decoder && info);
  EXPECT_NE(writer, writer2);
  // The first pointer-sized word of an object is the address of its function table, so reading it
  // identifies the class without calling anything.
  void* tables[] = {*reinterpret_cast<void**>(writer), *reinterpret_cast<void**>(sender),
                    *reinterpret_cast<void**>(decoder), *reinterpret_cast<void**>(info)};
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(tables[i], tables[j]);
  }
  // Two objects of one class share a table even though they are distinct objects.
  EXPECT_EQ(*reinterpret_cast<void**>(writer), *reinterpret_cast<void**>(writer2));
  EXPECT_EQ(info->Init(), 1);
  EXPECT_EQ(info->Reserved5(1, 2), 0);
  EXPECT_EQ(info->Reserved9(), 0);
  // Nothing has been decoded yet, so the text must be an empty string; a null pointer would fail
  // this comparison.
  EXPECT_STREQ(reinterpret_cast<const char*>(decoder->GetText()), "");
}

#if defined(__GNUC__) && !defined(__clang__)
// With GCC a bound pointer to a virtual member resolves through the object's table: the
// function the C++ view calls for each operation must be the C view's entry of the same
// position.
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#define QT_RESOLVE(object, Class, op) ((void*)((object)->*(&Class::op)))

// An object starts with a pointer to its table, and the table is an array of function addresses,
// hence the two levels of indirection.
void* const* RawTable(void* object) { return *static_cast<void* const* const*>(object); }

// Each list below names the operations in table order, and its index is the position compared:
// Release is entry 2, Reserved17 is entry 17 of the writer's 18. The functions are only resolved,
// never called. An operation added to or moved in a class must change at the same place in the C
// table and in this list.
TEST_F(ModuleTest, CppAndCViewsAgreeOnEveryPosition) {
  auto held_w = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
  RecordWriter* w = held_w.get();
  std::vector<void*> writer_view = {
      QT_RESOLVE(w, RecordWriter, DeleteSelf),     QT_RESOLVE(w, RecordWriter, Init),
      QT_RESOLVE(w, RecordWriter, Release),        QT_RESOLVE(w, RecordWriter, SetTable),
      QT_RESOLVE(w, RecordWriter, AddFields),      QT_RESOLVE(w, RecordWriter, AddInt),
      QT_RESOLVE(w, RecordWriter, AddString),      QT_RESOLVE(w, RecordWriter, AddBinary),
      QT_RESOLVE(w, RecordWriter, SaveToCache),    QT_RESOLVE(w, RecordWriter, SendNow),
      QT_RESOLVE(w, RecordWriter, SendOnSchedule), QT_RESOLVE(w, RecordWriter, GetReplyText),
      QT_RESOLVE(w, RecordWriter, GetReplyValue),  QT_RESOLVE(w, RecordWriter, Validate),
      QT_RESOLVE(w, RecordWriter, GetEncodedData), QT_RESOLVE(w, RecordWriter, GetEncodedSize),
      QT_RESOLVE(w, RecordWriter, Reset),          QT_RESOLVE(w, RecordWriter, Reserved17)};
  auto held_s = module_.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
  ReportSender* s = held_s.get();
  std::vector<void*> sender_view = {
      QT_RESOLVE(s, ReportSender, DeleteSelf),   QT_RESOLVE(s, ReportSender, Init),
      QT_RESOLVE(s, ReportSender, Release),      QT_RESOLVE(s, ReportSender, SetPublicInfo),
      QT_RESOLVE(s, ReportSender, AddRecord),    QT_RESOLVE(s, ReportSender, SendBatch),
      QT_RESOLVE(s, ReportSender, SendCached),   QT_RESOLVE(s, ReportSender, SendFile),
      QT_RESOLVE(s, ReportSender, GetReplyText), QT_RESOLVE(s, ReportSender, GetReplyValue),
      QT_RESOLVE(s, ReportSender, ClearCache),   QT_RESOLVE(s, ReportSender, Reserved11)};
  auto held_d = module_.Make<RecordDecoder>(QTELREC_ID_RECORD_DECODER);
  RecordDecoder* d = held_d.get();
  std::vector<void*> decoder_view = {
      QT_RESOLVE(d, RecordDecoder, DeleteSelf), QT_RESOLVE(d, RecordDecoder, Init),
      QT_RESOLVE(d, RecordDecoder, Release),    QT_RESOLVE(d, RecordDecoder, DecodeFile),
      QT_RESOLVE(d, RecordDecoder, Decode),     QT_RESOLVE(d, RecordDecoder, GetText),
      QT_RESOLVE(d, RecordDecoder, ClearText)};
  auto held_i = module_.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
  PublicInfo* i = held_i.get();
  std::vector<void*> info_view = {
      QT_RESOLVE(i, PublicInfo, DeleteSelf),     QT_RESOLVE(i, PublicInfo, Init),
      QT_RESOLVE(i, PublicInfo, Release),        QT_RESOLVE(i, PublicInfo, GetMachineId),
      QT_RESOLVE(i, PublicInfo, SavePublicInfo), QT_RESOLVE(i, PublicInfo, Reserved5),
      QT_RESOLVE(i, PublicInfo, Reserved6),      QT_RESOLVE(i, PublicInfo, Reserved7),
      QT_RESOLVE(i, PublicInfo, Reserved8),      QT_RESOLVE(i, PublicInfo, Reserved9)};

  struct View {
    void* object;
    const std::vector<void*>* cpp;
    // The C table's size divided by the size of a pointer gives its entry count, which holds as
    // long as the table contains nothing but function pointers.
    size_t c_entries;
  } views[] = {{w, &writer_view, sizeof(QtRecordWriterTable) / sizeof(void*)},
               {s, &sender_view, sizeof(QtReportSenderTable) / sizeof(void*)},
               {d, &decoder_view, sizeof(QtRecordDecoderTable) / sizeof(void*)},
               {i, &info_view, sizeof(QtPublicInfoTable) / sizeof(void*)}};
  for (const auto& v : views) {
    // The counts must agree before the loop indexes both sides by c_entries; a shorter list would
    // be read past its end. It also catches an operation added to one view only.
    ASSERT_EQ(v.cpp->size(), v.c_entries);
    for (size_t k = 0; k < v.c_entries; ++k) {
      EXPECT_EQ((*v.cpp)[k], RawTable(v.object)[k]) << "position " << k;
      // Two null entries would pass the equality check, so each position is also required to be
      // filled.
      EXPECT_NE((*v.cpp)[k], nullptr);
    }
  }
}
#endif

// Loading runs none of the module's own work (on Windows the loader lock is held meanwhile):
// the first export called prepares the log folder, before it does anything else, and makes no
// log file. A load that no export used unloads and loads again as well.
TEST_F(ModuleTest, TheFirstExportPreparesTheLogFolderButNoLogFile) {
  // The fixture's constructor has already loaded the module, so this checks the first load; the
  // check after the Unload and Load pair covers the second.
  EXPECT_FALSE(root_.Exists("ProgramData/Varnel"));
  module_.Unload();
  module_.Load();
  EXPECT_FALSE(root_.Exists("ProgramData/Varnel"));
  // Init fails here, yet the folder must exist afterwards: preparing it does not depend on the
  // object becoming usable. The temporary holder gives the object up at the end of this statement.
  EXPECT_EQ(module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER)->Init(), 0);  // no product
  EXPECT_TRUE(root_.Exists("ProgramData/Varnel/PLX/log"));
  EXPECT_FALSE(root_.Exists("ProgramData/Varnel/PLX/log/qtelrec_module_tests.log"));
}

// Both copies live in one process, each with its own code and tables, so unloading one must leave
// the other's objects working.
TEST_F(ModuleTest, TwoCopiesLoadAndUnloadIndependently) {
  ModuleCopy second(root_, "second");
  second.Load();
  void* a = module_.Create(QTELREC_ID_PUBLIC_INFO);
  void* b = second.Create(QTELREC_ID_PUBLIC_INFO);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Different loads, different tables.
  EXPECT_NE(*static_cast<void**>(a), *static_cast<void**>(b));
  // The order matters: b's table and its Release code belong to the second copy, so b has to be
  // released before that copy is unloaded. Releasing a afterwards shows that the first copy still
  // runs.
  static_cast<PublicInfo*>(b)->Release();
  second.Unload();
  static_cast<PublicInfo*>(a)->Release();
}

}  // namespace
}  // namespace qtelrec
