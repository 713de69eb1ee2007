/*
 * Hashes time, GUID, computer name and disk data into a machine identifier, and keeps it with a
 * generation number in two stores, the registry and a profile file. GetMachineIdentity settles the
 * generation first, then reads or replaces the identifier. Reads prefer the registry copy and
 * write it to both stores when the file copy is missing, or the other way round. Write failures
 * are ignored, so callers get a value even if neither store took it.
 */
#include "publicinfo/machine_identity.h"

#include <cstdio>
#include <memory>

#include "env/locations.h"
#include "env/runtime_random.h"
#include "env/text.h"
#include "platform/platform.h"

namespace qtelrec {

using platform::Current;
using platform::RegistryAccess;
using platform::RegistryKeyHandle;
using platform::RegistryRoot;
using platform::Status;

const char16_t kIdentityKey[] =
    u"CLSID\\{9B7A98EC-7EF9-468c-ACC8-37C793DBD7E0}\\Implemented "
    u"Categories\\{A5F7140E-4311-4ef9-AABC-F55941B5EBE5}";

namespace {

constexpr uint32_t kMaxValueBytes = 520;  // 260 characters with the terminator

std::string Md5Hex(std::string_view bytes) {
  uint8_t digest[16];
  platform::Md5(bytes.data(), bytes.size(), digest);
  return platform::Utf16ToUtf8(HexText(digest, 16));
}

// The identity key with full access, or, when that is refused, with read access only.
std::unique_ptr<RegistryKeyHandle> OpenIdentityKey() {
  std::unique_ptr<RegistryKeyHandle> key;
  if (Current()->CreateRegistryKey(RegistryRoot::kClassesRoot, kIdentityKey,
                                   RegistryAccess::kReadWrite, &key) == Status::kOk) {
    return key;
  }
  // A read-only key still lets ReadIdentityValue find the stored text.
  if (Current()->CreateRegistryKey(RegistryRoot::kClassesRoot, kIdentityKey, RegistryAccess::kRead,
                                   &key) == Status::kOk) {
    return key;
  }
  return nullptr;
}

// A value of any type read as text of up to 260 characters.
bool ReadRegistryText(RegistryKeyHandle* key, std::u16string_view name, std::u16string* out) {
  RegistryTextRule rule;
  rule.any_type = true;
  rule.max_bytes = kMaxValueBytes;
  return ReadRegistryString(key, name, rule, out);
}

}  // namespace

std::u16string IdentityFilePath() {
  std::u16string base = CommonDataBase();
  // An empty result makes the readers and writers below leave the file store out.
  if (base.empty()) return std::u16string();
  std::u16string folder = base + u"\\Varnel\\PLX\\";
  if (folder.size() > kMaxPathChars) return std::u16string();
  return folder + u"hg.dat";
}

std::u16string GenerateMachineId() {
  platform::Platform* p = Current();
  char piece[64];
  std::string mixed;
  // The runtime's generator, seeded with the time: its first number.
  std::snprintf(piece, sizeof piece, "%05d",
                RuntimeRandom(static_cast<uint32_t>(p->NowSeconds())).Next());
  mixed += piece;

  uint8_t guid[16];
  p->CreateGuid(guid);
  bool zero = true;
  for (uint8_t b : guid) zero = zero && b == 0;
  // An all-zero GUID adds nothing to the mix.
  if (!zero) {
    // The first three fields are read low byte first: bytes 78 56 34 12 print as 12345678. The
    // last byte is made unsigned before its shift, so a value of 80 or more cannot run into the
    // sign bit of an int.
    uint32_t data1 =
        guid[0] | (guid[1] << 8) | (guid[2] << 16) | (static_cast<uint32_t>(guid[3]) << 24);
    unsigned data2 = guid[4] | (guid[5] << 8);
    unsigned data3 = guid[6] | (guid[7] << 8);
    std::snprintf(piece, sizeof piece, "%08X%04X%04x%02X%02X%02X%02X%02X%02X%02X%02X", data1, data2,
                  data3, guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14],
                  guid[15]);
    mixed += piece;
  }

