// Contract tests of the platform layer, written against platform.h so that every backend runs
// them.
#include "platform/platform.h"
#include "platform/name_matching.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "support/test_root.h"

namespace qtelrec::platform {
namespace {

using testing::Slashed;
using testing::TestRoot;
using testing::U16;

Platform* P() { return Platform::Default(); }

#if defined(_WIN32)
// ASCII upper case, for comparing what a case-insensitive system gives back.
std::u16string UpperAscii(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return s;
}
#endif

std::u16string QueryString(RegistryKeyHandle* key, std::u16string_view name, uint32_t* type) {
  uint32_t size = 0;
  if (key->QueryValue(name, type, nullptr, &size) != Status::kOk) return u"<missing>";
  std::string bytes(size, '\0');
  EXPECT_EQ(key->QueryValue(name, type, bytes.data(), &size), Status::kOk);
  std::u16string out(size / 2, u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// ---- Registry ----

class RegistryTest : public ::testing::Test {
 protected:
  TestRoot root_;
};

TEST_F(RegistryTest, ReadsEveryValueFormAndReportsSizesAsTheRegistryDoes) {
  root_.WriteRegistry("HKEY_LOCAL_MACHINE",
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Antivirus]\r\n"
                      "\"workpath\"=\"C:\\\\Program Files\\\\Varnel\\\\\"\r\n"
                      "\"quoted\"=\"say \\\"hi\\\"\"\r\n"
                      "\"number\"=dword:0000002a\r\n"
                      "\"blob\"=hex:01,02,ff\r\n"
                      "\"expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
                      "\"noterm\"=hex(1):61,00,62,00\r\n"
                      "\"innerzero\"=hex(1):61,00,00,00,62,00,00,00\r\n"
                      "\"long\"=hex:00,01,02,\\\r\n"
                      "  03,04\r\n"
                      "@=\"default\"\r\n");
  std::unique_ptr<RegistryKeyHandle> key;
  ASSERT_EQ(P()->OpenRegistryKey(RegistryRoot::kLocalMachine, u"software\\varnel\\antivirus",
                                 RegistryAccess::kRead, &key),
            Status::kOk);
  uint32_t type = 0;
  // A REG_SZ written as text is stored with its terminating zero.
  EXPECT_EQ(QueryString(key.get(), u"WORKPATH", &type),
            std::u16string(u"C:\\Program Files\\Varnel\\") + u'\0');
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(QueryString(key.get(), u"quoted", &type), std::u16string(u"say \"hi\"") + u'\0');
  if (!testing::UnderWine()) {  // Wine adds the missing terminator when storing; Windows does not
    EXPECT_EQ(QueryString(key.get(), u"noterm", &type), u"ab");
    EXPECT_EQ(type, kRegSz);
  }
  EXPECT_EQ(QueryString(key.get(), u"innerzero", &type), std::u16string(u"a\0b\0", 4));
  EXPECT_EQ(QueryString(key.get(), u"expand", &type), std::u16string(u"%A%\0", 4));
  EXPECT_EQ(type, kRegExpandSz);
  EXPECT_EQ(QueryString(key.get(), u"", &type), std::u16string(u"default") + u'\0');

  uint32_t size = 0;
  ASSERT_EQ(key->QueryValue(u"number", &type, nullptr, &size), Status::kOk);
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(size, 4u);
  uint32_t number = 0;
  ASSERT_EQ(key->QueryValue(u"number", nullptr, &number, &size), Status::kOk);
  EXPECT_EQ(number, 42u);

  uint8_t small[2];
  size = sizeof small;
  EXPECT_EQ(key->QueryValue(u"blob", &type, small, &size), Status::kMoreData);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(type, kRegBinary);

  uint8_t joined[8];
  size = sizeof joined;
  ASSERT_EQ(key->QueryValue(u"long", nullptr, joined, &size), Status::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(joined), size), std::string("\0\1\2\3\4", 5));

  EXPECT_EQ(key->QueryValue(u"absent", &type, nullptr, &size), Status::kNotFound);
}

TEST_F(RegistryTest, KeysMatchIgnoringCaseAndSubkeysImplyTheirParents) {
  root_.WriteRegistry("HKEY_LOCAL_MACHINE",
                      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\Demo]\r\n"
                      "\"Start\"=dword:00000002\r\n");
  std::unique_ptr<RegistryKeyHandle> key;
  EXPECT_EQ(P()->OpenRegistryKey(RegistryRoot::kLocalMachine,
                                 u"system\\currentcontrolset\\SERVICES\\demo",
                                 RegistryAccess::kRead, &key),
            Status::kOk);
  EXPECT_EQ(P()->OpenRegistryKey(RegistryRoot::kLocalMachine, u"SYSTEM\\CurrentControlSet",
                                 RegistryAccess::kRead, &key),
            Status::kOk);
  EXPECT_EQ(P()->OpenRegistryKey(RegistryRoot::kLocalMachine, u"SYSTEM\\CurrentControl",
                                 RegistryAccess::kRead, &key),
            Status::kNotFound);
  EXPECT_EQ(key, nullptr);
  // The other root is a file of its own; a missing file is an empty root.
  EXPECT_EQ(
      P()->OpenRegistryKey(RegistryRoot::kClassesRoot, u"SYSTEM", RegistryAccess::kRead, &key),
      Status::kNotFound);
}

TEST_F(RegistryTest, ReadsUtf16FilesAndNamesOutsideAscii) {
  std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\\u7535\u8111\u7ba1\u5bb6]\r\n"
      u"\"\u00c9tat\"=\"\u00e9t\u00e9\"\r\n";
  root_.Write("registry/HKEY_LOCAL_MACHINE.reg", testing::Utf16FileBytes(text));
  std::unique_ptr<RegistryKeyHandle> key;
  ASSERT_EQ(P()->OpenRegistryKey(RegistryRoot::kLocalMachine, u"software\\\u7535\u8111\u7ba1\u5bb6",
                                 RegistryAccess::kRead, &key),
            Status::kOk);
  uint32_t type = 0;
  EXPECT_EQ(QueryString(key.get(), u"\u00e9TAT", &type), std::u16string(u"\u00e9t\u00e9") + u'\0');
}

