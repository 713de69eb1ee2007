// The upload of cached records and the refresh of the downloaded control file, through a
// loaded copy of the module, the test double of the HTTP helper and the suite component.
#include <gtest/gtest.h>
#if QTELREC_ARCHIVES
#include <minizip/zip.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "collector/ingest/protocol.h"
#include "platform/platform.h"
#include "qtelrec/qtelrec.h"
#include "support/collector_process.h"
#include "support/fake_helper.h"
#include "support/module_copy.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using testing::ModuleCopy;
using testing::TestRoot;
using testing::U16;

// The fixtures lay out a scratch folder tree, load a copy of the module from it and drive a
// ReportSender against a fake HTTP helper, which numbers requests from 1 and hands back their
// settings and bodies. Tests drop record files into the cache folder, call SendCached or SendFile,
// then check the result, the requests made and the files left over. RefreshTest adds the component
// that reports a control-file version, so that SendCached may first download a new control file
// and then upload by it. Files beside the module are in place before it is loaded, so a test that
// changes qctrl.dat unloads it first.
constexpr char kFormats[] =
    "pub:1 type:byte\r\n"
    "a:11 n:int\r\n"
    "b:12 n:int\r\n"
    "c:13 n:int\r\n"
    "blob:14 x:binary\r\n";
// Relative to the test root. The trailing slash lets a file name be appended directly.
constexpr char kCache[] = "ProgramData/Varnel/PLX/qich3/";

// Lower case, without prefix or leading zeros, as the fields of a cache file's name are written
// here.
std::string Hex(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", v);
  return buffer;
}