  platform::LocalTime t = p->CurrentLocalTime();
  std::snprintf(piece, sizeof piece, "%03d%02d%02d%04d%02d%02d%02d", t.milliseconds, t.minute,
                t.day, t.year, t.hour, t.second, t.month);
  mixed += piece;

  std::u16string name;
  std::string name8;
  // Without a computer name the MD5 of no bytes is still added, so this piece has 32 digits either
  // way.
  if (p->ComputerName(&name) == Status::kOk) name8 = ToAnsi(name).substr(0, 259);
  mixed += Md5Hex(std::string_view(name8.c_str()));

  // Only the low 32 bits count: 4294967301 is written as 0000000005.
  std::snprintf(piece, sizeof piece, "%010u", static_cast<uint32_t>(p->FreeDiskSpace()));
  mixed += piece;

  return platform::Utf8ToUtf16(Md5Hex(ToAnsi(platform::AnsiToUtf16(mixed))));
}

namespace {

// Writes the value to both stores; failures are ignored.
void WriteIdentityValue(std::u16string_view name, std::u16string_view value) {
  if (auto key = OpenIdentityKey()) {
    // The copy supplies the zero terminator that a view may lack, and the size includes it: 32
    // characters are stored as 66 bytes.
    std::u16string text(value);
    key->SetValue(name, platform::kRegSz, text.c_str(),
                  static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t)));
  }
  std::u16string file = IdentityFilePath();
  if (!file.empty()) Current()->WriteProfileString(file, u"id", name, value);
}

// For "idex", makes a new identifier into `value`; then writes `value` to both stores. 1.
int SetIdentityValue(std::u16string_view name, std::u16string* value) {
  if (name == u"idex") *value = GenerateMachineId();
  WriteIdentityValue(name, *value);
  return 1;
}

}  // namespace

bool ReadIdentityValue(std::u16string_view name, std::u16string* value) {
  std::u16string registry_text;
  auto key = OpenIdentityKey();
  bool registry_read = key != nullptr && ReadRegistryText(key.get(), name, &registry_text);
  key.reset();

  std::u16string file = IdentityFilePath();
  std::u16string file_text;
  bool file_read = !file.empty() && Current()->ReadProfileString(file, u"id", name, u"",
                                                                 kMaxPathChars + 1, &file_text) > 0;
  // The two copies are not compared: when both were read, a different text in the file stays there
  // unused.
  if (registry_read) {
    *value = registry_text;
    if (file_read) return true;
    WriteIdentityValue(name, *value);  // restores the file copy
    return !file.empty();
  }
  if (file_read) {
    *value = file_text;
    WriteIdentityValue(name, *value);  // restores the registry copy
    return true;
  }
  SetIdentityValue(name, value);
  return true;
}

std::u16string GetMachineIdentity(std::u16string_view identity_file, int32_t required) {
  std::u16string generation = u"0";
  bool renew = false;
  // With 2 stored and 3 required, 3 is stored and the identifier is replaced without reading the
  // old one. Once 3 is stored, the next call finds 3 < 3 false and keeps the identifier.
  if (ReadIdentityValue(u"idno", &generation) && ParseDecimal32(generation) < required) {
    std::u16string text = DecimalText(required);
    SetIdentityValue(u"idno", &text);
    renew = true;
  }
  std::u16string identifier;
  if (renew) {
    SetIdentityValue(u"idex", &identifier);
  } else {
    ReadIdentityValue(u"idex", &identifier);
  }
  // The default -1 comes back as 0xFFFFFFFF and means no entry for this identifier. Other numbers,
  // 0 included, mark it as listed, so it is replaced below.
  bool listed = !identity_file.empty() && !identifier.empty() &&
                Current()->ReadProfileInt(identity_file, u"ulst", identifier, -1) != 0xFFFFFFFFu;
  if (identifier.empty() || listed) SetIdentityValue(u"idex", &identifier);
  return identifier;
}

}  // namespace qtelrec
