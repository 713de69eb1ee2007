// Contract tests of the platform layer's profile files, registry writes, time and machine
// services, written against platform.h.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>

#include "platform/platform.h"
#include "support/test_root.h"

namespace qtelrec::platform {
namespace {

using testing::TestRoot;
using testing::U16;

Platform* P() { return Platform::Default(); }

class ProfileTest : public ::testing::Test {
 protected:
  std::u16string Read(std::u16string_view section, std::u16string_view key,
                      std::u16string_view dflt = u"dflt", uint32_t size = 100) {
    std::u16string out;
    uint32_t n = P()->ReadProfileString(file_, section, key, dflt, size, &out);
    EXPECT_EQ(n, out.size());
    return out;
  }
  TestRoot root_;
  std::u16string file_ = root_.Wide("p.ini");
};

TEST_F(ProfileTest, ReadingFollowsTheWindowsRules) {
  root_.Write("p.ini",
              "orphan=before any section\r\n"
              "[ Common ]\r\n"
              "  Version =  V1.2SP3  \r\n"
              "quoted=\"  in quotes  \"\r\n"
              "single='x'\r\n"
              "mismatched=\"x'\r\n"
              ";comment=hidden\r\n"
              "  ;also=hidden\r\n"
              "#hash=shown\r\n"
              "no equals sign\r\n"
              "dup=first\r\n"
              "dup=second\r"
              "lf=yes\n"
              "empty=\r\n"
              "emptyquoted=\"\"\r\n"
              "[common]\r\n"
              "later=never\r\n"
              "[Other]\r\n"
              "n=-1\r\n");
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* expected;
    bool wine_differs = false;  // Wine answers otherwise than Windows: skipped under Wine
  } cases[] = {
      {u"common", u"version", u"V1.2SP3"},
      {u"  COMMON  ", u"VERSION", u"V1.2SP3"},
      {u"common", u" version", u"dflt", true},  // the key argument is not trimmed
      {u"common", u"quoted", u"  in quotes  "},
      {u"common", u"single", u"x"},
      {u"common", u"mismatched", u"\"x'"},
      {u"common", u";comment", u"dflt", true},
      {u"common", u";also", u"dflt", true},
      {u"common", u"#hash", u"shown"},
      {u"common", u"no equals sign", u"dflt"},
      {u"common", u"dup", u"first"},
      {u"common", u"lf", u"yes"},
      {u"common", u"empty", u""},
      {u"common", u"emptyquoted", u""},  // the pair of quotes goes
      {u"common", u"later", u"dflt"},    // only the first block of a section
      {u"common", u"orphan", u"dflt"},
      {u"", u"orphan", u"dflt", true},
      {u"missing", u"n", u"dflt"},
  };
  for (const auto& c : cases) {
    if (c.wine_differs && testing::UnderWine()) continue;
    EXPECT_EQ(Read(c.section, c.key), c.expected) << testing::U8(c.key);
  }
  EXPECT_EQ(Read(u"common", u"version", u"", 4), u"V1.");
  EXPECT_EQ(Read(u"common", u"missing", u"trailing   "), u"trailing");
  std::u16string out = u"x";
  EXPECT_EQ(P()->ReadProfileString(file_, u"common", u"version", u"", 0, &out), 0u);
  EXPECT_EQ(P()->ReadProfileString(root_.Wide("none.ini"), u"a", u"b", u"d ", 10, &out), 1u);
  EXPECT_EQ(out, u"d");
}

TEST_F(ProfileTest, IntegersWrapAndNonNumbersAreZero) {
  root_.Write("p.ini",
              "[s]\r\nneg=-1\r\nbig=4294967297\r\nword=abc\r\nlead=12x\r\nquoted=\"5\"\r\n"
              "plus=+7\r\n");
  struct Case {
    const char16_t* key;
    uint32_t expected;
  } cases[] = {{u"neg", 4294967295u}, {u"big", 1u},  {u"word", 0u},   {u"lead", 12u},
               {u"quoted", 0u},       {u"plus", 7u}, {u"missing", 9u}};
  for (const auto& c : cases) {
    // Wine strips quotes before reading an integer; Windows does not.
    if (std::u16string_view(c.key) == u"quoted" && testing::UnderWine()) continue;
    EXPECT_EQ(P()->ReadProfileInt(file_, u"S", c.key, 9), c.expected) << testing::U8(c.key);
  }
  EXPECT_EQ(P()->ReadProfileInt(root_.Wide("none.ini"), u"s", u"k", -1), 4294967295u);
}

TEST_F(ProfileTest, WritingKeepsTheFileAndItsEncoding) {
  EXPECT_TRUE(P()->WriteProfileString(file_, u"id", u"idex", u"abc"));
  EXPECT_EQ(root_.Read("p.ini"), "[id]\r\nidex=abc\r\n");
  EXPECT_TRUE(P()->WriteProfileString(file_, u"ID", u"IDNO", u"0"));
  EXPECT_TRUE(P()->WriteProfileString(file_, u"id", u"Idex", u"def"));  // keeps place and case
  EXPECT_TRUE(P()->WriteProfileString(file_, u"other", u"k", u"v"));
  EXPECT_EQ(root_.Read("p.ini"), "[id]\r\nidex=def\r\nIDNO=0\r\n[other]\r\nk=v\r\n");
  EXPECT_TRUE(P()->WriteProfileString(file_, u"id", u"idno", std::nullopt));
  EXPECT_EQ(root_.Read("p.ini"), "[id]\r\nidex=def\r\n[other]\r\nk=v\r\n");
  EXPECT_TRUE(P()->WriteProfileString(file_, u"id", std::nullopt, std::nullopt));
  EXPECT_EQ(root_.Read("p.ini"), "[other]\r\nk=v\r\n");

  // The file is rewritten as the Windows functions rewrite it: comments and other lines stay,
  // blank lines go, headers and key lines lose their blanks, and every line ends in CR LF.
  root_.Write("q.ini", "  ; head \n[ a ] junk\n  x = 1 \n\n[b]\n  no equals \ny=2");
  EXPECT_TRUE(P()->WriteProfileString(root_.Wide("q.ini"), u"a", u"z", u"3"));
  EXPECT_EQ(root_.Read("q.ini"), "; head\r\n[a]\r\nx=1\r\nz=3\r\n[b]\r\nno equals\r\ny=2\r\n");

  // UTF-16 stays UTF-16; others are written in the ANSI code page.
  root_.Write("u.ini", testing::Utf16FileBytes(u"[s]\r\nk=\u00e9\r\n"));
  EXPECT_TRUE(P()->WriteProfileString(root_.Wide("u.ini"), u"s", u"n", u"\u4e2d"));
  EXPECT_EQ(root_.Read("u.ini"), testing::Utf16FileBytes(u"[s]\r\nk=\u00e9\r\nn=\u4e2d\r\n"));
  EXPECT_TRUE(P()->WriteProfileString(root_.Wide("a.ini"), u"s", u"k", u"caf\u00e9"));
  EXPECT_EQ(root_.Read("a.ini"), "[s]\r\nk=caf\xE9\r\n");
  std::u16string out;
  P()->ReadProfileString(root_.Wide("a.ini"), u"s", u"k", u"", 10, &out);
  EXPECT_EQ(out, u"caf\u00e9");

  EXPECT_FALSE(P()->WriteProfileString(root_.Wide("missing/x.ini"), u"s", u"k", u"v"));

#if !defined(_WIN32)
  // ANSI text whose first bytes, once its blank lines are gone, would read as the UTF-16
  // byte-order mark keeps an empty first line, so what was written reads back.
  root_.Write("bom.ini", "\n\xFF\xFE\xFF\n\n");
  EXPECT_TRUE(P()->WriteProfileString(root_.Wide("bom.ini"), u"id", u"idex", u"0123"));
  P()->ReadProfileString(root_.Wide("bom.ini"), u"id", u"idex", u"", 10, &out);
  EXPECT_EQ(out, u"0123");
#endif
}

TEST(RegistryWriteTest, CreatedKeysAndValuesPersistAndReadOnlyKeysRefuseWrites) {
  TestRoot root;
  const char16_t* path = u"CLSID\\{9B7A98EC}\\Implemented Categories\\{A5F7}";
  std::unique_ptr<RegistryKeyHandle> key;
  ASSERT_EQ(
      P()->CreateRegistryKey(RegistryRoot::kClassesRoot, path, RegistryAccess::kReadWrite, &key),
      Status::kOk);
  const char16_t text[] = u"abc";
  ASSERT_EQ(key->SetValue(u"idex", kRegSz, text, sizeof text), Status::kOk);
  ASSERT_EQ(key->SetValue(u"raw", kRegSz, "a\0", 1), Status::kOk);  // an odd byte count
  // A string stored without its terminator keeps its last character.
  ASSERT_EQ(key->SetValue(u"unterminated", kRegSz, u"xyz", 6), Status::kOk);
  uint32_t size = 0, type = 0;
  ASSERT_EQ(key->QueryValue(u"IDEX", &type, nullptr, &size), Status::kOk);
  EXPECT_EQ(size, sizeof text);

  // Another opening reads what was written; a read-only one refuses to write.
  std::unique_ptr<RegistryKeyHandle> reader;
  ASSERT_EQ(P()->OpenRegistryKey(RegistryRoot::kClassesRoot,
                                 u"clsid\\{9b7a98ec}\\implemented "
                                 u"categories\\{a5f7}",
                                 RegistryAccess::kRead, &reader),
            Status::kOk);
  char16_t back[8] = {};
  size = sizeof back;
  ASSERT_EQ(reader->QueryValue(u"idex", &type, back, &size), Status::kOk);
  EXPECT_EQ(std::u16string(back), u"abc");
  size = 4;
  char raw[4] = {};
  ASSERT_EQ(reader->QueryValue(u"raw", &type, raw, &size), Status::kOk);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(reader->SetValue(u"idex", kRegSz, text, sizeof text), Status::kAccessDenied);

  // Rewriting keeps the other values; the roots are apart.
  ASSERT_EQ(key->SetValue(u"IDEX", kRegSz, u"xyz", 8), Status::kOk);
  size = sizeof back;
  ASSERT_EQ(reader->QueryValue(u"idex", &type, back, &size), Status::kOk);
  EXPECT_EQ(std::u16string(back), u"xyz");
  size = 4;
  EXPECT_EQ(reader->QueryValue(u"raw", &type, raw, &size), Status::kOk);
  // Through the rewrite too (the store was saved again since). Wine adds a terminator to such
  // a value, which Windows does not.
  char16_t unterminated[8] = {};
  size = sizeof unterminated;
  ASSERT_EQ(reader->QueryValue(u"unterminated", &type, unterminated, &size), Status::kOk);
  if (!testing::UnderWine()) {
    EXPECT_EQ(size, 6u);
  }
  EXPECT_EQ(std::u16string(unterminated, 3), u"xyz");
  EXPECT_EQ(
      P()->OpenRegistryKey(RegistryRoot::kLocalMachine, u"CLSID", RegistryAccess::kRead, &reader),
      Status::kNotFound);

#if !defined(_WIN32)
  // The POSIX registry file keeps the value's first spelling.
  EXPECT_NE(root.Read("registry/HKEY_CLASSES_ROOT.reg").find("\"idex\"=\"xyz\""),
            std::string::npos);

  // A registry that may not be changed opens for reading only.
  root.MakeReadOnly("registry/HKEY_CLASSES_ROOT.reg");
  EXPECT_EQ(
      P()->CreateRegistryKey(RegistryRoot::kClassesRoot, path, RegistryAccess::kReadWrite, &key),
      Status::kAccessDenied);
  EXPECT_EQ(P()->CreateRegistryKey(RegistryRoot::kClassesRoot, path, RegistryAccess::kRead, &key),
            Status::kOk);
  EXPECT_EQ(P()->CreateRegistryKey(RegistryRoot::kClassesRoot, u"new", RegistryAccess::kRead, &key),
            Status::kAccessDenied);
#endif
}

TEST(MachineTest, GuidsTimeNameDiskAndMd5) {
  std::set<std::string> guids;
  for (int i = 0; i < 100; ++i) {
    uint8_t guid[16];
    P()->CreateGuid(guid);
    EXPECT_EQ(guid[7] >> 4, 4);
    guids.insert(std::string(reinterpret_cast<char*>(guid), 16));
  }
  EXPECT_EQ(guids.size(), 100u);
  std::u16string name;
  EXPECT_EQ(P()->ComputerName(&name), Status::kOk);
  EXPECT_FALSE(name.empty());
  EXPECT_GT(P()->FreeDiskSpace(), 0u);

  uint8_t digest[16];
  Md5("abc", 3, digest);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16),
            "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72");

  // Local time and back; the clock's local time is its calendar time's.
  LocalTime t;
  for (int64_t seconds : {int64_t{86400 * 365 + 3600}, int64_t{1700000000}}) {
    ASSERT_TRUE(P()->ToLocalTime(seconds, &t));
    int64_t back = 0;
    ASSERT_TRUE(P()->FromLocalTime(t, &back));
    EXPECT_EQ(back, seconds);
  }
  int64_t before = P()->NowSeconds();
  LocalTime now = P()->CurrentLocalTime();
  int64_t from_clock = 0;
  ASSERT_TRUE(P()->FromLocalTime(now, &from_clock));
  EXPECT_GE(from_clock, before);
  EXPECT_LE(from_clock, P()->NowSeconds() + 1);  // the calendar clock may lag by a tick
  EXPECT_LT(now.milliseconds, 1000);

#if !defined(_WIN32)
  // The POSIX backend follows TZ (Windows follows the system's zone).
  testing::SetEnv("TZ", "UTC-3");                         // three hours east of UTC
  ASSERT_TRUE(P()->ToLocalTime(86400 * 365 + 3600, &t));  // 1971-01-01 01:00 UTC
  EXPECT_EQ(t.year, 1971);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 4);
  EXPECT_EQ(t.weekday, 5);  // a Friday
  testing::SetEnv("TZ", "UTC+5");
  ASSERT_TRUE(P()->ToLocalTime(86400 * 365 + 3600, &t));
  EXPECT_EQ(t.year, 1970);
  EXPECT_EQ(t.hour, 20);
  testing::UnsetEnv("TZ");
#endif
}

}  // namespace
}  // namespace qtelrec::platform