// A record of table a, b or c (ids 11 to 13) holding n.
std::string IntRecord(uint16_t table, int32_t n) {
  // Six bytes: the table id in two, low byte first, then n in four, low byte first. Table 11 with
  // n = 1 gives 0b 00 01 00 00 00. The second byte is fixed at zero, so the id must stay below
  // 256.
  std::string r;
  r.push_back(static_cast<char>(table));
  r.push_back(0);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return r;
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() : module_(root_, "module") {
    module_.WriteBeside("qfmt.dat", kFormats);
    module_.WriteBeside(
        "qctrl.dat",
        "[common]\r\nproduct=3\r\nserver1=http://one/c/\r\nserver2=http://two/c/\r\n"
        "server3=http://three/c/\r\nupdateserver=http://update/q\r\n"
        "[a]\r\npriority=1\r\n[b]\r\npriority=2\r\n[c]\r\npriority=3\r\n"
        "[blob]\r\npriority=1\r\n");
    testing::PlaceHelperInWorkFolder(root_, QTELREC_FAKE_HELPER_FILE);
    // The reply for requests that have no numbered reply of their own: accepted. Tests override
    // single requests by number.
    fake_.Reply(collector::BuildReply("[common]\r\nresult=1\r\n"));
    module_.Load();
    // Table 1 with the value 7. The length is given because the bytes hold a zero. These three
    // bytes lead the records of an upload, so they count in the body offsets and record counts
    // checked below.
    SavePublicInfo(std::string("\x01\x00\x07", 3));
    root_.MakeFolder(kCache);
  }

  void SavePublicInfo(const std::string& bytes) {
    // The assertions return from this helper only, which is why it returns void. A caller, the
    // constructor included, goes on after a failure.
    auto info = module_.Make<PublicInfo>(QTELREC_ID_PUBLIC_INFO);
    ASSERT_EQ(info->Init(), 1);
    ASSERT_EQ(info->SavePublicInfo(bytes.data(), static_cast<int32_t>(bytes.size())), 1);
  }

  testing::Held<ReportSender> Sender() {
    auto s = module_.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
    EXPECT_EQ(s->Init(), 1);
    return s;
  }

  // Writes a cache file named after its content (or with the CRC field given); its name.
  std::string Cache(const std::string& content, uint32_t crc_field = 0, int age_days = 0) {
    // Shared by the tests of one process, so two files with the same content still get different
    // names.
    static int serial = 0;
    // The content must start with its table id, low byte first: 0b 00 gives 11, which becomes the
    // first field of the name.
    uint16_t table = static_cast<uint8_t>(content[0]) | (static_cast<uint8_t>(content[1]) << 8);
    // Zero means the true checksum of the content. Another value goes into the name as it is, to
    // make a file whose name and content disagree.
    uint32_t crc = crc_field != 0 ? crc_field : platform::Crc32(content.data(), content.size());
    std::string name =
        std::to_string(table) + "-" + Hex(crc) + "-5f5e1000-" + Hex(++serial) + ".ich";
    root_.Write(kCache + name, content);
    if (age_days > 0) {
      // Both times passed are moved back by whole days of 86400 seconds, so 60 days is 5184000
      // seconds before now.
      int64_t when = platform::Current()->NowSeconds() - int64_t{age_days} * 86400;
      platform::Current()->SetFileTimes(root_.Wide(kCache + name), when, when);
    }
    return name;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    // Subfolders are listed too.
    for (const auto& e : std::filesystem::directory_iterator(root_.Native(kCache))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  int Requests() { return fake_.Requests(); }
  std::string Info(int n) { return fake_.Info(n); }
  std::string Body(int n) { return fake_.Body(n); }

  // Declared first because the helper double and the module copy are built from it. Members are
  // destroyed in reverse order, so the folder outlives both.
  TestRoot root_;

  testing::FakeHelper fake_{root_};
  ModuleCopy module_;
};

TEST_F(UploadTest, PrioritiesGoInAscendingOrderAndTheFirstRefusalStops) {
  std::string a = Cache(IntRecord(11, 1)), b = Cache(IntRecord(12, 2)), c = Cache(IntRecord(13, 3));
  // Only the second request is refused. Priority 1 (a) has gone by then, b is the one refused, and
  // c must not be tried.
  fake_.Reply(2, collector::BuildReply("[common]\r\nresult=0\r\n"));
  auto s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 0);
  ASSERT_EQ(Requests(), 2);
  EXPECT_NE(Info(1).find("url=http://one/c/"), std::string::npos);
  EXPECT_NE(Info(2).find("url=http://two/c/"), std::string::npos);
  // The record starts at 13: a 10-byte header, then the 3 bytes of public information.
  EXPECT_EQ(Body(1).substr(13), IntRecord(11, 1));
  EXPECT_EQ(Files(), (std::vector<std::string>{b, c}));
  // The next time the rest goes out.
  EXPECT_EQ(s->SendCached(nullptr), 1);
  EXPECT_TRUE(Files().empty());
}

TEST_F(UploadTest, OneTableUnknownTablesAndBadNames) {
  std::string a = Cache(IntRecord(11, 1)), b = Cache(IntRecord(12, 2));
  root_.Write(std::string(kCache) + "nodash.ich", "x");
  root_.Write(std::string(kCache) + "0-1-2-3.ich", "x");
  root_.Write(std::string(kCache) + "99-1-2-3.ich", "x");  // no such table
  root_.Write(std::string(kCache) + "notes.txt", "x");
  auto s = Sender();
  // An unknown table name counts as success with nothing to do, not as an error.
  EXPECT_EQ(s->SendCached(u"nosuch"), 1);
  EXPECT_EQ(Requests(), 0);
  // The table is named b in the formats, so this also checks that case is ignored.
  EXPECT_EQ(s->SendCached(u"B"), 1);
  EXPECT_EQ(Requests(), 1);
  // Six files were there: two records, three badly named .ich files and notes.txt. A call for one
  // table leaves the bad names alone.
  EXPECT_EQ(Files().size(), 5u);  // only b's file went
  EXPECT_EQ(s->SendCached(nullptr), 1);
  // A call for all tables also clears away the .ich files whose names fit no table. A file with
  // another extension is not touched.
  EXPECT_EQ(Files(), (std::vector<std::string>{"notes.txt"}));
}

TEST_F(UploadTest, FilesThatFailTheirChecksGoWithTheirCycle) {
  // Changing the control file takes a reload. The public information saved by the fixture outlasts
  // it, as the record count below shows.
  module_.Unload();
  module_.WriteBeside("qctrl.dat", "[common]\r\nproduct=3\r\n[b]\r\nprobability=0\r\n");
  module_.Load();
  std::string good = Cache(IntRecord(11, 1));
  Cache(IntRecord(11, 2), 0x1a2b3c4d);  // the name's CRC does not match
  Cache(IntRecord(12, 3));              // probability 0
  Cache(IntRecord(11, 4), 0, 61);       // too old
  // Together with the 61-day file this pins the age limit: 60 days still goes, 61 does not.
  std::string sixty = Cache(IntRecord(11, 5), 0, 60);
  root_.Write(std::string(kCache) + "11-0-0-0.ich", "");  // empty
  auto s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 1);
  ASSERT_EQ(Requests(), 1);
  std::string body = Body(1);
  // Byte 4 of the header is the number of records, the public information included.
  EXPECT_EQ(static_cast<uint8_t>(body[4]), 3);  // the public information and two records
  EXPECT_NE(body.find(IntRecord(11, 1)), std::string::npos);
  EXPECT_NE(body.find(IntRecord(11, 5)), std::string::npos);
  // The files that failed a check are deleted along with the two that were sent.
  EXPECT_TRUE(Files().empty());

  // A cycle that reads no file posts nothing and still deletes its files.
  Cache(IntRecord(12, 6));
  EXPECT_EQ(s->SendCached(nullptr), 1);
  EXPECT_EQ(Requests(), 1);
  EXPECT_TRUE(Files().empty());
}

