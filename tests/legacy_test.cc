// The legacy report channel through the module's exports, with the test double of the HTTP
// helper standing in for the legacy report server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "collector/ingest/protocol.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"
#include "support/fake_helper.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::ModuleCopy;
using testing::TestRoot;
using testing::U16;
using testing::U8;

// Relative to the test root. The slash at the end lets a file name be appended directly.
constexpr char kQueue[] = "ProgramData/Varnel/PLX/QCLT/plx2/";
constexpr char kIdentityKey[] =
    "CLSID\\{9B7A98EC-7EF9-468c-ACC8-37C793DBD7E0}\\Implemented "
    "Categories\\{A5F7140E-4311-4ef9-AABC-F55941B5EBE5}";

// Reads four bytes, lowest first. Each char is made unsigned before widening, because a signed
// 0xFF would otherwise set the upper bits as well. The top byte is widened to 32 unsigned bits
// before its shift, since a value of 0x80 or more moved by 24 does not fit an int.
uint32_t U32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8) |
         (static_cast<uint8_t>(s[at + 2]) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}
uint16_t U16At(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               (static_cast<uint8_t>(s[at + 1]) << 8));
}

class LegacyTest : public ::testing::Test {
 protected:
  // The helper's copy, the registry entry that leads to its folder and a default reply are in
  // place before the module is loaded, so each test starts from a complete setup.
  LegacyTest() : module_(root_, "module") {
    root_.MakeFolder("work");
    std::filesystem::copy_file(QTELREC_FAKE_HELPER_FILE,
                               root_.Native("work/" + testing::ModuleFile("qtoolupd")));
    Registry("");
    Accept();
    module_.Load();
  }
  // The added text begins inside the Antivirus key until it opens a key of its own. The work path
  // is written again with it, so that tests which add keys keep the helper reachable.
  void Registry(const std::string& more) {
    root_.WriteRegistry("HKEY_LOCAL_MACHINE",
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Antivirus]\r\n\"workpath\"=\"" +
                            root_.Native("work") + "\"\r\n" + more);
  }
  void Accept(const std::string& time = "1700000000") {
    fake_.Reply("[common]\r\nresult=1\r\ntime=" + time + "\r\n");
  }
  // A missing export is recorded as a failure, yet the null pointer is still returned: the ASSERT
  // macros cannot be used in a function that returns a value.
  template <typename Fn>
  Fn Export(const char* name) {
    Fn fn = module_.Symbol<Fn>(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
  // Returns bare names from the queue and its subfolders, sorted because the directory order is
  // unspecified. With the error code a missing folder gives an empty list in place of an
  // exception.
  std::vector<std::string> Queue() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.Native(kQueue), ec)) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Looks at the top folder only and returns the first match, so the prefix should fit one file.
  // The underscore in "1_" keeps "10_" out. No match gives an empty string, but a missing folder
  // throws.
  std::string QueuedFile(const std::string& prefix) const {
    for (const auto& e : std::filesystem::directory_iterator(root_.Native(kQueue))) {
      if (e.path().filename().string().rfind(prefix, 0) == 0)
        return root_.Read(std::string(kQueue) + e.path().filename().string());
    }
    return std::string();
  }
  int Requests() { return fake_.Requests(); }
  std::string Body(int n) { return fake_.Body(n); }

  // Declared before the helper and the module copy because both are built from it; members are
  // destroyed in reverse order, so it also outlives them.
  TestRoot root_;

  testing::FakeHelper fake_{root_};
  ModuleCopy module_;
};

using QueueFn = int (*)(int32_t, const void*, int32_t);
using SetFn = void (*)(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                       const char16_t*, const char16_t*, const char16_t*);

