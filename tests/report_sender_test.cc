// The report sender as callers reach it, through a loaded copy of the module: against the test
// double of the HTTP helper for exact bytes, and end to end through the real helper and the
// reference collector.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "collector/ingest/protocol.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"
#include "support/collector_process.h"
#include "support/fake_helper.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::CollectorProcess;
using testing::ModuleCopy;
using testing::TestRoot;
using testing::U16;
using testing::U8;

// The number after a table's name is its id, and an encoded record starts with it as two bytes,
// low byte first: a record of "blob" starts 07 00. The tests rely on id 99 not being listed here.
constexpr char kFormats[] =
    "pub:1 type:byte\r\n"
    "t:5 n:int s:string\r\n"
    "p3:6 n:int\r\n"
    "blob:7 b:binary\r\n";

// Reads four bytes, low byte first: 78 56 34 12 gives 0x12345678. Each char goes through uint8_t
// so that a byte above 0x7F is not sign-extended over the others. Nothing checks the range, so
// callers assert the size first.
uint32_t U32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8) |
         (static_cast<uint8_t>(s[at + 2]) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}
uint16_t U16At(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               (static_cast<uint8_t>(s[at + 1]) << 8));
}

// Gives each test its own folder tree, fake helper and loaded module of product 2. The two server
// addresses differ so that a test can tell which one a batch went to: table p3 has priority 3 and
// leads to server3.
class SenderTest : public ::testing::Test {
 protected:
  // The order counts: the format file, the control file and the helper are in place before the
  // module loads, and the public information is saved last because that takes an object made by
  // the loaded module.
  SenderTest() : module_(root_, "module") {
    module_.WriteBeside("qfmt.dat", kFormats);
    module_.WriteBeside("qctrl.dat",
                        "[common]\r\nproduct=2\r\nserver2=http://two.test/c/\r\n"
                        "server3=http://three.test/c/\r\n[p3]\r\npriority=3\r\n");
    root_.MakeFolder("work");
    UseHelper(QTELREC_FAKE_HELPER_FILE);
    module_.Load();
    // The length is given because the second byte is zero and a plain literal would end there. The
    // bytes are a record of table "pub": id 1 as 01 00, then 07 for its one byte field.
    SavePublicInfo(std::string("\x01\x00\x07", 3));
  }

  // The helper the module finds: a copy under the work folder that the registry names.
  void UseHelper(const char* file) { testing::PlaceHelperInWorkFolder(root_, file); }

  // A failed ASSERT ends only this function; the calling test or constructor runs on.
  void SavePublicInfo(const std::string& bytes) {
    auto info = module_.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
    ASSERT_EQ(info->Init(), 1);
    ASSERT_EQ(info->SavePublicInfo(bytes.data(), static_cast<int32_t>(bytes.size())), 1);
  }

  // EXPECT is used because gtest's ASSERT macros do not compile in a function that returns a
  // value. A sender whose Init failed is therefore still handed back, with the test marked as
  // failed.
  testing::Held<ReportSender> Sender() {
    auto s = module_.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
    EXPECT_EQ(s->Init(), 1);
    return s;
  }

  // Encodes a record through a writer.
  std::string Record(const char16_t* table, const char16_t* pairs) {
    auto w = module_.Make<RecordWriter>(QTELREC_ID_RECORD_WRITER);
    EXPECT_EQ(w->Init(), 1);
    w->SetTable(table);
    w->AddFields(pairs);
    EXPECT_EQ(w->Validate(), 1);
    // Copied by size, since ids, lengths and integers contain zero bytes, and copied before the
    // writer is released, so the result does not depend on the writer's life.
    std::string bytes(reinterpret_cast<const char*>(w->GetEncodedData()),
                      static_cast<size_t>(w->GetEncodedSize()));
    w.reset();
    return bytes;
  }

  // Posts are counted from 1 within a test, and the same number picks the reply to give and the
  // request to look at.
  void Reply(int n, const std::string& bytes) { fake_.Reply(n, bytes); }
  std::string Request(int n) { return fake_.Body(n); }
  std::string RequestInfo(int n) { return fake_.Info(n); }
  int Requests() { return fake_.Requests(); }