TEST_F(UploadTest, ALargePublicInfoRecordLeavesRoomForOneFilePerRequest) {
  // A record of table 14: id 0e 00, then the length b4 0b, low byte first, which is 0x0bb4 = 2996
  // bytes of data. With the 4 bytes in front it makes 3000.
  std::string info =
      std::string("\x0e\x00", 2) + std::string("\xb4\x0b", 2) + std::string(3000 - 4, 'p');
  SavePublicInfo(info);
  for (int i = 0; i < 3; ++i) {
    // The length fc 07 is 0x07fc = 2044, so each file holds 2048 bytes. The differing letters give
    // each its own checksum.
    std::string blob = std::string("\x0e\x00", 2) + std::string("\xfc\x07", 2) +
                       std::string(2044, static_cast<char>('a' + i));
    Cache(blob);
  }
  auto s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 1);
  EXPECT_EQ(Requests(), 3);
  // Header, public information and one file make 5058 bytes. A second file would make 7106, which
  // has to be past the bound for this count of requests.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Body(n).size(), 10u + 3000 + 2048);
}

TEST_F(UploadTest, SendFileSendsOneNamedFile) {
  module_.Unload();
  module_.WriteBeside("qctrl.dat",
                      "[common]\r\nproduct=3\r\nserver2=http://two/c/\r\n"
                      "[c]\r\nprobability=0\r\n");
  module_.Load();
  std::string a = Cache(IntRecord(11, 1)), c = Cache(IntRecord(13, 3));
  root_.Write("outside.ich", IntRecord(11, 9));
  auto s = Sender();
  // Unlike SendCached, which deletes a file that loses the draw, SendFile answers 0 and keeps it.
  EXPECT_EQ(s->SendFile(U16(c).c_str()), 0);  // loses the draw, stays
  // The cache folder is four levels below the root, so four steps up reach a file that really
  // exists and holds a sound record. The refusal is therefore not for want of a file.
  EXPECT_EQ(s->SendFile(u"..\\..\\..\\..\\outside.ich"), 0);
  EXPECT_TRUE(root_.Exists("outside.ich"));
  // A name with a separator is refused even where the folders it names exist, and its table
  // and checksum fields read as a sound file's would.
  const std::string folder = a.substr(0, a.find('-', 3)) + "-d";  // "11-<crc>-d"
  root_.Write(kCache + folder + "/f.ich", IntRecord(11, 1));
  EXPECT_EQ(s->SendFile(U16(folder + "\\f.ich").c_str()), 0);
  EXPECT_EQ(s->SendFile(U16(folder + "/f.ich").c_str()), 0);
  EXPECT_TRUE(root_.Exists(kCache + folder + "/f.ich"));
  // No such file exists, which is a failure here.
  EXPECT_EQ(s->SendFile(u"11-0-0-0.ich"), 0);
  EXPECT_EQ(Requests(), 0);
  EXPECT_EQ(s->SendFile(U16(a).c_str()), 1);
  ASSERT_EQ(Requests(), 1);
  EXPECT_NE(Info(1).find("url=http://two/c/"), std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>(Body(1)[4]), 2);
  // The file sent is gone. The folder sorts before c because its name starts with 11.
  EXPECT_EQ(Files(), (std::vector<std::string>{folder, c}));
}

