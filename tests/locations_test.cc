/*
 * Checks how folders are found beside a module, under the common data folder and through the
 * registry, and how a folder tree is walked. Small wrappers around the default platform change a
 * single answer, and a scoped override puts them in force until the end of the block. A wrapper is
 * declared before its override so that it outlives it. Tests that need files, registry text or a
 * data folder take them from a test root. Lengths are tested on both sides of 259 characters, the
 * most that fits a 260-character buffer with its terminator.
 */
#include "env/locations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/test_root.h"

namespace qtelrec {
namespace {

using platform::ModuleHandle;
using platform::PlatformWrapper;
using platform::ScopedPlatformOverride;
using platform::Status;
using testing::TestRoot;
using testing::U16;

// Reports a chosen file path for every module.
struct FixedModulePath : PlatformWrapper {
  explicit FixedModulePath(std::u16string path)
      : PlatformWrapper(platform::Platform::Default()), path_(std::move(path)) {}
  // Ignores the handle, so the module and the host program get the same path. Everything not
  // overridden goes to the default platform.
  Status ModuleFileName(ModuleHandle, std::u16string* out) override {
    *out = path_;
    return Status::kOk;
  }
  std::u16string path_;
};

// The result keeps its separator at the end, and a path without one gives an empty folder. In the
// mixed path the cut comes after "b\", although the slash after "c" stands further right.
TEST(LocationsTest, ModuleFolderTakesTheLastSeparator) {
  struct Case {
    const char16_t* path;
    const char16_t* folder;
  } cases[] = {
      {u"C:\\Program Files\\Varnel\\qtelrec.dll", u"C:\\Program Files\\Varnel\\"},
      {u"/opt/varnel/libqtelrec.so", u"/opt/varnel/"},
      {u"C:\\a/b\\c/qtelrec.dll", u"C:\\a/b\\"},  // a backslash wins over a later slash
      {u"qtelrec.dll", u""},
  };
  for (const auto& c : cases) {
    FixedModulePath fixed(c.path);
    ScopedPlatformOverride scope(&fixed);
    EXPECT_EQ(ModuleFolder(), c.folder);
    EXPECT_EQ(HostFolder(), c.folder);
  }
  // A path of 259 characters fits a 260-character buffer; one of 260 does not.
  for (size_t length : {size_t{259}, size_t{260}, size_t{300}}) {
    // The two slashes and "x.dll" make 7 characters, so the filler is the wanted length less 7,
    // for example 252 for a path of 259. A path that is too long gives an empty folder and not a
    // shortened one.
    std::u16string folder = u"/" + std::u16string(length - 7, u'a') + u"/";
    FixedModulePath fixed(folder + u"x.dll");
    ASSERT_EQ(folder.size() + 5, length);
    ScopedPlatformOverride scope(&fixed);
    EXPECT_EQ(ModuleFolder(), length <= 259 ? folder : u"") << length;
  }
}

// The folder of the module named "qtelrec.dll", with one backslash after it: the path less its
// last element, false when nothing can be stripped or the path does not fit 260 characters.
TEST(LocationsTest, NamedModuleFolderStripsTheFileName) {
  struct Named : FixedModulePath {
    using FixedModulePath::FixedModulePath;
    // Every name counts as loaded. The handle only has to be non-null, because the path lookup
    // above ignores it.
    ModuleHandle FindLoadedModule(std::u16string_view) override { return this; }
  };
  // 3 + 244 = 247 characters; "\qtelrec.dll" adds 12, which makes 259. One more letter in the
  // folder makes 260.
  std::u16string long_folder = u"C:\\" + std::u16string(244, u'a');
  struct Case {
    std::u16string path;
    bool found;
    std::u16string folder;
  } cases[] = {
      {u"C:\\suite\\qtelrec.dll", true, u"C:\\suite\\"},
      {u"C:\\qtelrec.dll", true, u"C:\\"},  // directly under the root
      {u"/opt/qtelrec.dll", true, u"/opt\\"},
      {u"/qtelrec.dll", false, u""},  // nothing before the separator to keep
      {u"qtelrec.dll", false, u""},
      {long_folder + u"\\qtelrec.dll", true, long_folder + u"\\"},  // 259 characters
      {long_folder + u"a\\qtelrec.dll", false, u""},                // 260
  };
  ASSERT_EQ(cases[5].path.size(), 259u);
  for (const auto& c : cases) {
    Named named(c.path);
    ScopedPlatformOverride scope(&named);
    std::u16string out = u"untouched";
    EXPECT_EQ(NamedModuleFolder(&out), c.found) << testing::U8(c.path);
    // The output is written on success only, so a caller keeps its earlier value when the call
    // returns false.
    EXPECT_EQ(out, c.found ? c.folder : u"untouched") << testing::U8(c.path);
  }
}

TEST(LocationsTest, CommonAndClientDataFolders) {
  TestRoot root;
  EXPECT_EQ(CommonDataBase(), root.Wide("ProgramData"));
  EXPECT_TRUE(root.Exists("ProgramData"));
  std::u16string client = u"unchanged";
  EXPECT_TRUE(ClientDataFolder(&client));
  EXPECT_EQ(client, root.Wide("ProgramData") + u"\\Varnel\\PLX\\QCLT");
  // Asking for the client data folder only builds its name; nothing is created on disk.
  EXPECT_FALSE(root.Exists("ProgramData/Varnel"));

  // 259 characters fit; one more does not.
  std::string base = root.Native(std::string(259 - 16 - root.path().size() - 1, 'x'));
  // The fixed tail "\Varnel\PLX\QCLT" is 16 characters, so the base is made 259 - 16 = 243
  // characters long, counting the root path and the slash after it.
  root.SetCommonAppData(base);
  EXPECT_TRUE(ClientDataFolder(&client));
  EXPECT_EQ(client.size(), 259u);
  root.SetCommonAppData(base + "y");
  // The call returns true even when the path does not fit. Callers have to test the text for being
  // empty, not the return value.
  EXPECT_TRUE(ClientDataFolder(&client));
  EXPECT_EQ(client, u"");

  // Without the application-data folder, the Windows folder's; without both, none.
  root.SetCommonAppData(std::nullopt);
  std::u16string windows;
  ASSERT_EQ(platform::Current()->WindowsFolder(&windows), platform::Status::kOk);
  EXPECT_TRUE(ClientDataFolder(&client));
  EXPECT_EQ(client, windows + u"\\All Users\\Application Data\\Varnel\\PLX\\QCLT");
  if (!root.HideWindowsFolder()) return;  // on Windows the Windows folder is always there
  EXPECT_EQ(CommonDataBase(), u"");
  EXPECT_TRUE(ClientDataFolder(&client));
  EXPECT_EQ(client, u"");
}

// A backslash is added unless the value already ends in one. A forward slash does not count, so
// "/opt/varnel/" becomes "/opt/varnel/\". An empty value stays empty and does not turn into a lone
// backslash, which would name the root.
TEST(LocationsTest, WorkFolderAndRegistryStrings) {
  TestRoot root;
  EXPECT_EQ(WorkFolder(), u"");  // no registry at all
  struct Case {
    const char* value;
    const char16_t* expected;
  } cases[] = {
      {"\"C:\\\\Varnel\"", u"C:\\Varnel\\"},
      {"\"C:\\\\Varnel\\\\\"", u"C:\\Varnel\\"},
      {"\"/opt/varnel/\"", u"/opt/varnel/\\"},
      {"\"\"", u""},
      {"hex(2):43,00,3a,00,5c,00,00,00", u""},  // an expandable string is not plain
      {"dword:00000001", u""},
      {"hex(1):43,00,3a,00", u"C:\\"},             // stored without terminator
      {"hex(1):43,00,00,00,44,00,00,00", u"C\\"},  // text up to the inner zero
      {"hex(1):43,00,44", u"C\\"},                 // an odd byte is cut off
  };
  for (const auto& c : cases) {
    root.WriteRegistry("HKEY_LOCAL_MACHINE",
                       std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Antivirus]\r\n"
                                   "\"workpath\"=") +
                           c.value + "\r\n");
    EXPECT_EQ(WorkFolder(), c.expected) << c.value;
  }