  // Declared first because the helper double and the module copy are both constructed from it.
  // Destruction runs the other way round, so the module copy goes before the folder tree it lies
  // in.
  TestRoot root_;

  testing::FakeHelper fake_{root_};
  ModuleCopy module_;
};

TEST_F(SenderTest, RequestCarriesHeaderPublicInfoAndTheBatch) {
  auto s = Sender();
  std::string first = Record(u"p3", u"n=1");
  std::string second = Record(u"t", u"n=2&s=ab");
  ASSERT_EQ(s->AddRecord(first.data(), static_cast<int32_t>(first.size())), 1);
  ASSERT_EQ(s->AddRecord(second.data(), static_cast<int32_t>(second.size())), 1);
  Reply(1, collector::BuildReply("[common]\r\nresult=1\r\ntime=1700000000\r\n"));
  ASSERT_EQ(s->SendBatch(), 1);

  std::string body = Request(1);
  std::string payload = std::string("\x01\x00\x07", 3) + first + second;
  // A ten-byte header comes before the payload: length in bytes 0-1, product in byte 3, count in
  // 4-5, checksum in 6-9. Here the payload is 3 bytes of public information, 6 for the p3 record
  // and 10 for the t record, so the body has 29. The assertion also guards the indexing below.
  ASSERT_EQ(body.size(), 10 + payload.size());
  EXPECT_EQ(U16At(body, 0), body.size());
  EXPECT_EQ(body[2], 2);
  EXPECT_EQ(body[3], 2);         // the product
  EXPECT_EQ(U16At(body, 4), 3);  // two records and the public information
  // The checksum covers what follows the header, so the header's own fields are not part of it.
  EXPECT_EQ(U32(body, 6), platform::Crc32(body.data() + 10, body.size() - 10));
  EXPECT_EQ(body.substr(10), payload);
  // All records go to the server of the first record's table.
  std::string info = RequestInfo(1);
  // The line break in the searched text pins the end of the value: a longer address would not
  // match.
  EXPECT_NE(info.find("url=http://three.test/c/\n"), std::string::npos) << info;
  EXPECT_NE(info.find("method=Post\n"), std::string::npos);
  EXPECT_NE(info.find("timeout=30000\n"), std::string::npos);
  EXPECT_NE(info.find("third=0\n"), std::string::npos);
  EXPECT_EQ(std::u16string(s->GetReplyValue(u"COMMON", u"time")), u"1700000000");

  // The batch is empty after a send, delivered or not.
  EXPECT_EQ(s->SendBatch(), 0);
  // The empty batch never reached the helper, yet the call cleared the earlier reply.
  EXPECT_EQ(Requests(), 1);
  EXPECT_EQ(std::u16string(s->GetReplyText()), u"");
  // A value asked of the earlier reply is not handed out again for this one.
  EXPECT_EQ(std::u16string(s->GetReplyValue(u"COMMON", u"time")), u"");
}