// ---- Control-file refresh ----

#if QTELREC_ARCHIVES
// A zip archive of the given entries (a name ending in "/" is a folder); with a password the
// entries are encrypted.
std::string Zip(const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& entries,
                const char* password = nullptr) {
  zipFile zip = zipOpen64(path.c_str(), 0);
  for (const auto& [name, data] : entries) {
    zip_fileinfo info = {};
    // Minizip needs the checksum before the data when it encrypts an entry, since the encryption
    // header is made from it.
    unsigned long crc =
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // The negative window size asks for raw deflate data, as zip entries hold, without a zlib
    // header.
    zipOpenNewFileInZip3(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                         Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                         password, crc);
    zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zip);
  }
  // Closing writes the central directory, so the file is complete only after this and must not be
  // read back earlier.
  zipClose(zip, nullptr);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
#endif

class RefreshTest : public UploadTest {
 protected:
  RefreshTest() {
    // Placed beside the module under the platform's own module file name. The copy throws if the
    // target exists, so a test that puts the component back must have removed it first.
    std::filesystem::copy_file(QTELREC_COMPONENT_FILE,
                               module_.folder() + "/" + testing::ModuleFile("qsbwdet2"));
  }
  // Sets the version the component reports. A download is due when it is higher than the
  // updateversion of the installed file.
  void Known(uint32_t version) {
    module_.WriteBeside("qsbwdet2.ini", "[control]\nversion=" + std::to_string(version) + "\n");
  }
  // Plays the part of an earlier download by writing the installed control file directly.
  void Downloaded(const std::string& text) {
    root_.Write("ProgramData/Varnel/PLX/qnetctrl.dat", text);
  }
#if QTELREC_ARCHIVES
  void Serve(const std::vector<std::pair<std::string, std::string>>& entries,
             const char* password = nullptr) {
    // Only request 1 gets the archive, so it must be the download. Later requests get the
    // accepting reply. The archive is built at the root, where DataFolder does not see it.
    fake_.Reply(1, Zip(root_.Native("archive.zip"), entries, password));
  }
#endif
  // Lists the folder above the cache, so a temporary file left by a refresh shows up as an extra
  // name.
  std::vector<std::string> DataFolder() const {
    std::vector<std::string> names;
    for (const auto& e :
         std::filesystem::directory_iterator(root_.Native("ProgramData/Varnel/PLX"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Installed() { return root_.Read("ProgramData/Varnel/PLX/qnetctrl.dat"); }
};

#if QTELREC_ARCHIVES
// Versions past 2^31 compare as the unsigned numbers they are: the same one fetches nothing,
// a higher one is fetched.
TEST_F(RefreshTest, VersionsCompareAsUnsigned32BitNumbers) {
  // Beyond 2147483647, the largest signed 32-bit value. A reader that clamped there would take
  // 3000000000 and 3000000001 for equal and miss the second fetch.
  Downloaded("[common]\r\nupdateversion=3000000000\r\n");
  Known(3000000000u);
  auto s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 1);
  EXPECT_EQ(Requests(), 0);
  s.reset();
  Known(3000000001u);
  s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 1);
  // No archive is served, so the refresh cannot succeed. Only the fact that a fetch was made is
  // checked.
  EXPECT_GE(Requests(), 1);
}

TEST_F(RefreshTest, ANewerVersionIsFetchedAndInstalledAtOnce) {
  Downloaded("[common]\r\nupdateversion=4\r\n");
  Known(4);
  auto s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 1);
  EXPECT_EQ(Requests(), 0);  // same version: nothing fetched
  s.reset();

  Known(5);
  Serve({{"qnetctrl.dat", "[common]\r\nupdateversion=5\r\n[a]\r\nprobability=0\r\n"},
         {"second.dat", "never installed"}});
  std::string a = Cache(IntRecord(11, 1));
  s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 1);
  ASSERT_GE(Requests(), 1);
  EXPECT_NE(Info(1).find("method=(default)\ntimeout=60000\nurl=http://update/q\n"),
            std::string::npos);
  EXPECT_EQ(Installed(), "[common]\r\nupdateversion=5\r\n[a]\r\nprobability=0\r\n");
  // The new file took effect for this very upload: a's file lost the draw and went unsent.
  EXPECT_EQ(Requests(), 1);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(DataFolder(), (std::vector<std::string>{"log", "qich3", "qnetctrl.dat"}));
}
#endif

