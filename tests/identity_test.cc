/*
 * Checks two things inside a scratch root folder: the 32-digit machine identifier, which is kept
 * in a registry key and in an ini-style file, and the public-information record, which is
 * collected, saved with a CRC and loaded again. The identity tests damage, remove or block one
 * store and then ask for the identifier again; because generated identifiers differ, an equal
 * answer shows that it came from storage. The public-information tests install a substitute for
 * the module's path, write the ini files and registry values the collectors read, and compare the
 * decoded record or the saved text. Platform overrides last as long as their scope objects.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "delivery/delivery_control.h"
#include "env/locations.h"
#include "format/format_catalogue.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "publicinfo/machine_identity.h"
#include "publicinfo/public_info.h"
#include "publicinfo/public_info_collect.h"
#include "support/fake_paths.h"
#include "support/test_root.h"

namespace qtelrec {
namespace {

using platform::Current;
using platform::RegistryAccess;
using platform::RegistryRoot;
using platform::ScopedPlatformOverride;
using platform::Status;
using testing::FakePaths;
using testing::TestRoot;
using testing::U8;

// The whole string must match, so 31 or 33 digits fail, and so do upper-case digits.
bool IsIdentifier(const std::u16string& id) {
  return std::regex_match(U8(id), std::regex("[0-9a-f]{32}"));
}

// The registry copy of an identity value, or "<none>".
std::u16string RegistryValue(const char16_t* name) {
  RegistryKey key;
  std::u16string text = u"<none>";
  if (key.Open(RegistryRoot::kClassesRoot, kIdentityKey)) key.ReadString(name, &text);
  return text;
}

// The path is asked for again at every call, so it follows whatever folder or override is in force
// at that moment.
std::u16string FileValue(const char16_t* name) {
  std::u16string text;
  Current()->ReadProfileString(IdentityFilePath(), u"id", name, u"<none>", 260, &text);
  return text;
}

// Empties the whole classes-root hive, not just the identity values; the file copy is left alone.
void DeleteRegistryValues(const TestRoot& root) {
  root.Write("registry/HKEY_CLASSES_ROOT.reg", "");
}

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() { root_.MakeFolder("ProgramData/Varnel/PLX"); }
  TestRoot root_;
};

TEST_F(IdentityTest, GeneratedIdentifiersAreNewEveryTime) {
  std::u16string a = GenerateMachineId(), b = GenerateMachineId();
  EXPECT_TRUE(IsIdentifier(a));
  EXPECT_TRUE(IsIdentifier(b));
  EXPECT_NE(a, b);
}

// The second argument is the generation: it is stored as "idno" beside the identifier, here 0. The
// empty first argument means that no list of identifiers is given.
TEST_F(IdentityTest, FirstCallStoresBothCopiesAndLaterCallsKeepThem) {
  std::u16string id = GetMachineIdentity(u"", 0);
  EXPECT_TRUE(IsIdentifier(id));
  EXPECT_EQ(RegistryValue(u"idex"), id);
  EXPECT_EQ(FileValue(u"idex"), id);
  EXPECT_EQ(RegistryValue(u"idno"), u"0");
  EXPECT_EQ(FileValue(u"idno"), u"0");
  EXPECT_EQ(GetMachineIdentity(u"", 0), id);
}

TEST_F(IdentityTest, EachCopyRepairsTheOther) {
  std::u16string id = GetMachineIdentity(u"", 0);
  // With the registry emptied, the same identifier can only come from the file, and the call must
  // write it back.
  DeleteRegistryValues(root_);
  EXPECT_EQ(GetMachineIdentity(u"", 0), id);
  EXPECT_EQ(RegistryValue(u"idex"), id);

  // The reverse direction. The removal is asserted because a file left in place would make the
  // repair check pass without any repair.
  ASSERT_EQ(Current()->RemoveFile(IdentityFilePath()), Status::kOk);
  EXPECT_EQ(GetMachineIdentity(u"", 0), id);
  EXPECT_EQ(FileValue(u"idex"), id);

  // Copies that differ: the registry wins and the file keeps its own.
  Current()->WriteProfileString(IdentityFilePath(), u"id", u"idex",
                                u"ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(GetMachineIdentity(u"", 0), id);
  EXPECT_EQ(FileValue(u"idex"), u"ffffffffffffffffffffffffffffffff");
}

TEST_F(IdentityTest, ListedIdentifiersAndHigherGenerationsAreRenewed) {
  std::u16string id = GetMachineIdentity(u"", 0);
  // The list holds identifiers as keys of [ulst]. Finding the stored one there forces a new
  // identifier, which replaces both copies, unlike a mere difference between the copies.
  root_.Write("module/qtelrec.dat", "[ulst]\r\n" + U8(id) + "=1\r\n");
  std::u16string listed = GetMachineIdentity(root_.Wide("module/qtelrec.dat"), 0);
  EXPECT_TRUE(IsIdentifier(listed));
  EXPECT_NE(listed, id);
  EXPECT_EQ(RegistryValue(u"idex"), listed);
  EXPECT_EQ(FileValue(u"idex"), listed);

  // Renewal depends on the stored generation being lower than the one asked for: 3 against a
  // stored 0 renews and stores 3, then 3 (equal) and 2 (lower) both keep the identifier.
  std::u16string renewed = GetMachineIdentity(u"", 3);
  EXPECT_NE(renewed, listed);
  EXPECT_EQ(RegistryValue(u"idno"), u"3");
  EXPECT_EQ(FileValue(u"idno"), u"3");
  EXPECT_EQ(GetMachineIdentity(u"", 3), renewed);
  EXPECT_EQ(GetMachineIdentity(u"", 2), renewed);
}

TEST_F(IdentityTest, WithoutAFileStoreTheRegistryServesAlone) {
  // Taking away the common data folder is not enough to lose the file store; the Windows folder
  // has to be hidden too before the path becomes empty.
  root_.SetCommonAppData(std::nullopt);
  if (!root_.HideWindowsFolder()) GTEST_SKIP() << "the Windows folder is always there on Windows";
  EXPECT_EQ(IdentityFilePath(), u"");
  std::u16string id = GetMachineIdentity(u"", 0);
  EXPECT_TRUE(IsIdentifier(id));
  EXPECT_EQ(GetMachineIdentity(u"", 0), id);
  std::u16string value;
  // The result is false although the value was filled in, so a caller that looks at the result
  // alone would miss a usable identifier.
  EXPECT_FALSE(ReadIdentityValue(u"idex", &value));  // read, but no file store to restore
  EXPECT_EQ(value, id);
}

// Refuses to change the registry: keys open for reading only, and writes fail.
struct ReadOnlyRegistry : platform::PlatformWrapper {
  ReadOnlyRegistry() : PlatformWrapper(platform::Platform::Default()) {}
  // Read-write requests are refused. Other access goes to the opening call of the real platform,
  // so a missing key is not created even then.
  Status CreateRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                           std::unique_ptr<platform::RegistryKeyHandle>* key) override {
    ++creates;
    if (access == RegistryAccess::kReadWrite) return Status::kAccessDenied;
    return target()->OpenRegistryKey(root, path, access, key);
  }
  // Counts refused requests too, which lets a test prove that the registry was tried before the
  // file served.
  int creates = 0;
};

TEST_F(IdentityTest, AReadOnlyRegistryFallsBackToReadingAndTheFileServes) {
  ReadOnlyRegistry registry;
  // Declared after the wrapper it points to, so the override is lifted before the wrapper is
  // destroyed.
  ScopedPlatformOverride scope(&registry);
  std::u16string id = GetMachineIdentity(u"", 0);
  EXPECT_TRUE(IsIdentifier(id));
  EXPECT_EQ(FileValue(u"idex"), id);
  EXPECT_EQ(RegistryValue(u"idex"), u"<none>");
  EXPECT_EQ(GetMachineIdentity(u"", 0), id);
  EXPECT_GT(registry.creates, 0);
}

#if !defined(_WIN32)  // a common data folder that long is not to be had from the Windows shell
// The identity file's folder ("<base>\Varnel\PLX\") fits a path of 259 characters or the file
// store is not used.
TEST_F(IdentityTest, TheIdentityFolderFitsIn259Characters) {
  for (size_t length : {size_t{259}, size_t{260}}) {
    // A base of the length that makes the folder `length` characters, in pieces a file system
    // takes (each under 255 bytes).
    std::string base = root_.path() + "/";
    // The 12 characters are the two names and three separators, which leaves a base of 247
    // characters for a folder of 259 and 248 for one of 260.
    size_t want = length - 12;  // "\Varnel\PLX\"
    while (base.size() < want) {
      size_t piece = std::min<size_t>(100, want - base.size());
      base += std::string(piece, 'b');
      if (base.size() < want) base += "/";
      if (base.size() == want - 1) base += "c";  // never end on a separator
    }
    // The limit turns on a single character, so the length must be exact. This also stops the test
    // when the root path is already longer than the base wanted.
    ASSERT_EQ(base.size(), want);
    root_.SetCommonAppData(base);
    std::u16string expected = testing::U16(base) + u"\\Varnel\\PLX\\hg.dat";
    // The limit covers the folder alone: at 259 the path with "hg.dat" has 265 characters and is
    // still accepted, while at 260 the answer is empty.
    EXPECT_EQ(IdentityFilePath(), length <= 259 ? expected : u"") << length;
  }
}
#endif

TEST_F(IdentityTest, MalformedStoresAreRepairedOrReplaced) {
  root_.Write("registry/HKEY_CLASSES_ROOT.reg", "garbage\r\n[HKEY_CLASSES_ROOT\\CLSID\r\n");
  // A UTF-16 byte order mark followed by one byte, which is half a character.
  root_.Write("ProgramData/Varnel/PLX/hg.dat", "\xFF\xFE[");  // cut short
  std::u16string id = GetMachineIdentity(u"", 0);
  EXPECT_TRUE(IsIdentifier(id));
  // A second equal answer shows that the replacement was stored, not just generated.
  EXPECT_EQ(GetMachineIdentity(u"", 0), id);
}

// ---- Public information ----

class PublicInfoTest : public ::testing::Test {
 protected:
  // The module is placed in suite/operation/cas because the resource files are looked up in
  // suite/ressrc/chs, relative to where the module appears to be.
  PublicInfoTest()
      : paths_(root_.Wide("suite/operation/cas/" + testing::ModuleFile("qtelrec")),
               root_.Wide("suite/host.exe")),
        scope_(&paths_) {
    root_.MakeFolder("suite/operation/cas");
    catalogue_.ParseText(
        u"tolva_public:1 type:byte lastver:int tryno:int collect_time:int uuid:binary iid:int "
        u"tid1:short tid2:short tod1:short tod2:short\r");
  }
  std::string Module(const std::string& name) const { return "suite/operation/cas/" + name; }

  // The order of these members matters: the paths are built from the root, and the override points
  // at the paths. Destruction runs backwards, so the override ends before the object it uses.
  TestRoot root_;
  FakePaths paths_;
  ScopedPlatformOverride scope_;
  FormatCatalogue catalogue_;
};

TEST_F(PublicInfoTest, VersionNumber) {
  EXPECT_EQ(VersionNumber(), 0);
  root_.Write("suite/ressrc/chs/skyrel.svr", "[Common]\r\nVersion=V1.2SP3\r\n");
  EXPECT_EQ(VersionNumber(), 0);  // no "infos" version
  root_.Write("suite/ressrc/chs/plxmain.ini", "[infos]\r\nversion=7.8.9\r\n");
  // V1.2SP3 contributes the digits 23, which stand in front of the number from "infos": 7.8.9
  // counts as 7 and gives 237.
  EXPECT_EQ(VersionNumber(), 237);
  root_.Write("suite/ressrc/chs/plxmain.ini", "[infos]\r\nversion=20130512\r\n");
  // 20130512 is cut to 130512, and 23 in front of it gives 23130512.
  EXPECT_EQ(VersionNumber(), 23130512);  // the last six characters
}

TEST_F(PublicInfoTest, TrialCountComesFromTheSuitesResourceFolder) {
  EXPECT_EQ(TrialCount(), -1);
  root_.Write("suite/ressrc/chs/skyrel.svr", "[common]\r\nTryNo=4\r\n");
  EXPECT_EQ(TrialCount(), 4);
  // This module lies outside the suite's folder layout, so the file beside it is read. The inner
  // override hides the fixture's until the test ends.
  FakePaths elsewhere(root_.Wide("other/" + testing::ModuleFile("qtelrec")));
  ScopedPlatformOverride scope(&elsewhere);
  root_.Write("other/skyrel.svr", "[common]\r\nTryNo=9\r\n");
  EXPECT_EQ(TrialCount(), 9);
}

// Upper-case digits are accepted here, although generated identifiers are lower case. The refused
// cases are one digit short, one digit long, and the right length with a "g" at the end.
TEST_F(PublicInfoTest, MachineUuidNeedsExactly32HexadecimalCharacters) {
  struct Case {
    std::string idex;
    bool ok;
  } cases[] = {{"00112233445566778899aabbccddeeff", true},
               {"00112233445566778899AABBCCDDEEFF", true},
               {"00112233445566778899aabbccddeef", false},
               {"00112233445566778899aabbccddeeff0", false},
               {"00112233445566778899aabbccddeefg", false}};
  for (const auto& c : cases) {
    root_.WriteRegistry("HKEY_CLASSES_ROOT", "[HKEY_CLASSES_ROOT\\" + U8(kIdentityKey) +
                                                 "]\r\n\"idex\"=\"" + c.idex + "\"\r\n");
    uint8_t out[16] = {};
    EXPECT_EQ(MachineUuid(out), c.ok) << c.idex;
    if (c.ok) {
      // Each pair of digits is one byte, in order.
      for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0x11 * i) << "byte " << i;
    }
  }
}

TEST_F(PublicInfoTest, CollectedRecordHoldsTheMachinesValues) {
  // The three values cover different parsing: a plain number, a string with a leading space and
  // trailing letter that reads as -2, and a dword where a string is expected. "tid1" is left out
  // on purpose.
  root_.WriteRegistry("HKEY_LOCAL_MACHINE",
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Antivirus\\Setup]\r\n"
                      "\"iid\"=\"1234\"\r\n\"tid2\"=\" -2x\"\r\n\"tod1\"=dword:00000005\r\n");
  root_.Write("suite/ressrc/chs/skyrel.svr", "[Common]\r\nVersion=V1.2SP3\r\nTryNo=2\r\n");
  root_.Write("suite/ressrc/chs/plxmain.ini", "[infos]\r\nversion=7.8.9\r\n");
  std::string record;
  ASSERT_TRUE(CollectPublicInfo(catalogue_, &record));
  FieldValueList values;
  ASSERT_TRUE(DecodeRecord(catalogue_, reinterpret_cast<const uint8_t*>(record.data()),
                           record.size(), &values));
  std::map<std::u16string, std::u16string> by_name;
  // Indexed by name so that most checks do not depend on field order. The identifier is binary and
  // is checked by position instead: "uuid" is the fifth field of the format, index 4.
  for (const auto& v : values.values) by_name[v.name] = v.text;
  EXPECT_EQ(by_name[u"type"], u"7");
  EXPECT_EQ(by_name[u"lastver"], u"237");
  EXPECT_EQ(by_name[u"tryno"], u"2");
  EXPECT_EQ(by_name[u"iid"], u"1234");
  EXPECT_EQ(by_name[u"tid1"], u"0");  // missing
  EXPECT_EQ(by_name[u"tid2"], u"-2");
  EXPECT_EQ(by_name[u"tod1"], u"0");                         // not a plain string
  EXPECT_EQ(values.values[4].bytes, std::string(16, '\0'));  // no stored identifier
  int64_t collected = std::stoll(U8(by_name[u"collect_time"]));
  // The clock moves on between collecting and checking, so a few seconds of difference are
  // allowed.
  EXPECT_LE(std::abs(collected - Current()->NowSeconds()), 5);

  FormatCatalogue without;
  without.ParseText(u"other:1\r");
  EXPECT_FALSE(CollectPublicInfo(without, &record));
  FormatCatalogue unknown_field;
  // A format with a field the collector does not know fails as a whole; the field is not skipped
  // or filled with zero.
  unknown_field.ParseText(u"tolva_public:1 type:byte extra:int\r");
  EXPECT_FALSE(CollectPublicInfo(unknown_field, &record));
}

TEST_F(PublicInfoTest, SavedRecordsComeBackForOtherProductsOnlyWhenTheirCrcHolds) {
  root_.Write(Module("qctrl.dat"), "[common]\r\nproduct=2\r\n");
  // Starts with a UTF-8 byte order mark and a foreign section. Saving must keep that section: its
  // names come back in lower case, its value "Me" unchanged.
  root_.Write(Module("QTelrecCommon.dat"), "\xEF\xBB\xBF[Other]\rKeep=Me\r");
  PublicInfoImpl info;
  ASSERT_EQ(info.Init(), 1);
  const uint8_t bytes[] = {0x01, 0x02, 0xFF};
  ASSERT_EQ(info.SavePublicInfo(bytes, 3), 1);
  std::string file = root_.Read(Module("QTelrecCommon.dat"));
  EXPECT_NE(file.find("publicinfo=0102ff\r"), std::string::npos);
  EXPECT_NE(file.find("[other]\rkeep=Me\r"), std::string::npos);
  char crc[16];
  // The CRC is stored as signed decimal text, so 0xFFFFFFFF would appear as -1.
  std::snprintf(crc, sizeof crc, "%d", static_cast<int32_t>(platform::Crc32(bytes, 3)));
  EXPECT_NE(file.find(std::string("publicinfocrc=") + crc + "\r"), std::string::npos);

  std::string record;
  ASSERT_TRUE(LoadPublicInfo(catalogue_, 2, &record));
  EXPECT_EQ(record, std::string("\x01\x02\xFF", 3));

  // A record whose CRC is 2^31 or more is stored as a negative number and still accepted.
  uint8_t high[4] = {0, 0, 0, 0};
  // Counts the first byte up until the CRC has its top bit set, which is what makes the stored
  // number negative.
  for (uint32_t i = 0; platform::Crc32(high, 4) < 0x80000000u; ++i)
    high[0] = static_cast<uint8_t>(i);
  ASSERT_EQ(info.SavePublicInfo(high, 4), 1);
  EXPECT_NE(root_.Read(Module("QTelrecCommon.dat")).find("publicinfocrc=-"), std::string::npos);
  ASSERT_TRUE(LoadPublicInfo(catalogue_, 2, &record));
  EXPECT_EQ(record, std::string(reinterpret_cast<char*>(high), 4));

  // One changed digit, an empty or missing value, or a cut file: refused.
  std::string saved = root_.Read(Module("QTelrecCommon.dat"));
  std::string changed = saved;
  // The 11 skips "publicinfo=" to reach the first digit; the CRC entry does not match because its
  // name goes on before the equals sign. The new digit is still valid hexadecimal, so only the CRC
  // can give the change away.
  size_t at = changed.find("publicinfo=") + 11;
  changed[at] = changed[at] == '0' ? '1' : '0';
  for (const std::string& content :
       {changed, std::string("\xEF\xBB\xBF[common]\rpublicinfo=\r"),
        std::string("\xEF\xBB\xBF[common]\rother=1\r"), saved.substr(0, saved.size() / 2)}) {
    root_.Write(Module("QTelrecCommon.dat"), content);
    EXPECT_FALSE(LoadPublicInfo(catalogue_, 2, &record)) << content;
  }
  // A null record is refused even with a length that is not zero.
  EXPECT_EQ(info.SavePublicInfo(nullptr, 5), 0);
}

TEST_F(PublicInfoTest, ProductOneCollectsOnTheSpot) {
  std::string record;
  ASSERT_TRUE(LoadPublicInfo(catalogue_, 1, &record));
  // No saved file exists here, so the record must have been collected. It starts with the format
  // number 1 as two bytes, low byte first, followed by the type 7.
  EXPECT_EQ(record.substr(0, 3), std::string("\x01\x00\x07", 3));
}

TEST_F(PublicInfoTest, GetMachineIdFillsExactly32CharactersAndAZero) {
  PublicInfoImpl info;
  ASSERT_EQ(info.Init(), 1);
  char16_t a[40], b[40];
  // The filler shows how far the call writes: 32 digits, a zero at index 32, and index 33 still
  // "x". A caller therefore needs room for 33 characters.
  std::fill(std::begin(a), std::end(a), u'x');
  std::fill(std::begin(b), std::end(b), u'x');
  ASSERT_EQ(info.GetMachineId(a), 1);
  ASSERT_EQ(info.GetMachineId(b), 1);
  EXPECT_TRUE(IsIdentifier(std::u16string(a, 32)));
  EXPECT_EQ(a[32], u'\0');
  EXPECT_EQ(a[33], u'x');
  // Two calls give different identifiers, so this method generates a new one each time and does
  // not return the stored machine identity.
  EXPECT_NE(std::u16string(a, 32), std::u16string(b, 32));
  EXPECT_EQ(info.GetMachineId(nullptr), 0);
}

}  // namespace
}  // namespace qtelrec
