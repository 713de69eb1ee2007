// The Win32 backend's safety rules, as Wine shows them: text converts without best fit, a named
// pipe is never read (its server could impersonate the reader), a module load leaves the
// process's error mode alone, and a file's age is its creation time.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/platform.h"
#include "support/test_root.h"

namespace qtelrec::platform {
namespace {

// U+FF3C (fullwidth reverse solidus) and U+FF02 (fullwidth quotation mark) have best-fit
// look-alikes in the ANSI code pages ("\\" and "\""); without best fit they become "?".
TEST(Win32SafetyTest, TextConvertsWithoutBestFit) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "a UTF-8 code page has every character";
  EXPECT_EQ(Utf16ToAnsi(u"a\uFF3Cb\uFF02c"), "a?b?c");
  EXPECT_EQ(Utf16ToAnsi(u"plain"), "plain");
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
  testing::TestRoot root;
  root.Write("f.bin", "x");
  std::u16string path = root.Wide("f.bin");
  ASSERT_EQ(Current()->SetFileTimes(path, 1600000000, 1600000000), Status::kOk);
  int64_t created = 0;
  ASSERT_EQ(Current()->FileCreationTime(path, &created), Status::kOk);
  EXPECT_EQ(created, 1600000000);  // SetFileTimes dates the creation too
  // A later write moves the modification time only; the age stays the creation's. Wine keeps
  // no creation time of its own on a Unix file system, so only Windows can show this.
  if (testing::UnderWine()) GTEST_SKIP() << "Wine has no creation time apart from the others";
  HANDLE file = CreateFileW(std::wstring(path.begin(), path.end()).c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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

// A symbolic link is never followed by a read (where Wine can make one).
TEST(Win32SafetyTest, AReadNeverFollowsALink) {
  testing::TestRoot root;
  root.Write("target.bin", "secret");
  std::u16string link = root.Wide("link.bin");
  std::wstring wide_link(link.begin(), link.end());
  std::u16string target = root.Wide("target.bin");
  std::wstring wide_target(target.begin(), target.end());
  if (!CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
  }
  std::string bytes;
  // Windows refuses the link it opened (kAccessDenied); Wine does not open it at all.
  EXPECT_NE(Current()->ReadFile(link, 1 << 20, &bytes), Status::kOk);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(Current()->ReadFile(target, 1 << 20, &bytes), Status::kOk);
  EXPECT_EQ(bytes, "secret");
}

}  // namespace
}  // namespace qtelrec::platform