TEST_F(RegistryTest, MalformedLinesAreSkipped) {
  const char* cases[] = {
      "\"a\"=dword:xyz\r\n",
      "\"a\"=hex:0g\r\n",
      "\"a\"=\"unterminated\r\n",
      "\"a\"\r\n",
      "\"a\"=hex(zz):00\r\n",
      "garbage line\r\n",
      "\"a\"=dword:123456789\r\n",
      "\"a\"=hex:1,2\r\n",
      // Only hex data goes on after a final "\": these lines do not take the next one.
      "; a comment that ends in \\\r\n",
      "\"a\"=dword:1 \\\r\n",
      "\"a\"=\"x\\\r\n",
  };
  for (const char* bad : cases) {
    root_.WriteRegistry("HKEY_LOCAL_MACHINE",
                        std::string("[HKEY_LOCAL_MACHINE\\K]\r\n") + bad + "\"ok\"=\"yes\"\r\n");
    std::unique_ptr<RegistryKeyHandle> key;
    ASSERT_EQ(P()->OpenRegistryKey(RegistryRoot::kLocalMachine, u"K", RegistryAccess::kRead, &key),
              Status::kOk)
        << bad;
    uint32_t size = 0;
    EXPECT_EQ(key->QueryValue(u"a", nullptr, nullptr, &size), Status::kNotFound) << bad;
    EXPECT_EQ(key->QueryValue(u"ok", nullptr, nullptr, &size), Status::kOk) << bad;
  }
}

// ---- Well-known folders ----

TEST(FoldersTest, TheCommonDataFolderIsMadeOnlyWhenAskedFor) {
  TestRoot root;
  std::u16string path;
  EXPECT_EQ(P()->CommonAppDataFolder(false, &path), Status::kNotFound);
  EXPECT_FALSE(root.Exists("ProgramData"));
  ASSERT_EQ(P()->CommonAppDataFolder(true, &path), Status::kOk);
  EXPECT_EQ(Slashed(path), Slashed(root.Wide("ProgramData")));
  EXPECT_TRUE(root.Exists("ProgramData"));
  ASSERT_EQ(P()->CommonAppDataFolder(false, &path), Status::kOk);
  EXPECT_EQ(Slashed(path), Slashed(root.Wide("ProgramData")));
  ASSERT_EQ(P()->WindowsFolder(&path), Status::kOk);
  EXPECT_FALSE(path.empty());
  EXPECT_NE(path.back(), u'\\');
}

#if !defined(_WIN32)
// The POSIX backend's own conventions: both folders below the system root, and the variables
// that move them or make them unavailable.
TEST(FoldersTest, DefaultsLiveUnderTheSystemRootAndOverridesWin) {
  TestRoot root;
  std::u16string path;
  ASSERT_EQ(P()->WindowsFolder(&path), Status::kOk);
  EXPECT_EQ(path, root.Wide("Windows"));

  root.SetCommonAppData(root.Native("elsewhere"));
  ASSERT_EQ(P()->CommonAppDataFolder(true, &path), Status::kOk);
  EXPECT_EQ(path, root.Wide("elsewhere"));
  root.SetCommonAppData(std::nullopt);
  ASSERT_TRUE(root.HideWindowsFolder());
  EXPECT_EQ(P()->CommonAppDataFolder(true, &path), Status::kNotFound);
  EXPECT_EQ(P()->WindowsFolder(&path), Status::kNotFound);
}
#endif

// ---- Files ----

class FilesTest : public ::testing::Test {
 protected:
  TestRoot root_;
};