// A report is 68 bytes of header followed by its data. Type 1 takes exactly 9 bytes of data (68 +
// 9 = 77), types 2 and 3 exactly 8 (76).
TEST_F(LegacyTest, QueuedReportsHaveTheirSizesAndCrc) {
  auto queue = Export<QueueFn>("LegacyQueueReport");
  EXPECT_EQ(queue(1, "123456789", 9), 1);
  EXPECT_EQ(queue(2, "12345678", 8), 1);
  std::string one = QueuedFile("1_"), two = QueuedFile("2_");
  ASSERT_EQ(one.size(), 77u);
  ASSERT_EQ(two.size(), 76u);
  EXPECT_EQ(U32(one, 0), 77u);
  // The CRC covers everything from offset 10 to the end, 77 - 10 = 67 bytes. The length, the CRC
  // itself and the protocol number lie before that and can change without affecting it.
  EXPECT_EQ(U32(one, 4), platform::Crc32(one.data() + 10, 67));
  EXPECT_EQ(U16At(one, 8), 1);       // protocol, outside the CRC
  EXPECT_EQ(U16At(one, 52), 7);      // fixed
  EXPECT_EQ(U16At(one, 54), 65535);  // no TryNo anywhere
  EXPECT_EQ(one.substr(68), "123456789");
  std::string name = Queue()[0];
  char expected_prefix[32];
  // The file name starts with the type, an underscore and the CRC in hex without leading zeros.
  // The sorted list puts the type 1 file first.
  std::snprintf(expected_prefix, sizeof expected_prefix, "1_%x", U32(one, 4));
  EXPECT_EQ(name.rfind(expected_prefix, 0), 0u) << name;

  // Each pair has either a length that is wrong for its type or a type outside 1 to 3. The count
  // after the loop shows that a refused report leaves no file.
  for (auto [kind, length] : {std::pair{1, 8}, {1, 10}, {2, 9}, {3, 9}, {4, 8}, {0, 8}}) {
    EXPECT_EQ(queue(kind, "123456789", length), 0) << kind << " " << length;
  }
  EXPECT_EQ(Queue().size(), 2u);

  // A survey report sweeps older survey reports only.
  EXPECT_EQ(queue(3, "aaaaaaaa", 8), 1);
  EXPECT_EQ(queue(3, "bbbbbbbb", 8), 1);
  // Three files remain: the reports of type 1 and 2 from above and the newer survey report.
  auto names = Queue();
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '3'; }),
      1);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(QueuedFile("3_").substr(68), "bbbbbbbb");
}

TEST_F(LegacyTest, TheMachineIdentifierIsCopiedOnlyWhenItHas32Characters) {
  auto queue = Export<QueueFn>("LegacyQueueReport");
  for (size_t length : {31u, 33u, 32u}) {
    root_.WriteRegistry("HKEY_CLASSES_ROOT", "[HKEY_CLASSES_ROOT\\" + std::string(kIdentityKey) +
                                                 "]\r\n\"idex\"=\"" + std::string(length, 'a') +
                                                 "\"\r\n");
    // Empties the queue between rounds, so that the lookup by prefix finds the report just made.
    std::filesystem::remove_all(root_.Native(kQueue));
    ASSERT_EQ(queue(2, "12345678", 8), 1);
    std::string report = QueuedFile("2_");
    // The identifier field is the 32 bytes from offset 12. Text of 31 or 33 characters is neither
    // padded nor cut; the field stays zero.
    EXPECT_EQ(report.substr(12, 32), length == 32 ? std::string(32, 'a') : std::string(32, '\0'))
        << length;
  }
}

TEST_F(LegacyTest, SetIdentityConvertsItsTextsAndPostReport2SendsTheTemplate) {
  auto set = Export<SetFn>("LegacySetIdentity");
  auto post2 = Export<int (*)(uint32_t, uint32_t)>("LegacyPostReport2");
  ASSERT_EQ(post2(5, 6), 1);
  EXPECT_EQ(U16At(Body(1), 8), 0);  // before any setter: protocol 0
  // Longer than the field on purpose: this setter keeps the first 32 characters, unlike the copy
  // from the registry, which drops any other length.
  std::u16string id40(40, u'f');
  set(u"65537", u"12abc", u" -1", nullptr, u"4294967295", id40.c_str(), u"3");
  ASSERT_EQ(post2(0xAABBCCDD, 7), 1);
  std::string body = Body(2);
  ASSERT_EQ(body.size(), 76u);
  EXPECT_EQ(U16At(body, 8), 1);
  EXPECT_EQ(U16At(body, 10), 2);
  EXPECT_EQ(body.substr(12, 32), std::string(32, 'f'));
  EXPECT_EQ(U16At(body, 44), 1);  // 65537 cut to 16 bits
  EXPECT_EQ(U16At(body, 46), 12);
  // The field is 16 bits wide, so -1 is stored as 65535.
  EXPECT_EQ(U16At(body, 48), 65535);  // -1
  EXPECT_EQ(U16At(body, 50), 0);      // a null text reads as 0
  EXPECT_EQ(U16At(body, 54), 3);
  EXPECT_EQ(U32(body, 56), 2147483647u);  // the conversion saturates
  EXPECT_EQ(U32(body, 64), 0u);
  // The two arguments of the call follow the 68-byte header at full width, in the order given.
  EXPECT_EQ(U32(body, 68), 0xAABBCCDDu);
  EXPECT_EQ(U32(body, 72), 7u);
  // Refused: nothing is queued.
  fake_.Reply("[common]\r\nresult=2\r\n");
  EXPECT_EQ(post2(1, 2), 0);
  EXPECT_TRUE(Queue().empty());
}