TEST_F(SenderTest, AddRecordIgnoresWhatIsNoRecordAndStopsAt3072Bytes) {
  auto s = Sender();
  // The id bytes 63 00 mean table 99, which the format file does not have.
  const char unknown[] = "\x63\x00\x01";
  // A return of 1 does not mean that a record was added: input too short for an id, a null pointer
  // and an unknown table are passed over with 1 as well. Only a full batch gives 0 in this test.
  EXPECT_EQ(s->AddRecord("\x05", 1), 1);
  EXPECT_EQ(s->AddRecord(nullptr, 8), 1);
  EXPECT_EQ(s->AddRecord(unknown, 3), 1);
  EXPECT_EQ(s->SendBatch(), 0);  // nothing was added
  EXPECT_EQ(Requests(), 0);

  // Binary records of table "blob": 2 + 2 + n bytes each.
  auto blob = [](size_t n) {
    // The field length is 16 bits, low byte first: 2000 is 0x07D0 and is written as D0 07.
    return std::string("\x07\x00", 2) + static_cast<char>(n & 0xFF) + static_cast<char>(n >> 8) +
           std::string(n, 'x');
  };
  // The first record takes 2004 bytes. The second has 3072 - 2004 - 4 = 1064 bytes of content and
  // takes 1068, which fills the batch to the last byte.
  std::string a = blob(2000), b = blob(3072 - 2004 - 4);
  ASSERT_EQ(s->AddRecord(a.data(), static_cast<int32_t>(a.size())), 1);
  ASSERT_EQ(s->AddRecord(b.data(), static_cast<int32_t>(b.size())), 1);  // exactly 3072
  // Even the smallest blob record, 4 bytes with no content, is now too much.
  std::string c = blob(0);
  EXPECT_EQ(s->AddRecord(c.data(), static_cast<int32_t>(c.size())), 0);
  Reply(1, collector::BuildReply("[common]\r\nresult=1\r\n"));
  ASSERT_EQ(s->SendBatch(), 1);
  // The header and the 3 bytes of public information do not count towards the 3072.
  EXPECT_EQ(Request(1).size(), 10u + 3 + 3072);
  // Two records and the public information; the refused record left no trace in the count.
  EXPECT_EQ(U16At(Request(1), 4), 3);
}

TEST_F(SenderTest, RepliesThatFailTheirChecksAreNotAccepted) {
  std::string good = collector::BuildReply("[common]\r\nresult=1\r\n");
  std::string format_one = good;
  // A reply has a seven-byte header: length in bytes 0-1, format in byte 2, checksum from byte 3.
  // Each damaged copy changes a single byte, so that one check alone has to catch it.
  format_one[2] = 1;
  std::string long_field = good;
  long_field[0] = static_cast<char>(long_field[0] + 1);
  std::string bad_crc = good;
  bad_crc[3] = static_cast<char>(bad_crc[3] ^ 1);
  // Two kinds of failure differ in the text: a reply that fails a check leaves it empty, while a
  // well-formed reply whose result is not 1 fails the send but keeps its text for the caller. The
  // last case also shows that a lone carriage return ends a line.
  struct Case {
    const char* what;
    std::string reply;
    int result;
    const char16_t* text;
  } cases[] = {
      {"accepted", good, 1, u"[common]\r\nresult=1\r\n"},
      {"seven bytes", collector::BuildReply(""), 0, u""},
      {"format byte 1", format_one, 0, u""},
      {"wrong length", long_field, 0, u""},
      {"wrong crc", bad_crc, 0, u""},
      {"no reply", "", 0, u""},
      {"result 0", collector::BuildReply("[common]\r\nresult=0\r\nwhy=full\r\n"), 0,
       u"[common]\r\nresult=0\r\nwhy=full\r\n"},
      {"result 2", collector::BuildReply("[common]\r\nresult=2\r\n"), 0,
       u"[common]\r\nresult=2\r\n"},
      {"no result", collector::BuildReply("[common]\r\ntime=5\r\n"), 0, u"[common]\r\ntime=5\r\n"},
      {"unparsable", collector::BuildReply("no sections"), 0, u"no sections"},
      {"text to the first zero",
       collector::BuildReply(std::string("[common]\rresult=1\r\0junk", 23)), 1,
       u"[common]\rresult=1\r"},
  };
  // One sender serves the whole table, so each case also shows that the text of the case before it
  // is gone.
  auto s = Sender();
  std::string record = Record(u"t", u"n=1&s=x");
  int n = 0;
  for (const auto& c : cases) {
    Reply(++n, c.reply);
    // Added again each round because a send empties the batch even when its reply is refused.
    ASSERT_EQ(s->AddRecord(record.data(), static_cast<int32_t>(record.size())), 1);
    EXPECT_EQ(s->SendBatch(), c.result) << c.what;
    EXPECT_EQ(std::u16string(s->GetReplyText()), c.text) << c.what;
  }
  EXPECT_EQ(std::u16string(s->GetReplyValue(u"common", u"missing")), u"");
}