TEST_F(FilesTest, PathComponentsResolveIgnoringCaseAndNewOnesKeepTheirCase) {
  root_.Write("ProgramData/Varnel/plx/QTelrecCommon.dat", "abc");
  std::string bytes;
  // Both separators, and a differently cased spelling of every component.
  ASSERT_EQ(P()->ReadFile(root_.Wide("programdata\\VARNEL/PLX\\qtelreccommon.dat"), 100, &bytes),
            Status::kOk);
  EXPECT_EQ(bytes, "abc");
  ASSERT_EQ(P()->CreateFolder(root_.Wide("PROGRAMDATA\\varnel\\PLX\\NewFolder")), Status::kOk);
  EXPECT_TRUE(root_.Exists("ProgramData/Varnel/plx/NewFolder"));
  EXPECT_EQ(P()->CreateFolder(root_.Wide("ProgramData\\Varnel\\plx\\newfolder")),
            Status::kAlreadyExists);
  EXPECT_EQ(P()->CreateFolder(root_.Wide("missing\\child")), Status::kNotFound);
}

// A read refuses a link at the name; the read of a file the installation owns follows it, to a
// regular file only.
TEST_F(FilesTest, AnInstalledFileIsReadThroughALinkThatOtherReadsRefuse) {
  namespace fs = std::filesystem;
  root_.Write("package/qctrl.dat", "shipped");
  root_.MakeFolder("package/folder");
  root_.MakeFolder("module");
  std::error_code ec;
  fs::create_symlink(fs::u8path(root_.Native("package/qctrl.dat")),
                     fs::u8path(root_.Native("module/qctrl.dat")), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_directory_symlink(fs::u8path(root_.Native("package/folder")),
                               fs::u8path(root_.Native("module/folder.dat")), ec);
  fs::create_symlink(fs::u8path(root_.Native("package/missing.dat")),
                     fs::u8path(root_.Native("module/dangling.dat")), ec);
  std::string bytes;
  EXPECT_EQ(P()->ReadFile(root_.Wide("module/qctrl.dat"), 100, &bytes), Status::kAccessDenied);
  ASSERT_EQ(P()->ReadInstalledFile(root_.Wide("module/qctrl.dat"), 100, &bytes), Status::kOk);
  EXPECT_EQ(bytes, "shipped");
  EXPECT_EQ(P()->ReadInstalledFile(root_.Wide("module/qctrl.dat"), 3, &bytes), Status::kTooLarge);
  EXPECT_NE(P()->ReadInstalledFile(root_.Wide("module/folder.dat"), 100, &bytes), Status::kOk);
  EXPECT_EQ(P()->ReadInstalledFile(root_.Wide("module/dangling.dat"), 100, &bytes),
            Status::kNotFound);
}

#if !defined(_WIN32)
// Two names that differ only in letter case (only a POSIX file system holds both): a third
// spelling finds the smaller of the two, whatever order the folder lists them in.
TEST_F(FilesTest, OfTwoSpellingsTheSmallerIsFound) {
  root_.Write("two/abc.dat", "lower");
  root_.Write("two/ABC.dat", "upper");
  root_.Write("two/Abd.dat", "x");
  std::string bytes;
  ASSERT_EQ(P()->ReadFile(root_.Wide("two/aBc.dat"), 100, &bytes), Status::kOk);
  EXPECT_EQ(bytes, "upper");
  ASSERT_EQ(P()->ReadFile(root_.Wide("two/abc.dat"), 100, &bytes), Status::kOk);
  EXPECT_EQ(bytes, "lower");  // an exact spelling is itself
}
#endif

TEST_F(FilesTest, WritingUnderAnotherCaseReplacesTheExistingFile) {
  root_.Write("d/QTelrecCommon.dat", "old");
  std::string bytes;
  // Look the folder up once so that a stale index would show.
  ASSERT_EQ(P()->ReadFile(root_.Wide("d/qtelreccommon.dat"), 10, &bytes), Status::kOk);
  ASSERT_EQ(P()->WriteFile(root_.Wide("d/QTELRECCOMMON.DAT"), "new", 3), Status::kOk);
  EXPECT_EQ(root_.Read("d/QTelrecCommon.dat"), "new");
  std::vector<DirEntry> entries;
  ASSERT_EQ(P()->ListDirectory(root_.Wide("d/*"), &entries), Status::kOk);
  EXPECT_EQ(entries.size(), 3u);  // ".", ".." and the one file

  // A file this process creates, renames and removes is found under any case at once.
  ASSERT_EQ(P()->WriteFile(root_.Wide("d/Fresh.bin"), "f", 1), Status::kOk);
  ASSERT_EQ(P()->RenameFile(root_.Wide("d/fresh.BIN"), root_.Wide("d/Moved.bin")), Status::kOk);
  ASSERT_EQ(P()->ReadFile(root_.Wide("d/MOVED.BIN"), 10, &bytes), Status::kOk);
  EXPECT_EQ(P()->ReadFile(root_.Wide("d/FRESH.bin"), 10, &bytes), Status::kNotFound);
  ASSERT_EQ(P()->RemoveFile(root_.Wide("d/moved.bin")), Status::kOk);
  EXPECT_EQ(P()->ReadFile(root_.Wide("d/Moved.bin"), 10, &bytes), Status::kNotFound);
  // A change made behind the layer's back is seen too.
  root_.Write("d/Outside.txt", "o");
  ASSERT_EQ(P()->ReadFile(root_.Wide("d/OUTSIDE.TXT"), 10, &bytes), Status::kOk);
}

// New files go on into one folder without a look at it each time; a folder removed meanwhile,
// or made again under another spelling, is found once more.
TEST_F(FilesTest, NewFilesFollowAFolderMadeAgainUnderAnotherSpelling) {
  struct Case {
    const char* on_disk;  // the folder as it is first made
    const char* asked;    // the folder as the writes name it
    const char* remade;   // the folder as it is made again (nullptr: not made again)
  } cases[] = {
      {"cache", "cache", "CACHE"},
      {"Cache", "cache", "cAcHe"},
      {"cache", "cache", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    root_.MakeFolder(c.on_disk);
    std::string asked = std::string(c.asked) + "/";
    std::string first = std::to_string(n++) + ".ich", second = std::to_string(n++) + ".ich";
    ASSERT_EQ(P()->WriteNewFile(root_.Wide(asked + first), "1", 1), Status::kOk);
    EXPECT_EQ(root_.Read(std::string(c.on_disk) + "/" + first), "1");
    std::filesystem::remove_all(root_.Native(c.on_disk));
    if (c.remade == nullptr) {
      EXPECT_EQ(P()->WriteNewFile(root_.Wide(asked + second), "2", 1), Status::kNotFound);
      root_.MakeFolder(c.on_disk);
      EXPECT_EQ(P()->WriteNewFile(root_.Wide(asked + second), "2", 1), Status::kOk);
      EXPECT_EQ(root_.Read(std::string(c.on_disk) + "/" + second), "2");
    } else {
      root_.MakeFolder(c.remade);
      ASSERT_EQ(P()->WriteNewFile(root_.Wide(asked + second), "2", 1), Status::kOk);
      EXPECT_EQ(root_.Read(std::string(c.remade) + "/" + second), "2");
    }
    std::filesystem::remove_all(root_.Native(c.remade != nullptr ? c.remade : c.on_disk));
  }
}

TEST_F(FilesTest, TemporaryFilesAreNewEmptyAndNamedAsWindowsNamesThem) {
  root_.MakeFolder("t");
  std::u16string a, b;
  ASSERT_EQ(P()->CreateTempFile(root_.Wide("t"), u"quzzz", &a), Status::kOk);
  ASSERT_EQ(P()->CreateTempFile(root_.Wide("t\\"), u"quz", &b), Status::kOk);
  EXPECT_NE(a, b);
  for (const auto& path : {a, b}) {
    std::u16string name = path.substr(path.find_last_of(u"\\/") + 1);
    EXPECT_EQ(name.substr(0, 3), u"quz");
    EXPECT_EQ(name.substr(name.size() - 4), u".tmp");
    EXPECT_GT(name.size(), 7u);
    std::string bytes = "x";
    ASSERT_EQ(P()->ReadFile(path, 10, &bytes), Status::kOk);
    EXPECT_EQ(bytes, "");
  }
  std::u16string c;
  EXPECT_EQ(P()->CreateTempFile(root_.Wide("missing"), u"q", &c), Status::kNotFound);
}

TEST_F(FilesTest, AtomicWritesReplaceWholeFilesAndRefuseReadOnlyTargets) {
  root_.MakeFolder("w");
  ASSERT_EQ(P()->WriteFileAtomically(root_.Wide("W\\new.bin"), "abc", 3), Status::kOk);
  EXPECT_EQ(root_.Read("w/new.bin"), "abc");
  ASSERT_EQ(P()->WriteFileAtomically(root_.Wide("w/NEW.BIN"), "de", 2), Status::kOk);
  EXPECT_EQ(root_.Read("w/new.bin"), "de");
  ASSERT_EQ(P()->WriteFileAtomically(root_.Wide("w/empty.bin"), "", 0), Status::kOk);
  EXPECT_EQ(root_.Read("w/empty.bin"), "");
  root_.MakeReadOnly("w/new.bin");
  EXPECT_EQ(P()->WriteFileAtomically(root_.Wide("w/new.bin"), "x", 1), Status::kAccessDenied);
  EXPECT_EQ(root_.Read("w/new.bin"), "de");
  EXPECT_EQ(P()->WriteFileAtomically(root_.Wide("missing/x.bin"), "x", 1), Status::kNotFound);
  std::vector<DirEntry> entries;
  ASSERT_EQ(P()->ListDirectory(root_.Wide("w/*"), &entries), Status::kOk);
  EXPECT_EQ(entries.size(), 4u);  // ".", "..", and the two files: no temporary file stays
}

TEST_F(FilesTest, ReadWriteRenameRemoveAndAttributes) {
  std::u16string file = root_.Wide("a.bin");
  ASSERT_EQ(P()->WriteFile(file, "\0\1\2", 3), Status::kOk);
  std::string bytes;
  ASSERT_EQ(P()->ReadFile(file, 3, &bytes), Status::kOk);
  EXPECT_EQ(bytes, std::string("\0\1\2", 3));
  EXPECT_EQ(P()->ReadFile(file, 2, &bytes), Status::kTooLarge);
  EXPECT_EQ(P()->ReadFile(root_.Wide("none"), 10, &bytes), Status::kNotFound);
  EXPECT_EQ(P()->ReadFile(root_.Wide(""), 10, &bytes), Status::kAccessDenied);  // a folder

  // A shorter write replaces the whole content.
  ASSERT_EQ(P()->WriteFile(file, "x", 1), Status::kOk);
  EXPECT_EQ(root_.Read("a.bin"), "x");

  uint32_t attributes = 0;
  ASSERT_EQ(P()->GetAttributes(file, &attributes), Status::kOk);
  EXPECT_EQ(attributes & (kAttrReadOnly | kAttrDirectory), 0u);
  ASSERT_EQ(P()->SetAttributes(file, attributes | kAttrReadOnly), Status::kOk);
  ASSERT_EQ(P()->GetAttributes(file, &attributes), Status::kOk);
  EXPECT_NE(attributes & kAttrReadOnly, 0u);
  // A read-only file is neither replaced nor deleted.
  EXPECT_EQ(P()->WriteFile(file, "y", 1), Status::kAccessDenied);
  EXPECT_EQ(P()->RemoveFile(file), Status::kAccessDenied);
  ASSERT_EQ(P()->SetAttributes(file, attributes & ~kAttrReadOnly), Status::kOk);
  ASSERT_EQ(P()->GetAttributes(root_.Wide(""), &attributes), Status::kOk);
  EXPECT_NE(attributes & kAttrDirectory, 0u);

  std::u16string moved = root_.Wide("b.bin");
  ASSERT_EQ(P()->WriteFile(moved, "old", 3), Status::kOk);
  ASSERT_EQ(P()->RenameFile(file, moved), Status::kOk);
  EXPECT_EQ(root_.Read("b.bin"), "x");
  EXPECT_FALSE(root_.Exists("a.bin"));
  ASSERT_EQ(P()->RemoveFile(moved), Status::kOk);
  EXPECT_EQ(P()->RemoveFile(moved), Status::kNotFound);
}

// The upload's read and delete of a listed cache file: one open gives the bytes and the
// creation time of the file opened, one delete removes the name whatever its attributes.
TEST_F(FilesTest, AListedFileIsReadWithItsCreationTimeAndRemovedWhateverItsAttributes) {
  root_.Write("d/5-1-2-3.ich", "abc");
  std::u16string file = root_.Wide("d/5-1-2-3.ich");
  const int64_t aged = 1000000000;  // 2001-09-09
  ASSERT_EQ(P()->SetFileTimes(file, aged, aged), Status::kOk);
  std::string bytes;
  int64_t created = 0;
  ASSERT_EQ(P()->ReadFileAndCreationTime(file, 3, &bytes, &created), Status::kOk);
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(created, aged);
  created = 0;
  EXPECT_EQ(P()->ReadFileAndCreationTime(file, 2, &bytes, &created), Status::kTooLarge);
  EXPECT_EQ(created, aged);  // known without reading
  EXPECT_EQ(bytes, "");
  ASSERT_EQ(P()->ReadFileAndCreationTime(root_.Wide("D/5-1-2-3.ICH"), 3, &bytes, &created),
            Status::kOk);  // another spelling is still found
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(P()->ReadFileAndCreationTime(root_.Wide("d/none.ich"), 3, &bytes, &created),
            Status::kNotFound);
  EXPECT_EQ(P()->ReadFileAndCreationTime(root_.Wide("d"), 3, &bytes, &created),
            Status::kAccessDenied);

  uint32_t attributes = 0;
  ASSERT_EQ(P()->GetAttributes(file, &attributes), Status::kOk);
  ASSERT_EQ(P()->SetAttributes(file, attributes | kAttrReadOnly), Status::kOk);
  EXPECT_EQ(P()->RemoveListedFile(file), Status::kOk);
  EXPECT_FALSE(root_.Exists("d/5-1-2-3.ich"));
  EXPECT_EQ(P()->RemoveListedFile(file), Status::kNotFound);
  root_.Write("d/6-1-2-3.ich", "x");
  EXPECT_EQ(P()->RemoveListedFile(root_.Wide("D/6-1-2-3.ICH")), Status::kOk);
  EXPECT_FALSE(root_.Exists("d/6-1-2-3.ich"));
  root_.MakeFolder("d/7-1-2-3.ich");
  EXPECT_EQ(P()->RemoveListedFile(root_.Wide("d/7-1-2-3.ich")), Status::kAccessDenied);
  EXPECT_TRUE(root_.Exists("d/7-1-2-3.ich"));
}

// Files of several folders read and deleted in turn, as uploads of several products would:
// each name reaches its own file, whether it lies in the folder met last, in one whose path
// that folder's path begins, in a subfolder of it, under another spelling or has a name that
// is not ASCII.
TEST_F(FilesTest, ListedFilesOfSeveralFoldersInTurnEachReachTheirOwnFile) {
  root_.Write("d/5-1-2-3.ich", "a");
  root_.Write("d/\xC3\xA9-1-2-3.ich", "b");  // e with an acute accent
  root_.Write("dd/5-1-2-3.ich", "c");
  root_.Write("d/sub/5-1-2-3.ich", "e");
  struct Case {
    const char* path;
    const char* content;
  } cases[] = {
      {"d/5-1-2-3.ich", "a"},     {"dd/5-1-2-3.ich", "c"},       {"d/5-1-2-3.ich", "a"},
      {"d/sub/5-1-2-3.ich", "e"}, {"d/\xC3\xA9-1-2-3.ich", "b"}, {"D/5-1-2-3.ICH", "a"},
      {"d\\5-1-2-3.ich", "a"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    int64_t created = 0;
    EXPECT_EQ(P()->ReadFileAndCreationTime(root_.Wide(c.path), 10, &bytes, &created), Status::kOk)
        << c.path;
    EXPECT_EQ(bytes, c.content) << c.path;
  }
  const char* const removed[] = {"dd/5-1-2-3.ich", "d/sub/5-1-2-3.ich", "d/5-1-2-3.ich",
                                 "d/\xC3\xA9-1-2-3.ich"};
  const size_t n = sizeof removed / sizeof removed[0];
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(P()->RemoveListedFile(root_.Wide(removed[i])), Status::kOk) << removed[i];
    for (size_t j = 0; j < n; ++j) EXPECT_EQ(root_.Exists(removed[j]), j > i) << removed[j];
  }
  EXPECT_TRUE(root_.Exists("d/sub"));
}

#if !defined(_WIN32)
// A name that is not valid UTF-8 is listed without a name (only its kind is known); one that
// is, ASCII or not, is listed by its name.
TEST_F(FilesTest, ANameThatIsNotUtf8IsListedUnnamed) {
  root_.Write("d/5-1-2-3.ich", "a");
  root_.Write("d/\xC3\xA9.ich", "b");
  root_.Write(
      "d/\x80"
      "bc.ich",
      "c");  // as long as its replacement in UTF-16
  std::vector<DirEntry> entries;
  ASSERT_EQ(P()->ListDirectory(root_.Wide("d/*.ich"), &entries), Status::kOk);
  std::vector<std::u16string> names;
  size_t unnamed = 0;
  for (const auto& e : entries) {
    if ((e.attributes & kAttrUnnamed) != 0) {
      ++unnamed;
      EXPECT_EQ(e.name, u"");
      EXPECT_TRUE((e.attributes & kAttrArchive) != 0);
    } else {
      names.push_back(e.name);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"5-1-2-3.ich", u"\u00e9.ich"}));
  EXPECT_EQ(unnamed, 1u);
}

// A listing tells links and special files for what they are. Whatever was put at a listed name
// since: a link is never followed by the read and goes itself on a delete, its target
// untouched; a pipe is refused without blocking.
TEST_F(FilesTest, LinksAndPipesAreListedAsSuchAndNeverFollowed) {
  root_.Write("target.bin", "secret");
  root_.Write("d/4-1-2-3.ich", "x");
  root_.MakeFolder("d/sub.ich");
  ASSERT_EQ(symlink(root_.Native("target.bin").c_str(), root_.Native("d/5-1-2-3.ich").c_str()), 0);
  ASSERT_EQ(mkfifo(root_.Native("d/6-1-2-3.ich").c_str(), 0600), 0);
  std::vector<DirEntry> entries;
  ASSERT_EQ(P()->ListDirectory(root_.Wide("d/*.ich"), &entries), Status::kOk);
  std::map<std::u16string, uint32_t> kinds;
  for (const auto& e : entries) kinds[e.name] = e.attributes;
  EXPECT_TRUE(IsPlainFile(kinds.at(u"4-1-2-3.ich")));
  EXPECT_TRUE(IsPlainFolder(kinds.at(u"sub.ich")));
  EXPECT_EQ(kinds.at(u"5-1-2-3.ich"), kAttrReparsePoint);
  EXPECT_EQ(kinds.at(u"6-1-2-3.ich"), kAttrDevice);

  std::string bytes;
  int64_t created = 0;
  EXPECT_EQ(P()->ReadFileAndCreationTime(root_.Wide("d/5-1-2-3.ich"), 100, &bytes, &created),
            Status::kAccessDenied);
  EXPECT_EQ(P()->ReadFileAndCreationTime(root_.Wide("d/6-1-2-3.ich"), 100, &bytes, &created),
            Status::kAccessDenied);
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(P()->RemoveListedFile(root_.Wide("d/5-1-2-3.ich")), Status::kOk);
  EXPECT_FALSE(std::filesystem::is_symlink(root_.Native("d/5-1-2-3.ich")));
  EXPECT_EQ(root_.Read("target.bin"), "secret");
}

TEST_F(FilesTest, FolderPermissionsAreNeverChanged) {
  root_.MakeFolder("ro");
  ASSERT_EQ(chmod(root_.Native("ro").c_str(), 0555), 0);
  uint32_t attributes = 0;
  ASSERT_EQ(P()->GetAttributes(root_.Wide("ro"), &attributes), Status::kOk);
  EXPECT_NE(attributes & kAttrReadOnly, 0u);
  EXPECT_EQ(P()->SetAttributes(root_.Wide("ro"), kAttrDirectory), Status::kOk);
  struct stat st;
  ASSERT_EQ(stat(root_.Native("ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
}
#endif

std::vector<std::u16string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::u16string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

TEST_F(FilesTest, ListingMatchesWildcardsAsWindowsDoes) {
  root_.Write("d/5-1-2-3.ich", "a");
  root_.Write("d/15-1-2-3.ICH", "a");
  root_.Write("d/x.ichx", "a");
  root_.Write("d/noext", "a");
  root_.MakeFolder("d/sub.ich");

  struct Case {
    const char16_t* pattern;
    std::vector<std::u16string> expected;  // "." and ".." first when they match, rest sorted
  } cases[] = {
      {u"*.ich", {u"15-1-2-3.ICH", u"5-1-2-3.ich", u"sub.ich"}},
      {u"5-*.ich", {u"5-1-2-3.ich"}},
      {u"*.*", {u".", u"..", u"15-1-2-3.ICH", u"5-1-2-3.ich", u"noext", u"sub.ich", u"x.ichx"}},
      {u"*", {u".", u"..", u"15-1-2-3.ICH", u"5-1-2-3.ich", u"noext", u"sub.ich", u"x.ichx"}},
      {u"?oext", {u"noext"}},
      {u"noext.*", {u"noext"}},
      {u"*.none", {}},
  };
  for (const auto& c : cases) {
    std::vector<DirEntry> entries;
    ASSERT_EQ(P()->ListDirectory(root_.Wide("D\\") + c.pattern, &entries), Status::kOk);
    std::vector<std::u16string> names = Names(entries);
    auto rest = std::find_if(names.begin(), names.end(),
                             [](const std::u16string& n) { return n != u"." && n != u".."; });
    std::sort(rest, names.end());
    EXPECT_EQ(names, c.expected) << testing::U8(c.pattern);
  }
  std::vector<DirEntry> entries;
  ASSERT_EQ(P()->ListDirectory(root_.Wide("d/sub.*"), &entries), Status::kOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].attributes & kAttrDirectory, 0u);
  EXPECT_EQ(P()->ListDirectory(root_.Wide("missing\\*.*"), &entries), Status::kNotFound);
}

// ---- Modules ----

#ifdef QTELREC_MODULE_FILE
TEST(ModulesTest, DllNamesMapToModuleFilesAndRelativePathsNeverUseTheWorkingDirectory) {
  TestRoot root;
  root.MakeFolder("mods");
  const std::string kFile = "mods/" + testing::ModuleFile("qtelrec");  // "NAME.dll" is "libNAME.so"
  std::filesystem::copy_file(QTELREC_MODULE_FILE, std::filesystem::u8path(root.Native(kFile)));

  // The working directory holds a module, but a relative path with folders is looked up
  // under the host program's folder only.
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::u8path(root.path()));
  EXPECT_EQ(P()->LoadModule(u"mods\\qtelrec.dll"), nullptr);
  EXPECT_EQ(P()->LoadModule(u"./mods/qtelrec.dll"), nullptr);
  EXPECT_FALSE(P()->ModuleFileExists(u"mods\\qtelrec.dll"));
  std::filesystem::current_path(cwd);

  EXPECT_EQ(P()->FindLoadedModule(u"qtelrec.dll"), nullptr);
  EXPECT_TRUE(P()->ModuleFileExists(root.Wide("MODS\\qtelrec.DLL")));
  ModuleHandle module = P()->LoadModule(root.Wide("MODS\\qtelrec.DLL"));
  ASSERT_NE(module, nullptr);
  EXPECT_NE(P()->FindSymbol(module, "GetExportInterface"), nullptr);
  EXPECT_EQ(P()->FindLoadedModule(u"QTELREC.dll"), module);
  std::u16string path;
  ASSERT_EQ(P()->ModuleFileName(module, &path), Status::kOk);
#if defined(_WIN32)
  EXPECT_EQ(UpperAscii(Slashed(path)), UpperAscii(Slashed(root.Wide(kFile))));
#else
  EXPECT_EQ(path, root.Wide(kFile));
#endif
  P()->UnloadModule(module);
  EXPECT_EQ(P()->FindLoadedModule(u"qtelrec.dll"), nullptr);
}
#endif

TEST(ModulesTest, HostAndOwnModulePaths) {
  std::u16string host, own;
  ASSERT_EQ(P()->ModuleFileName(nullptr, &host), Status::kOk);
#if defined(_WIN32)
  EXPECT_TRUE(std::filesystem::path(std::wstring(host.begin(), host.end())).is_absolute());
  EXPECT_EQ(UpperAscii(host.substr(host.find_last_of(u"\\/") + 1)), u"QTELREC_UNIT_TESTS.EXE");
#else
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(host, U16(exe.string()));
#endif
  // In a test program the layer is linked into the program itself.
  ASSERT_EQ(P()->ModuleFileName(P()->OwnModule(), &own), Status::kOk);
  EXPECT_EQ(own, host);
}

// ---- Text and checksums ----

TEST(TextConversionTest, ConversionsReplaceWhatTheyCannotRead) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } utf8_cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA9", u"\u00e9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFF"
       "b",
       u"a\uFFFD"
       "b"},
      {"\xE2\x82", u"\uFFFD"},                            // cut short
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : utf8_cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
  // ASCII before and after other text, and none at all.
  EXPECT_EQ(Utf8ToUtf16("ab\xC3\xA9z"), u"ab\u00e9z");
  EXPECT_EQ(Utf8ToUtf16(""), u"");
  EXPECT_EQ(Utf16ToUtf8(u"ab\u00e9z"), "ab\xC3\xA9z");
  EXPECT_EQ(Utf16ToUtf8(u"\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");

  testing::UnsetEnv("QTELREC_CODEPAGE");
  EXPECT_EQ(AnsiToUtf16("\x80\xE9\x81"), u"\u20ac\u00e9\u0081");
  // One "?" per UTF-16 unit without a mapping: a character outside the BMP gives two.
  EXPECT_EQ(Utf16ToAnsi(u"\u20ac\u00e9\u4e2d\U0001F600"), "\x80\xE9???");
#if !defined(_WIN32)
  // The POSIX backend takes its code page from QTELREC_CODEPAGE.
  testing::SetEnv("QTELREC_CODEPAGE", "CP936");
  EXPECT_EQ(AnsiToUtf16("\xD6\xD0"), u"\u4e2d");
  EXPECT_EQ(Utf16ToAnsi(u"\u4e2d"), "\xD6\xD0");
  // ASCII bytes are read by the code page too: in EBCDIC, "A" is 0xC1 and 0x41 a space.
  testing::SetEnv("QTELREC_CODEPAGE", "CP037");
  EXPECT_EQ(AnsiToUtf16("A\xC1"), u"\u00a0A");
  EXPECT_EQ(AnsiToUtf16("A"), u"\u00a0");
  testing::UnsetEnv("QTELREC_CODEPAGE");
  EXPECT_EQ(AnsiToUtf16("result=1"), u"result=1");
#endif
}