// Also what a build without archive extraction does with every archive.
TEST_F(RefreshTest, FailedRefreshesLeaveTheOldFileAndNoTemporaryFiles) {
  Downloaded("[common]\r\nupdateversion=1\r\n");
  Known(2);
  struct Case {
    const char* what;
    std::string reply;  // empty: the download itself fails
  } cases[] = {
    {"not a zip", "this is not an archive"},
#if QTELREC_ARCHIVES
    {"no entries", Zip(root_.Native("empty.zip"), {})},
    {"password", Zip(root_.Native("locked.zip"),
                     {{"qnetctrl.dat", "[common]\r\nupdateversion=2\r\n"}}, "secret")},
#endif
    {"download fails three times", ""},
  };
  int requests = 0;
  for (const auto& c : cases) {
    // Must stay the last case: nothing below turns the failing result back, and the check after
    // the loop reads this case's count.
    if (c.reply.empty()) {
      fake_.Result("0");
      // With the count reset, the next request is number 1 again, for which the first case's reply
      // is still stored.
      fake_.ForgetReply(1);
      fake_.ResetCount();
      requests = 0;
    } else {
      // The helper's count runs on from case to case, so the reply is set for the next number, not
      // for 1.
      fake_.Reply(requests + 1, c.reply);
    }
    auto s = Sender();
    s->SendCached(nullptr);
    s.reset();
    requests = Requests();
    EXPECT_EQ(Installed(), "[common]\r\nupdateversion=1\r\n") << c.what;
    EXPECT_EQ(DataFolder(), (std::vector<std::string>{"log", "qich3", "qnetctrl.dat"})) << c.what;
  }
  EXPECT_EQ(requests, 3);  // three attempts, no more
}

#if QTELREC_ARCHIVES
// The refresh needs only the product's data folder: it runs even when the cache folder is not
// a folder to upload from, and the upload then refuses.
TEST_F(RefreshTest, ACacheFolderThatIsNoPlainFolderStillHasItsRefresh) {
  std::filesystem::remove_all(root_.Native(kCache));
  root_.Write("ProgramData/Varnel/PLX/qich3", "a file where the cache folder should be");
  Downloaded("[common]\r\nupdateversion=1\r\n");
  Known(2);
  Serve({{"qnetctrl.dat", "[common]\r\nupdateversion=2\r\n"}});
  auto s = module_.Make<ReportSender>(QTELREC_ID_REPORT_SENDER);
  ASSERT_EQ(s->Init(), 1);
  // The refusal is about the upload alone. The download before it has been installed, as the
  // checks below show.
  EXPECT_EQ(s->SendCached(nullptr), 0);
  EXPECT_EQ(Requests(), 1);  // the download, and no upload
  EXPECT_EQ(Installed(), "[common]\r\nupdateversion=2\r\n");
  EXPECT_EQ(root_.Read("ProgramData/Varnel/PLX/qich3"), "a file where the cache folder should be");
}