// LegacyLoadIdentity fills the template from the machine: the install identifiers (plain string
// values only), the identifier copy and the product version of the settings file beside the
// module. LegacyInitIdentity sets it as LegacySetIdentity does.
TEST_F(LegacyTest, LoadIdentityReadsTheMachineAndInitIdentityActsAsSetIdentity) {
  // Each value is aimed at one field: iid at offset 56, tid1 at 44, tid2 at 46 and tod2 at 50. The
  // hex(2) bytes spell "5" as an expandable string, so a reader that ignored the type would put 5
  // at offset 50.
  Registry(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Antivirus\\Setup]\r\n"
      "\"iid\"=\"123456\"\r\n\"tid1\"=\"70000\"\r\n\"tid2\"=\" 12x\"\r\n"
      "\"tod2\"=hex(2):35,00,00,00\r\n");
  root_.WriteRegistry("HKEY_CLASSES_ROOT", "[HKEY_CLASSES_ROOT\\" + std::string(kIdentityKey) +
                                               "]\r\n\"idex\"=\"" + std::string(32, 'c') +
                                               "\"\r\n");
  auto load = Export<int (*)()>("LegacyLoadIdentity");
  auto init = Export<SetFn>("LegacyInitIdentity");
  auto post2 = Export<int (*)(uint32_t, uint32_t)>("LegacyPostReport2");
  struct Case {
    const char* display_version;
    // 20130512 gives its last six digits, 130512, to each expected number. The first case has 12
    // in front of them, which makes 12130512; the two shorter versions add nothing.
    uint32_t version;
  } cases[] = {
      {"V5.1.SP2", 12130512u},  // "5.1.sp2" less "." and "sp", then the last six of "infos"
      {"V5", 130512u},          // two characters: only the last six of "infos"
      {"5", 130512u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display_version);
    module_.WriteBeside("plxmain.ini", std::string("[DisplayVersions]\r\nVersion=") +
                                           c.display_version +
                                           "\r\n[infos]\r\nversion=20130512\r\n");
    ASSERT_EQ(load(), 1);
    // The helper counts requests over the whole test, so the body of this round is the one after
    // the count taken here.
    int before = Requests();
    ASSERT_EQ(post2(1, 2), 1);
    std::string body = Body(before + 1);
    ASSERT_EQ(body.size(), 76u);
    EXPECT_EQ(U16At(body, 8), 1);  // protocol
    EXPECT_EQ(body.substr(12, 32), std::string(32, 'c'));
    // 70000 does not fit 16 bits; 70000 - 65536 = 4464 is what the field holds.
    EXPECT_EQ(U16At(body, 44), 70000 & 0xFFFF);
    EXPECT_EQ(U16At(body, 46), 12);
    EXPECT_EQ(U16At(body, 48), 0);  // missing
    EXPECT_EQ(U16At(body, 50), 0);  // not a plain string value
    EXPECT_EQ(U16At(body, 52), 7);
    EXPECT_EQ(U32(body, 56), 123456u);
    EXPECT_EQ(U32(body, 64), c.version);
  }
  std::u16string id(32, u'e');
  // Replaces the template loaded in the last round, including its product version, which is why
  // offset 64 reads 0 below.
  init(u"1", u"2", u"3", u"4", u"5", id.c_str(), u"6");
  ASSERT_EQ(post2(1, 2), 1);
  std::string body = Body(Requests());
  EXPECT_EQ(body.substr(12, 32), std::string(32, 'e'));
  EXPECT_EQ(U16At(body, 44), 1);
  EXPECT_EQ(U16At(body, 50), 4);
  EXPECT_EQ(U16At(body, 54), 6);
  EXPECT_EQ(U32(body, 56), 5u);
  EXPECT_EQ(U32(body, 64), 0u);  // set, not read from the machine
}