  // Reading from a key that was never opened, or whose opening failed, returns false and leaves
  // the output alone.
  RegistryKey key;
  std::u16string out = u"kept";
  EXPECT_FALSE(key.ReadString(u"workpath", &out));  // nothing opened
  EXPECT_FALSE(key.Open(platform::RegistryRoot::kLocalMachine, u"software\\none"));
  EXPECT_FALSE(key.ReadString(u"workpath", &out));
  EXPECT_EQ(out, u"kept");
}

class Collect : public FileVisitor {
 public:
  void OnFile(const std::u16string& path) override { files.push_back(path); }
  std::vector<std::u16string> files;
};

// Fails the listing of every folder whose pattern contains `bad`.
struct FailListing : PlatformWrapper {
  explicit FailListing(std::u16string bad)
      : PlatformWrapper(platform::Platform::Default()), bad_(std::move(bad)) {}
  Status ListDirectory(std::u16string_view pattern,
                       std::vector<platform::DirEntry>* entries) override {
    // The pattern names the folder being listed. Listing "sub" still works and reveals "deeper";
    // only the step into "deeper" is refused.
    if (pattern.find(bad_) != std::u16string_view::npos) return Status::kAccessDenied;
    return target()->ListDirectory(pattern, entries);
  }
  std::u16string bad_;
};