// A reply arrives in pieces; a transfer the helper reports as failed is a failed post even
// when the bytes that arrived pass every reply check.
TEST_F(SenderTest, RepliesArriveInPiecesAndAFailedTransferIsAFailedPost) {
  for (const char* perform : {"1", "0"}) {
    SCOPED_TRACE(perform);
    fake_.Chunk("3");
    fake_.Result(perform);
    auto s = Sender();
    std::string record = Record(u"t", u"n=1&s=x");
    Reply(1, collector::BuildReply("[common]\r\nresult=1\r\ntime=9\r\n"));
    ASSERT_EQ(s->AddRecord(record.data(), static_cast<int32_t>(record.size())), 1);
    bool performed = std::string(perform) == "1";
    EXPECT_EQ(s->SendBatch(), performed ? 1 : 0);
    EXPECT_EQ(std::u16string(s->GetReplyValue(u"common", u"time")), performed ? u"9" : u"");
  }
}

// Texts that GetReplyValue handed out stay valid together until the next post.
TEST_F(SenderTest, ReplyValuesHeldAtOnceAllStayValid) {
  auto s = Sender();
  std::string record = Record(u"t", u"n=1&s=x");
  Reply(1, collector::BuildReply("[common]\r\nresult=1\r\ntime=9\r\nerror=none\r\n"));
  ASSERT_EQ(s->AddRecord(record.data(), static_cast<int32_t>(record.size())), 1);
  ASSERT_EQ(s->SendBatch(), 1);
  // The four pointers are collected before the first comparison, so a buffer reused between calls
  // would show up as a wrong earlier text.
  const char16_t* time = s->GetReplyValue(u"common", u"time");
  const char16_t* error = s->GetReplyValue(u"common", u"error");
  const char16_t* result = s->GetReplyValue(u"common", u"result");
  const char16_t* missing = s->GetReplyValue(u"common", u"missing");
  EXPECT_EQ(std::u16string(time), u"9");
  EXPECT_EQ(std::u16string(error), u"none");
  EXPECT_EQ(std::u16string(result), u"1");
  EXPECT_EQ(std::u16string(missing), u"");
  // This compares addresses, not characters: asking again must not move or replace the text
  // already handed out.
  EXPECT_EQ(s->GetReplyValue(u"common", u"time"), time);  // asked again: the same text
}

TEST_F(SenderTest, InitNeedsAPublicInfoRecordAndClearCacheEmptiesTheFolder) {
  // The file holds the same three bytes in hex, but with 1 as their checksum, and Init refuses
  // such a record.
  root_.Write("module/QTelrecCommon.dat",
              "\xEF\xBB\xBF[common]\rpublicinfo=010007\rpublicinfocrc=1\r");
  // Made directly, because Sender() would count the expected failure of Init as an error.
  auto s = module_.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
  EXPECT_EQ(s->Init(), 0);
  s.reset();
  SavePublicInfo(std::string("\x01\x00\x07", 3));
  s = Sender();
  // Product 2 keeps its cache in "qich2". The file in the subfolder below must survive, as
  // clearing does not descend.
  root_.Write("ProgramData/Varnel/PLX/qich2/5-1-2-3.ich", "x");
  root_.Write("ProgramData/Varnel/PLX/qich2/sub/keep.ich", "x");
  EXPECT_EQ(s->ClearCache(), 1);
  EXPECT_FALSE(root_.Exists("ProgramData/Varnel/PLX/qich2/5-1-2-3.ich"));
  EXPECT_TRUE(root_.Exists("ProgramData/Varnel/PLX/qich2/sub/keep.ich"));
}

TEST_F(SenderTest, WithoutAHelperNothingIsSent) {
  // Init still succeeds without the helper; its absence shows only when a batch is sent.
  std::filesystem::remove(root_.Native("work/" + testing::ModuleFile("qtoolupd")));
  auto s = Sender();
  std::string record = Record(u"t", u"n=1&s=x");
  ASSERT_EQ(s->AddRecord(record.data(), static_cast<int32_t>(record.size())), 1);
  EXPECT_EQ(s->SendBatch(), 0);
  // The helper is looked for again on the next request.
  UseHelper(QTELREC_FAKE_HELPER_FILE);
  // Still reply 1, since the failed attempt never reached a helper. The record is added again
  // because that attempt emptied the batch.
  Reply(1, collector::BuildReply("[common]\r\nresult=1\r\n"));
  ASSERT_EQ(s->AddRecord(record.data(), static_cast<int32_t>(record.size())), 1);
  EXPECT_EQ(s->SendBatch(), 1);
}