// Without a queue folder (a fresh machine) the upload succeeds with nothing to send and makes
// no folder.
TEST_F(LegacyTest, AMissingQueueFolderUploadsNothing) {
  ASSERT_FALSE(root_.Exists(kQueue));
  auto upload = Export<int (*)(int32_t, QtTextBuffer*, int32_t*, int32_t*)>("LegacyUploadQueue");
  // Starting at -1 shows that both counters are written even when there is nothing to count.
  int32_t sent = -1, failed = -1;
  EXPECT_EQ(upload(-1, nullptr, &sent, &failed), 1);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Requests(), 0);
  EXPECT_FALSE(root_.Exists(kQueue));
  EXPECT_EQ(Export<int (*)(int32_t)>("LegacyUploadQueueOfType")(1), 0);
}

TEST_F(LegacyTest, PostReport1QueuesWhenTheServerIsDown) {
  auto post1 = Export<int (*)(uint32_t, uint32_t, uint32_t, uint32_t)>("LegacyPostReport1");
  // The arguments are packed into 9 bytes as 16, 16, 32 and 8 bits. 0x10001 is cut to 1 and 0x1FF
  // to 0xFF, while the third keeps its full width.
  ASSERT_EQ(post1(0x10001, 2, 3, 0x1FF), 1);
  std::string body = Body(1);
  ASSERT_EQ(body.size(), 77u);
  EXPECT_EQ(U16At(body, 68), 1);
  EXPECT_EQ(U16At(body, 70), 2);
  EXPECT_EQ(U32(body, 72), 3u);
  EXPECT_EQ(static_cast<uint8_t>(body[76]), 0xFF);
  EXPECT_TRUE(Queue().empty());
  // With no reply and a transfer that answers 0 the post fails, but the call still returns 1,
  // because the report is now kept in the queue.
  fake_.ForgetReply();
  fake_.Result("0");
  EXPECT_EQ(post1(1, 2, 3, 4), 1);
  EXPECT_EQ(Queue().size(), 1u);
  EXPECT_EQ(QueuedFile("1_").size(), 77u);
}

// The filter compares the whole number before the underscore: type 1 takes "1_aaa" and, in the
// subfolder, "1_ccc", but not "10_bbb". Type -1 takes every file, even one without a number.
// Accepted files are deleted.
TEST_F(LegacyTest, UploadsFollowTheTypeFilterAndKeepRefusedFiles) {
  root_.Write(std::string(kQueue) + "1_aaa.qio", "one");
  root_.Write(std::string(kQueue) + "10_bbb.qio", "ten");
  root_.Write(std::string(kQueue) + "sub/1_ccc.qio", "sub");
  root_.Write(std::string(kQueue) + "notes.txt", "any");
  auto upload = Export<int (*)(int32_t, QtTextBuffer*, int32_t*, int32_t*)>("LegacyUploadQueue");
  char16_t text[64] = u"untouched";
  QtTextBuffer time{text, 64, 0};
  int32_t sent = -1, failed = -1;
  ASSERT_EQ(upload(1, &time, &sent, &failed), 1);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(U8(text), "1700000000");
  EXPECT_EQ(time.length, 10);
  EXPECT_EQ(Queue(), (std::vector<std::string>{"10_bbb.qio", "notes.txt"}));

  // Refusals: result 2, or no section; the files stay and count as failed.
  fake_.Reply(3, "[common]\r\nresult=2\r\n");
  // The first upload used requests 1 and 2, so replies 3 and 4 answer the two files that are left.
  fake_.Reply(4, "result=1\r\n");
  // The call returns 1 although both files were refused; only the counters tell how the files
  // fared.
  ASSERT_EQ(upload(-1, &time, &sent, &failed), 1);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(U8(text), "");  // none accepted: an empty server time
  EXPECT_EQ(Queue().size(), 2u);

  // The server time is that of the last accepted file; a short buffer takes what fits.
  Accept("123456789");
  char16_t small[4];
  // Room for 4 units means three characters and the terminator. The length reports all 9
  // characters of the time, so a caller can see that the text was cut. Both counters may be null.
  QtTextBuffer cut{small, 4, 0};
  ASSERT_EQ(upload(-1, &cut, nullptr, nullptr), 1);
  EXPECT_EQ(U8(small), "123");
  EXPECT_EQ(cut.length, 9);
  EXPECT_TRUE(Queue().empty());
  ASSERT_EQ(upload(-1, &time, &sent, &failed), 1);  // an empty queue
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(failed, 0);

  auto of_type = Export<int (*)(int32_t)>("LegacyUploadQueueOfType");
  EXPECT_EQ(of_type(2), 0);
  root_.SetCommonAppData(std::nullopt);
  if (!root_.HideWindowsFolder()) return;  // on Windows the Windows folder is always there
  // With no base folder there is no queue path. The upload by type then answers -1, distinct from
  // 0 for nothing to send; the general one answers 0 in place of 1.
  EXPECT_EQ(of_type(2), -1);
  EXPECT_EQ(upload(1, &time, &sent, &failed), 0);
}