TEST_F(RefreshTest, TheFirstEntryIsWrittenToOurOwnTargetWhateverItsName) {
  Known(1);  // no qnetctrl.dat yet: version 0
  Serve({{"../../escaped.dat", "[common]\r\nupdateversion=1\r\n"}});
  auto s = Sender();
  s->SendCached(nullptr);
  s.reset();
  EXPECT_EQ(Installed(), "[common]\r\nupdateversion=1\r\n");
  // The whole root is searched, so a file written through the entry's relative path would be found
  // wherever it landed below the root.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
    EXPECT_EQ(e.path().filename().string().find("escaped"), std::string::npos) << e.path();
  }
}

TEST_F(RefreshTest, AFolderAsFirstEntryGivesAnEmptyControlFile) {
  // The old file would make a's record lose its draw. If it still applied after the refresh, only
  // the download would be counted below.
  Downloaded("[common]\r\nupdateversion=1\r\n[a]\r\nprobability=0\r\n");
  Known(2);
  // The second entry is a sound control file, yet it is passed over: only the first entry counts.
  Serve({{"folder/", ""}, {"qnetctrl.dat", "[common]\r\nupdateversion=2\r\n"}});
  std::string a = Cache(IntRecord(11, 1));
  auto s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 1);
  EXPECT_EQ(Installed(), "");
  EXPECT_EQ(Requests(), 2);  // the download, then a's file: the shipped probability applies
}
#endif

TEST_F(RefreshTest, WithoutAComponentNothingIsFetched) {
  std::filesystem::remove(module_.folder() + "/" + testing::ModuleFile("qsbwdet2"));
  auto s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 1);
  EXPECT_EQ(Requests(), 0);
  s.reset();
  std::filesystem::copy_file(QTELREC_COMPONENT_FILE,
                             module_.folder() + "/" + testing::ModuleFile("qsbwdet2"));
  s = Sender();  // no settings file beside the component: it answers failure
  EXPECT_EQ(s->SendCached(nullptr), 1);
  EXPECT_EQ(Requests(), 0);
}

TEST_F(RefreshTest, TheCollectorServesTheControlArchiveThroughTheRealHelper) {
  // The collector gets its own formats and control file in a separate folder, so what ends up in
  // the data folder can only have come over HTTP.
  root_.Write("collector/qfmt.dat", kFormats);
  root_.Write("collector/qnetctrl.dat", "[common]\r\nupdateversion=7\r\n");
  testing::CollectorProcess collector(root_.Native("collector/qfmt.dat"),
                                      root_.Native("collector/db"),
                                      {"--control", root_.Native("collector/qnetctrl.dat")});
  // Takes the place of the fake helper the fixture put there, hence the overwrite. The fake's
  // replies and counts have no part in this test.
  std::filesystem::copy_file(QTELREC_HELPER_FILE,
                             root_.Native("work/" + testing::ModuleFile("qtoolupd")),
                             std::filesystem::copy_options::overwrite_existing);
  module_.Unload();
  module_.WriteBeside("qctrl.dat", "[common]\r\nproduct=3\r\nupdateserver=" + collector.base_url() +
                                       "/telrec/qctrl.telrec\r\n");
  module_.Load();
  // Nothing is installed yet, which counts as version 0, so 7 is newer. The cache is empty, so the
  // download is the only transfer.
  Known(7);
  auto s = Sender();
  EXPECT_EQ(s->SendCached(nullptr), 1);
  s.reset();
#if QTELREC_ARCHIVES
  EXPECT_EQ(Installed(), "[common]\r\nupdateversion=7\r\n");
#else
  // Fetched, but not extracted: nothing installed and no temporary file left.
  EXPECT_FALSE(root_.Exists("ProgramData/Varnel/PLX/qnetctrl.dat"));
  EXPECT_EQ(DataFolder(), (std::vector<std::string>{"log", "qich3"}));
#endif
}

}  // namespace
}  // namespace qtelrec
