// The Win32 backend's safety rules, as Wine shows them: text converts without best fit, a named
// pipe is never read or written (its server could impersonate the caller), a link (a Unix
// directory link in the prefix, which Wine shows as a reparse point) never leads a write, a
// delete or a change elsewhere, a path too long for the system is refused rather than cut, the
// folders the module makes get their own permissions, a module load leaves the process's error
// mode alone, and a file's age is its creation time. What only Windows can show is skipped here
// with its reason.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "env/cache_files.h"
#include "env/locations.h"
#include "platform/platform.h"
#include "support/collector_process.h"
#include "support/test_root.h"

namespace qtelrec::platform {
namespace {

namespace fs = std::filesystem;
using testing::TestRoot;

std::wstring Wd(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Unix directory links made by the host, which Wine shows as reparse points; removed again by
// the host when this goes (the runtime's remove_all does not end on one). Declare it after the
// TestRoot it makes links in.
class HostLinks {
 public:
  ~HostLinks() {
    if (!made_.empty()) testing::RunNativeCommand("rm -f" + made_);
  }
  // A link at `link` to the folder `target`. False where it cannot be made (not Wine, or the
  // host would not).
  bool Make(const std::u16string& link, const std::u16string& target) {
    if (!testing::UnderWine()) return false;
    std::string from = testing::UnixPathOf(testing::U8(target));
    std::string at = testing::UnixPathOf(testing::U8(link));
    if (from.empty() || at.empty() ||
        !testing::RunNativeCommand("ln -s " + Quoted(from) + " " + Quoted(at))) {
      return false;
    }
    made_ += " " + Quoted(at);
    DWORD attributes = GetFileAttributesW(Wd(link).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }

 private:
  std::string made_;
};

// Every file below a folder with its bytes and attributes, to see that nothing changed there.
std::map<std::string, std::string> Contents(const std::u16string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(fs::path(Wd(folder)), ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    std::string name = it->path().lexically_relative(fs::path(Wd(folder))).u8string();
    if (it->is_directory()) {
      out[name] = "(folder)";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out[name] = bytes + " attributes=" +
                std::to_string(GetFileAttributesW(it->path().wstring().c_str())) + " time=" +
                std::to_string(fs::last_write_time(it->path(), ec).time_since_epoch().count());
  }
  return out;
}

// Every operation that writes, appends, deletes or changes something in a folder, on entries
// named in it: "old.dat" is there beforehand; `outside` is a plain folder elsewhere with
// "src.dat" in it.
struct WriteCase {
  const char* what;
  std::function<Status(const std::u16string& folder, const std::u16string& outside)> run;
};

const std::vector<WriteCase>& WriteCases() {
  static const std::vector<WriteCase> cases = {
      {"WriteFile", [](auto& f, auto&) { return Current()->WriteFile(f + u"\\new.dat", "x", 1); }},
      {"WriteFileAtomically",
       [](auto& f, auto&) { return Current()->WriteFileAtomically(f + u"\\old.dat", "x", 1); }},
      {"WriteNewFile",
       [](auto& f, auto&) { return Current()->WriteNewFile(f + u"\\new.dat", "x", 1); }},
      {"AppendFile to a file there",
       [](auto& f, auto&) {
         uint64_t size = 0;
         return Current()->AppendFile(f + u"\\old.dat", "x", 1, &size);
       }},
      {"AppendFile to a new file",
       [](auto& f, auto&) {
         uint64_t size = 0;
         return Current()->AppendFile(f + u"\\log.txt", "x", 1, &size);
       }},
      {"CreateWritableFile",
       [](auto& f, auto&) {
         std::unique_ptr<WritableFile> file;
         Status status = Current()->CreateWritableFile(f + u"\\sink.bin", &file);
         if (status == Status::kOk && !(file->Append("x", 1) && file->Close())) {
           status = Status::kIoError;
         }
         return status;
       }},
      {"CreateTempFile",
       [](auto& f, auto&) {
         std::u16string path;
         return Current()->CreateTempFile(f, u"qdl", &path);
       }},
      {"CreateFolder", [](auto& f, auto&) { return Current()->CreateFolder(f + u"\\sub"); }},
      {"RemoveFile", [](auto& f, auto&) { return Current()->RemoveFile(f + u"\\old.dat"); }},
      {"RemoveListedFile",
       [](auto& f, auto&) { return Current()->RemoveListedFile(f + u"\\old.dat"); }},
      {"SetFileTimes",
       [](auto& f, auto&) {
         return Current()->SetFileTimes(f + u"\\old.dat", 1000000000, 1000000000);
       }},
      {"SetAttributes",
       [](auto& f, auto&) { return Current()->SetAttributes(f + u"\\old.dat", kAttrReadOnly); }},
      {"RenameFile out of the folder",
       [](auto& f, auto& o) { return Current()->RenameFile(f + u"\\old.dat", o + u"\\moved.dat"); }},
      {"RenameFile into the folder",
       [](auto& f, auto& o) { return Current()->RenameFile(o + u"\\src.dat", f + u"\\moved.dat"); }},
  };
  return cases;
}

// A fresh root with "real" (holding "old.dat" and "inner\old.dat") and "outside" (holding
// "src.dat").
struct WriteScene {
  WriteScene() {
    root.Write("real/old.dat", "old");
    root.Write("real/inner/old.dat", "old");
    root.Write("outside/src.dat", "src");
  }
  TestRoot root;
  HostLinks links;
  std::u16string real = root.Wide("real");
  std::u16string outside = root.Wide("outside");
};

TEST(Win32SafetyTest, EveryWriteWorksInAPlainFolder) {
  // The cases below are refused for what is on their way, not for being wrong calls.
  for (const auto& c : WriteCases()) {
    for (const char* folder : {"real", "real/inner"}) {
      WriteScene scene;
      EXPECT_EQ(c.run(scene.root.Wide(folder), scene.outside), Status::kOk)
          << c.what << " in " << folder;
    }
  }
}

TEST(Win32SafetyTest, NoWriteGoesThroughALink) {
  WriteScene probe;
  if (!probe.links.Make(probe.root.Wide("link"), probe.real)) {
    GTEST_SKIP() << "no directory link can be made here (Wine's own CreateSymbolicLinkW makes "
                    "nothing; a Unix link needs the host)";
  }
  // The link as the folder written into, and as a folder on the way to it.
  for (const auto& c : WriteCases()) {
    for (const char* folder : {"link", "link/inner"}) {
      WriteScene scene;
      ASSERT_TRUE(scene.links.Make(scene.root.Wide("link"), scene.real));
      auto before = Contents(scene.real);
      EXPECT_NE(c.run(scene.root.Wide(folder), scene.outside), Status::kOk)
          << c.what << " in " << folder;
      EXPECT_EQ(Contents(scene.real), before) << c.what << " in " << folder;
      EXPECT_TRUE(scene.root.Exists("outside/src.dat")) << c.what << " in " << folder;
      EXPECT_FALSE(scene.root.Exists("outside/moved.dat")) << c.what << " in " << folder;
    }
  }
}

// The owner of a folder swaps it for a link after the module has checked it and before it
// writes: the write is refused and lands nowhere.
TEST(Win32SafetyTest, AFolderSwappedForALinkAfterItsCheckTakesNoWrite) {
  TestRoot root;
  HostLinks links;
  root.MakeFolder("elsewhere");
  std::u16string base = root.Wide("ProgramData\\");
  root.MakeFolder("ProgramData");
  ASSERT_TRUE(EnsureFolderBelow(base, u"Varnel\\plx\\qich2"));
  std::u16string cache = base + u"Varnel\\plx\\qich2";
  ASSERT_TRUE(RemoveDirectoryW(Wd(cache).c_str()));
  if (!links.Make(cache, root.Wide("elsewhere"))) {
    GTEST_SKIP() << "no directory link can be made here";
  }
  EXPECT_FALSE(WriteCacheFile(cache + u"\\5-1-2-3.ich", "record", 6));
  EXPECT_NE(Current()->WriteNewFile(cache + u"\\5-1-2-4.ich", "record", 6), Status::kOk);
  EXPECT_TRUE(Contents(root.Wide("elsewhere")).empty());
}

// A named pipe at every path written: nothing is refused only after its server was reached.
TEST(Win32SafetyTest, NoWriteReachesANamedPipe) {
  static int count = 0;
  for (const auto& c : WriteCases()) {
    std::wstring folder = L"\\\\.\\pipe\\qtelrec-safety-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
    // The folder itself and each name the cases use are pipes, listening without waiting.
    std::vector<HANDLE> servers;
    for (const wchar_t* name : {L"", L"\\old.dat", L"\\new.dat", L"\\log.txt", L"\\sink.bin",
                                L"\\sub", L"\\moved.dat"}) {
      HANDLE server = CreateNamedPipeW((folder + name).c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr);
      ASSERT_NE(server, INVALID_HANDLE_VALUE);
      servers.push_back(server);
    }
    WriteScene scene;
    std::u16string pipe_folder(folder.begin(), folder.end());
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(c.run(pipe_folder, scene.outside), Status::kOk) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_TRUE(scene.root.Exists("outside/src.dat")) << c.what;
    for (HANDLE server : servers) {
      // A server that no client reached is still listening.
      EXPECT_FALSE(ConnectNamedPipe(server, nullptr)) << c.what;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING)) << c.what;
      CloseHandle(server);
    }
  }
}

// A name the system takes for a device in any folder is never opened: writing "NUL" would
// report success with nothing kept, "CON" would reach the console.
TEST(Win32SafetyTest, ADeviceNameInAFolderIsNeverOpened) {
  TestRoot root;
  root.MakeFolder("f");
  for (const char* name : {"NUL", "nul.dat", "CON", "AUX.txt", "COM1"}) {
    std::u16string path = root.Wide(std::string("f\\") + name);
    std::string bytes;
    EXPECT_EQ(Current()->WriteFile(path, "x", 1), Status::kAccessDenied) << name;
    EXPECT_EQ(Current()->WriteNewFile(path, "x", 1), Status::kAccessDenied) << name;
    EXPECT_EQ(Current()->ReadFile(path, 10, &bytes), Status::kAccessDenied) << name;
  }
}

TEST(Win32SafetyTest, ANamedPipeIsNeverReadAndNeverBlocks) {
  const wchar_t* name = L"\\\\.\\pipe\\qtelrec-safety-test";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string bytes;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Current()->ReadFile(u"\\\\.\\pipe\\qtelrec-safety-test", 1 << 20, &bytes),
            Status::kAccessDenied);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(bytes.empty());
  CloseHandle(server);
}

// A link at a name is never read. Wine shows a Unix directory link as a reparse point, which
// listings report and reads refuse.
TEST(Win32SafetyTest, AReadRefusesALinkAtItsName) {
  TestRoot root;
  HostLinks links;
  root.Write("target/f.bin", "secret");
  std::u16string link = root.Wide("folder.ich");
  if (!links.Make(link, root.Wide("target"))) GTEST_SKIP() << "no directory link can be made here";
  uint32_t attributes = 0;
  ASSERT_EQ(Current()->GetAttributes(link, &attributes), Status::kOk);
  EXPECT_NE(attributes & kAttrReparsePoint, 0u);
  std::vector<DirEntry> entries;
  ASSERT_EQ(Current()->ListDirectory(root.Wide("*.ich"), &entries), Status::kOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(IsPlainFile(entries[0].attributes));
  std::string bytes;
  EXPECT_EQ(Current()->ReadFile(link, 1 << 20, &bytes), Status::kAccessDenied);
  EXPECT_TRUE(bytes.empty());
}

// A link to a file Wine follows and shows as a plain file (and its CreateSymbolicLinkW makes
// nothing), so only Windows can show the read refusing one.
TEST(Win32SafetyTest, AReadRefusesALinkToAFile) {
  TestRoot root;
  root.Write("target.bin", "secret");
  std::u16string link = root.Wide("file.ich");
  CreateSymbolicLinkW(Wd(link).c_str(), Wd(root.Wide("target.bin")).c_str(),
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (GetFileAttributesW(Wd(link).c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no link to a file can be made here (Wine's CreateSymbolicLinkW makes "
                    "nothing, and Wine would show a Unix one as a plain file)";
  }
  std::string bytes;
  EXPECT_EQ(Current()->ReadFile(link, 1 << 20, &bytes), Status::kAccessDenied);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(Current()->ReadFile(root.Wide("target.bin"), 1 << 20, &bytes), Status::kOk);
}

// Makes a folder whose full path has exactly `length` characters below `base` (through the
// "\\?\" form, which the system takes at any length). Empty when it cannot.
std::u16string LongFolder(const std::u16string& base, size_t length) {
  std::wstring path = Wd(base);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';  // the "\\?\" form takes no other separator
  }
  if (path.size() + 2 > length) return std::u16string();
  while (path.size() < length) {
    size_t left = length - path.size() - 1;  // after a "\"
    size_t part = left > 200 ? 200 : left;
    if (left > 200 && left - 200 < 2) part = left - 2;  // leave room for one more part
    path += L"\\" + std::wstring(part, L'd');
    if (!CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::u16string();
    }
  }
  return std::u16string(path.begin(), path.end());
}

// Removes the empty folders LongFolder made, from the deepest up to `base` (the test root's
// own clean-up cannot go below MAX_PATH).
void RemoveLongFolder(const std::u16string& base, std::u16string folder) {
  while (folder.size() > base.size()) {
    RemoveDirectoryW((L"\\\\?\\" + Wd(folder)).c_str());
    folder.resize(folder.find_last_of(u'\\'));
  }
}

TEST(Win32SafetyTest, PathsTooLongForTheSystemAreRefusedNeverCut) {
  TestRoot root;
  for (size_t length : {258u, 259u, 260u, 300u, 1000u}) {
    std::string base = "long" + std::to_string(length);
    root.MakeFolder(base);
    std::u16string folder = LongFolder(root.Wide(base), length);
    ASSERT_EQ(folder.size(), length);
    struct Cleanup {
      std::u16string base, folder;
      ~Cleanup() { RemoveLongFolder(base, folder); }
    } cleanup{root.Wide(base), folder};
    std::u16string made;
    EXPECT_EQ(Current()->CreateTempFile(folder, u"qdl", &made), Status::kBadData) << length;
    EXPECT_TRUE(made.empty());
    std::u16string file = folder + u"\\f.dat";
    std::string bytes;
    uint64_t size = 0;
    std::vector<DirEntry> entries;
    uint32_t attributes = 0;
    std::unique_ptr<WritableFile> writable;
    for (Status status : {Current()->WriteFile(file, "x", 1), Current()->WriteNewFile(file, "x", 1),
                          Current()->AppendFile(file, "x", 1, &size),
                          Current()->CreateWritableFile(file, &writable),
                          Current()->CreateFolder(folder + u"\\sub"),
                          Current()->ReadFile(file, 10, &bytes), Current()->RemoveFile(file),
                          Current()->GetAttributes(file, &attributes),
                          Current()->ListDirectory(folder + u"\\*.*", &entries)}) {
      EXPECT_EQ(status, Status::kBadData) << length;
    }
    // Nothing was made in it, under a cut name or any other.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((L"\\\\?\\" + Wd(folder) + L"\\*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    int names = 0;
    do {
      ++names;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(names, 2) << length;  // "." and ".."
  }
  // Just below the limit a name is still made, and its path fits.
  root.MakeFolder("short");
  std::u16string folder = LongFolder(root.Wide("short"), 240);
  ASSERT_EQ(folder.size(), 240u);
  std::u16string made;
  ASSERT_EQ(Current()->CreateTempFile(folder, u"qdl", &made), Status::kOk);
  EXPECT_LT(made.size(), static_cast<size_t>(MAX_PATH));
}

// The folders the module makes keep the permissions of a shared folder of a security product.
TEST(Win32SafetyTest, FoldersTheModuleMakesHaveTheirOwnPermissions) {
  TestRoot root;
  std::u16string folder = root.Wide("made");
  ASSERT_EQ(Current()->CreateFolder(folder), Status::kOk);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(Wd(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring sddl = text;
  LocalFree(text);
  LocalFree(descriptor);
  if (testing::UnderWine() && sddl.find(L";;;BU)") == std::wstring::npos) {
    GTEST_SKIP() << "Wine keeps no permissions of its own: it reports some made from the Unix "
                    "mode bits ("
                 << testing::U8(std::u16string(sddl.begin(), sddl.end())) << ")";
  }
  // Not inherited from the common data folder; SYSTEM and Administrators in full; the owner no
  // more than reading the permissions; users may add files and folders but not delete, rename
  // or re-permission a folder; on files, read, write and delete.
  EXPECT_EQ(sddl.rfind(L"D:P", 0), 0u) << testing::U8(std::u16string(sddl.begin(), sddl.end()));
  for (const wchar_t* ace : {L"(A;OICI;FA;;;SY)", L"(A;OICI;FA;;;BA)", L"(A;OICI;RC;;;OW)",
                             L"(A;CI;0x1200af;;;BU)", L"(A;OIIO;0x13018f;;;BU)"}) {
    EXPECT_NE(sddl.find(ace), std::wstring::npos)
        << testing::U8(std::u16string(ace, ace + wcslen(ace)));
  }
}

// U+FF3C (fullwidth reverse solidus) and U+FF02 (fullwidth quotation mark) have best-fit
// look-alikes in the ANSI code pages ("\\" and "\""); without best fit they become "?".
TEST(Win32SafetyTest, TextConvertsWithoutBestFit) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "a UTF-8 code page has every character";
  EXPECT_EQ(Utf16ToAnsi(u"a\uFF3Cb\uFF02c"), "a?b?c");
  EXPECT_EQ(Utf16ToAnsi(u"plain"), "plain");
}

TEST(Win32SafetyTest, LoadingAModuleLeavesTheProcessErrorModeAlone) {
  UINT before = GetErrorMode();
  SetErrorMode(before & ~SEM_NOOPENFILEERRORBOX);
  UINT set = GetErrorMode();
  EXPECT_EQ(Current()->LoadModule(u"C:\\no\\such\\module.dll"), nullptr);
  EXPECT_EQ(GetErrorMode(), set);
  EXPECT_EQ(GetThreadErrorMode() & SEM_NOOPENFILEERRORBOX, set & SEM_NOOPENFILEERRORBOX);
  SetErrorMode(before);
}

// A file's age is its creation time, not the earlier of creation and modification.
TEST(Win32SafetyTest, AFilesAgeIsItsCreationTime) {
  TestRoot root;
  root.Write("f.bin", "x");
  std::u16string path = root.Wide("f.bin");
  ASSERT_EQ(Current()->SetFileTimes(path, 1600000000, 1600000000), Status::kOk);
  int64_t created = 0;
  ASSERT_EQ(Current()->FileCreationTime(path, &created), Status::kOk);
  EXPECT_EQ(created, 1600000000);  // SetFileTimes dates the creation too
  // A folder's times are not the module's to change.
  root.MakeFolder("folder");
  EXPECT_EQ(Current()->SetFileTimes(root.Wide("folder"), 1600000000, 1600000000),
            Status::kAccessDenied);
  // A later write moves the modification time only; the age stays the creation's. Wine keeps
  // no creation time of its own on a Unix file system, so only Windows can show this.
  if (testing::UnderWine()) GTEST_SKIP() << "Wine has no creation time apart from the others";
  HANDLE file = CreateFileW(Wd(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ULARGE_INTEGER t;
  t.QuadPart = (1500000000ULL + 11644473600ULL) * 10000000ULL;  // earlier modification
  FILETIME earlier = {t.LowPart, t.HighPart};
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &earlier));
  CloseHandle(file);
  ASSERT_EQ(Current()->FileCreationTime(path, &created), Status::kOk);
  EXPECT_EQ(created, 1600000000);
}

// The identity fields take the calling thread's ANSI code page, not the system's.
TEST(Win32SafetyTest, TheThreadsCodePageConvertsTheIdentityText) {
  LCID before = GetThreadLocale();
  if (!SetThreadLocale(MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), SORT_DEFAULT)) ||
      GetACP() == 1251) {
    GTEST_SKIP() << "no thread locale apart from the system's here";
  }
  char name[8] = {};
  GetLocaleInfoA(GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE, name, sizeof name);
  if (std::string(name) != "1251") {
    SetThreadLocale(before);
    GTEST_SKIP() << "the thread locale has no code page of its own here";
  }
  std::string text = Utf16ToThreadAnsi(u"\u0416");  // CYRILLIC CAPITAL LETTER ZHE
  std::string system = Utf16ToAnsi(u"\u0416");
  SetThreadLocale(before);
  EXPECT_EQ(text, "\xC6");  // in code page 1251
  EXPECT_NE(system, text);
}

}  // namespace
}  // namespace qtelrec::platform