TEST(WalkFilesTest, WalksTheTreeAndStopsAtAFolderItCannotList) {
  TestRoot root;
  root.Write("t/a.qio", "1");
  root.Write("t/sub/b.qio", "2");
  root.Write("t/sub/deeper/c.qio", "3");
  root.MakeFolder("empty");

  Collect all;
  EXPECT_EQ(WalkFiles(root.Wide("t/"), &all), 0);
  // Sorted because the listing order is not fixed. Paths below the start are joined with
  // backslashes, which explains the mixed separators in the expected list.
  std::sort(all.files.begin(), all.files.end());
  EXPECT_EQ(all.files, (std::vector<std::u16string>{root.Wide("t/a.qio"), root.Wide("t/sub\\b.qio"),
                                                    root.Wide("t/sub\\deeper\\c.qio")}));
  EXPECT_EQ(WalkFiles(root.Wide("t/"), nullptr), 0);

  Collect none;
  // An empty folder counts as success with no files; a missing one gives -1.
  EXPECT_EQ(WalkFiles(root.Wide("empty/"), &none), 0);
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(WalkFiles(root.Wide("missing/"), &none), -1);

  FailListing fail(u"deeper");
  ScopedPlatformOverride scope(&fail);
  Collect partial;
  EXPECT_EQ(WalkFiles(root.Wide("t/"), &partial), -1);
  // Files met before the failure have already been handed to the visitor, and how many depends on
  // the listing order. The test therefore checks only that nothing from the refused folder was
  // reported.
  EXPECT_EQ(
      std::count(partial.files.begin(), partial.files.end(), root.Wide("t/sub\\deeper\\c.qio")), 0);
}

TEST(LocationsTest, TextHelpers) {
  EXPECT_EQ(FileNamePart(u"C:\\a\\b.txt"), u"b.txt");
  EXPECT_EQ(FileNamePart(u"b.txt"), u"b.txt");
  EXPECT_EQ(FileNamePart(u"C:\\a\\"), u"");
  // Cleared so that a code page set in the environment cannot change the result. The expected
  // bytes are those of Windows-1252, where the euro sign is 0x80.
  testing::UnsetEnv("QTELREC_CODEPAGE");
  EXPECT_EQ(ToAnsi(u"caf\u00e9 \u20ac"), "caf\xE9 \x80");
}

#ifdef QTELREC_MODULE_FILE
TEST(LocationsTest, NamedModuleFolderFindsOnlyTheModuleByItsName) {
  TestRoot root;
  auto* p = platform::Platform::Default();
  std::u16string out = u"untouched";
  root.MakeFolder("renamed");
  std::filesystem::copy_file(QTELREC_MODULE_FILE,
                             root.Native("renamed/" + testing::ModuleFile("other")));
  ModuleHandle other = p->LoadModule(root.Wide("renamed/" + testing::ModuleFile("other")));
  ASSERT_NE(other, nullptr);
  // The same module is loaded here under another file name, and the search by name does not find
  // it. The lookup by handle below works whatever the name is.
  EXPECT_FALSE(NamedModuleFolder(&out));
  EXPECT_EQ(out, u"untouched");
  EXPECT_EQ(testing::Slashed(LoadedModuleFolder(other)), root.Wide("renamed/"));

  root.MakeFolder("named");
  std::filesystem::copy_file(QTELREC_MODULE_FILE,
                             root.Native("named/" + testing::ModuleFile("qtelrec")));
  ModuleHandle named = p->LoadModule(root.Wide("named/qtelrec.dll"));
  ASSERT_NE(named, nullptr);
  // The renamed copy is still loaded at this point, so the search has to pick the right one of the
  // two.
  EXPECT_TRUE(NamedModuleFolder(&out));
  EXPECT_EQ(testing::Slashed(out), testing::Slashed(root.Wide("named") + u"\\"));
  // Both copies are unloaded before the test root goes out of scope; Windows does not let the file
  // of a loaded module be deleted.
  p->UnloadModule(named);
  p->UnloadModule(other);
}
#endif

}  // namespace
}  // namespace qtelrec
