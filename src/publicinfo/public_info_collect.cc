/*
 * Gathers the contents of one "tolva_public" record from profile files, the registry and the
 * clock, then encodes them. CollectPublicInfo calls the readers, adds each result to a local
 * RecordBuffer and copies the encoded bytes out. A source that cannot be read yields a default (0,
 * -1 or zero bytes), so only the encoding itself makes the collection fail.
 */
#include "publicinfo/public_info_collect.h"

#include "env/locations.h"
#include "env/text.h"
#include "format/record_buffer.h"
#include "platform/platform.h"
#include "publicinfo/machine_identity.h"

namespace qtelrec {

using platform::Current;

namespace {

constexpr uint32_t kProfileBuffer = 100;

}  // namespace

int32_t ProductVersion(std::u16string_view file_a, std::u16string_view section_a,
                       std::u16string_view key_a, std::u16string_view file_b) {
  std::u16string first, second;
  if (Current()->ReadProfileString(file_a, section_a, key_a, u"", kProfileBuffer, &first) == 0) {
    return 0;
  }
  // Lower-casing comes first so that "SP" matches the "sp" removed below. "V-7.5.SP1" becomes
  // "v-7.5.sp1", then "7.5.sp1", "75sp1" and "751". The length test is needed because substr(2)
  // throws on a shorter string.
  first = AsciiLowerCopy(first);
  first = first.size() < 2 ? std::u16string() : first.substr(2);
  RemoveAll(&first, u".");
  RemoveAll(&first, u"sp");
  if (Current()->ReadProfileString(file_b, u"infos", u"version", u"", kProfileBuffer, &second) ==
      0) {
    return 0;
  }
  // The digits are joined as text, not added: "751" and "2011.04.120315" give "751120315".
  first += second.size() > 6 ? second.substr(second.size() - 6) : second;
  return ParseDecimal32(first);
}

std::u16string SuiteSettingsFolder() {
  std::u16string folder = AsciiLowerCopy(ModuleFolder());
  // Either separator: a module path on POSIX separates with "/".
  ReplaceAll(&folder, u"operation\\cas", u"ressrc\\chs");
  ReplaceAll(&folder, u"operation/cas", u"ressrc/chs");
  return folder;
}

int32_t VersionNumber() {
  std::u16string folder = AsciiLowerCopy(HostFolder()) + u"ressrc\\chs\\";
  return ProductVersion(folder + u"skyrel.svr", u"Common", u"Version", folder + u"plxmain.ini");
}

int32_t TrialCount() {
  return static_cast<int32_t>(
      Current()->ReadProfileInt(SuiteSettingsFolder() + u"skyrel.svr", u"common", u"TryNo", -1));
}

InstallIds ReadInstallIds() {
  InstallIds ids;
  RegistryKey setup;
  if (!setup.Open(platform::RegistryRoot::kLocalMachine, u"SOFTWARE\\varnel\\Antivirus\\Setup")) {
    return ids;
  }
  for (size_t i = 0; i < 5; ++i) {
    std::u16string text;
    if (setup.ReadString(InstallIds::kNames[i], &text)) ids.values[i] = std::move(text);
  }
  return ids;
}

bool MachineUuid(uint8_t out[16]) {
  RegistryKey key;
  std::u16string text;
  if (!key.Open(platform::RegistryRoot::kClassesRoot, kIdentityKey) ||
      !key.ReadString(u"idex", &text) || text.size() != 32) {
    return false;
  }
  // Decoded into a local array so that a bad digit halfway through leaves the caller's bytes as
  // they were.
  uint8_t bytes[16];
  for (size_t i = 0; i < 16; ++i) {
    int high = HexDigitValue(text[2 * i]);  // either letter case, as after upper-casing
    int low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  for (size_t i = 0; i < 16; ++i) out[i] = bytes[i];
  return true;
}

bool CollectPublicInfo(const FormatCatalogue& catalogue, std::string* record,
                       std::string* problem) {
  RecordBuffer buffer;
  buffer.SetCatalogue(&catalogue);
  buffer.AddNumber(u"type", 7);
  buffer.AddNumber(u"lastver", VersionNumber());
  buffer.AddNumber(u"tryno", TrialCount());
  buffer.AddNumber(u"collect_time",
                   static_cast<int32_t>(static_cast<uint32_t>(Current()->NowSeconds())));
  // Zeroed beforehand because the result of MachineUuid is ignored: without a usable identifier
  // the record carries 16 zero bytes.
  uint8_t uuid[16] = {};
  MachineUuid(uuid);
  buffer.AddBytes(u"uuid", uuid, sizeof uuid);

  InstallIds ids = ReadInstallIds();
  for (size_t i = 0; i < 5; ++i) {
    buffer.AddNumber(InstallIds::kNames[i], ids.values[i] ? ParseDecimal64(*ids.values[i]) : 0);
  }
  buffer.SetTableName(u"tolva_public");
  if (!buffer.Encode()) {
    if (problem != nullptr) *problem = buffer.EncodeProblem();
    return false;
  }
  // Copied because the encoded bytes belong to the local buffer; a failed encoding returns before
  // the caller's record is touched.
  record->assign(reinterpret_cast<const char*>(buffer.EncodedData()), buffer.EncodedSize());
  return true;
}

}  // namespace qtelrec