// Patterns match as the Windows file system matches them, ignoring case; those with one "*"
// and no "?" (the cache's own) by their two ends, which must not overlap.
TEST(NameMatchingTest, WildcardsMatchIgnoringCase) {
  struct Case {
    std::u16string_view pattern, name;
    bool matches;
  } cases[] = {
      {u"*.ich", u"5-1-2-3.ich", true},
      {u"*.ich", u"5-1-2-3.ICH", true},
      {u"*.ich", u".ich", true},
      {u"*.ich", u"ich", false},
      {u"*.ich", u"5.ichx", false},
      {u"5-*.ich", u"5-.ich", true},
      {u"5-*.ich", u"5-ich", false},
      {u"5-*.ich", u"15-1.ich", false},
      {u"ab*ba", u"aba", false},
      {u"ab*ba", u"abba", true},
      {u"*", u"", true},
      {u"x*", u"", false},
      {u"*\u00c9", u"t\u00e9", true},
      {u"a*b*c", u"axbyc", true},
      {u"a*b*c", u"axbyd", false},
      {u"a?c*", u"abcd", true},
      {u"noext.*", u"noext", true},
      {u"noext.*", u"noext.txt", true},
      {u"", u"", true},
      {u"", u"a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::WildcardMatch(c.pattern, c.name), c.matches)
        << testing::U8(std::u16string(c.pattern)) << " " << testing::U8(std::u16string(c.name));
  }
}

TEST(ChecksumTest, Crc32IsTheStandardOne) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
}

// ---- The test seam ----

TEST(OverrideTest, WrapperReplacesOneOperationAndRestores) {
  struct NoWindows : PlatformWrapper {
    using PlatformWrapper::PlatformWrapper;
    Status WindowsFolder(std::u16string*) override { return Status::kIoError; }
  } wrapper(Platform::Default());
  {
    ScopedPlatformOverride scope(&wrapper);
    std::u16string path;
    EXPECT_EQ(Current()->WindowsFolder(&path), Status::kIoError);
    EXPECT_EQ(Current()->NowSeconds() > 0, true);
  }
  EXPECT_EQ(Current(), Platform::Default());
}

}  // namespace
}  // namespace qtelrec::platform