TEST_F(SenderTest, EndToEndThroughTheRealHelperAndTheCollector) {
  root_.Write("collector/qfmt.dat", kFormats);
  CollectorProcess collector(root_.Native("collector/qfmt.dat"), root_.Native("collector/db"));
  UseHelper(QTELREC_HELPER_FILE);
  // The collector's address is known only once it runs, so the module is reloaded around the
  // rewritten control file. The rewrite replaces the whole file, including server3 and the
  // priority of p3.
  module_.Unload();
  module_.WriteBeside("qctrl.dat",
                      "[common]\r\nproduct=2\r\nserver2=" + collector.base_url() + "/c/\r\n");
  module_.Load();

  // Keyed by the raw bytes so that the order in which the collector stores records does not
  // matter; the differing n keeps the keys distinct. The records take 16 or 17 bytes, 330
  // together, so they fit one batch.
  std::map<std::string, std::string> sent;  // decoded text by raw bytes
  auto s = Sender();
  for (int i = 0; i < 20; ++i) {
    std::u16string pairs = u"n=" + U16(std::to_string(i)) + u"&s=record " + U16(std::to_string(i));
    std::string record = Record(u"t", pairs.c_str());
    sent[record] = "t:5&n=" + std::to_string(i) + "&s=record " + std::to_string(i);
    ASSERT_EQ(s->AddRecord(record.data(), static_cast<int32_t>(record.size())), 1);
  }
  ASSERT_EQ(s->SendBatch(), 1) << U8(s->GetReplyText());
  EXPECT_NE(std::u16string(s->GetReplyValue(u"common", u"time")), u"");
  s.reset();
  // Stopped before its database is read, so that the collector is no longer writing to it.
  collector.Stop();

  auto stored = testing::StoredRecords(root_.Native("collector/db"));
  ASSERT_EQ(stored.size(), sent.size());
  for (const auto& r : stored) {
    ASSERT_EQ(sent.count(r.raw), 1u);
    EXPECT_EQ(r.decoded, sent[r.raw]);
    EXPECT_EQ(r.table_name, "t");
  }
}

TEST_F(SenderTest, CollectorFaultsAreReportedAsFailures) {
  root_.Write("collector/qfmt.dat", kFormats);
  UseHelper(QTELREC_HELPER_FILE);
  // Except with "refuse", the collector has stored the record before the reply goes wrong. A send
  // result of 0 therefore means that delivery was not confirmed, not that nothing arrived.
  struct Case {
    const char* fault;
    int result;
    size_t stored;  // records the collector kept
  } cases[] = {{"refuse", 0, 0}, {"wrong-crc", 0, 1}, {"wrong-length", 0, 1},
               {"close", 0, 1},  {"cut", 0, 1},       {"delay=300", 1, 1}};
  int n = 0;
  for (const auto& c : cases) {
    // A database of its own for each case, so that the count at the end starts from zero.
    std::string db = root_.Native("collector/db" + std::to_string(++n));
    CollectorProcess collector(root_.Native("collector/qfmt.dat"), db, {"--fault", c.fault});
    module_.Unload();
    module_.WriteBeside("qctrl.dat",
                        "[common]\r\nproduct=2\r\nserver2=" + collector.base_url() + "/c/\r\n");
    module_.Load();
    auto s = Sender();
    std::string record = Record(u"t", u"n=7&s=fault");
    ASSERT_EQ(s->AddRecord(record.data(), static_cast<int32_t>(record.size())), 1);
    EXPECT_EQ(s->SendBatch(), c.result) << c.fault;
    // Released here because its code lies in the module, which the next round unloads.
    s.reset();
    collector.Stop();
    EXPECT_EQ(testing::StoredRecords(db).size(), c.stored) << c.fault;
  }
}

}  // namespace
}  // namespace qtelrec