TEST_F(LegacyTest, SurveyRepliesCarryTheirHeader) {
  auto survey = Export<int (*)(uint32_t, int32_t*)>("LegacyPostSurvey");
  std::string good = collector::BuildReply("[common]\r\nresult=1\r\ntime=42\r\n");
  // The first byte of the reply belongs to its length, so adding 1 makes the header disagree with
  // an otherwise good reply.
  std::string long_field = good;
  long_field[0] = static_cast<char>(long_field[0] + 1);
  struct Case {
    const char* what;
    std::string reply;
    int result;
    int32_t time;
    const char* perform = "1";  // what the helper's transfer answers
  } cases[] = {
      {"accepted", good, 1, 42},
      {"no time", collector::BuildReply("[common]\r\nresult=1\r\n"), 1, 0},
      {"seven bytes", good.substr(0, 7), 0, -1},
      {"wrong length", long_field, 0, -1},
      {"plain text", "[common]\r\nresult=1\r\n", 0, -1},
      {"result 0", collector::BuildReply("[common]\r\nresult=0\r\n"), 0, -1},
      {"a failed transfer", good, 0, -1, "0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fake_.Result(c.perform);
    // Each case makes one request, so the reply is filed under the number of the case.
    fake_.Reply(++n, c.reply);
    // A refused or damaged reply leaves the -1 in place, whereas an accepted reply without a time
    // sets 0.
    int32_t time = -1;
    EXPECT_EQ(survey(99, &time), c.result) << c.what;
    EXPECT_EQ(time, c.time) << c.what;
  }
  std::string body = Body(1);
  ASSERT_EQ(body.size(), 76u);
  // A survey carries protocol 2 and type 3 without any identity having been set first.
  EXPECT_EQ(U16At(body, 8), 2);
  EXPECT_EQ(U16At(body, 10), 3);
  EXPECT_EQ(U32(body, 68), 0x10u);  // nothing installed
  EXPECT_EQ(U32(body, 72), 99u);
  EXPECT_TRUE(Queue().empty());  // a failed survey is not queued
}

TEST_F(LegacyTest, GetMachineIdReportsTheLengthAndNeedsRoomForTheTerminator) {
  root_.MakeFolder("ProgramData/Varnel/PLX");
  auto get = Export<int (*)(char16_t*, const char16_t*, uint32_t*)>("LegacyGetMachineId");
  uint32_t length = 0;
  // A null buffer asks only for the length, and that length does not count the terminator.
  ASSERT_EQ(get(nullptr, nullptr, &length), 1);
  EXPECT_EQ(length, 32u);
  char16_t buffer[40] = {};
  // The identifier alone fills 32 units and leaves no room for the terminator, so the call fails,
  // reports 32 and writes nothing to the buffer. With 33 it succeeds.
  uint32_t capacity = 32;
  EXPECT_EQ(get(buffer, nullptr, &capacity), 0);
  EXPECT_EQ(capacity, 32u);
  EXPECT_EQ(buffer[0], 0);
  capacity = 33;
  ASSERT_EQ(get(buffer, nullptr, &capacity), 1);
  EXPECT_EQ(capacity, 32u);
  EXPECT_EQ(std::u16string(buffer).size(), 32u);
  EXPECT_EQ(get(buffer, nullptr, nullptr), 0);
  // The identity file beside the module lists the identifier: it is renewed.
  module_.WriteBeside("qtelrec.dat", "[ulst]\r\n" + U8(buffer) + "=1\r\n");
  char16_t renewed[40] = {};
  // Set again because the same variable takes the capacity in and the length out; after the last
  // success it holds 32, which would be too small.
  capacity = 40;
  ASSERT_EQ(get(renewed, nullptr, &capacity), 1);
  EXPECT_NE(std::u16string(renewed), std::u16string(buffer));
}

}  // namespace
}  // namespace qtelrec
