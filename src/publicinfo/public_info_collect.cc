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

void RemoveAll(std::u16string* text, std::u16string_view what) {
  for (size_t pos = text->find(what); pos != std::u16string::npos; pos = text->find(what, pos)) {
    text->erase(pos, what.size());
  }
}

void ReplaceAll(std::u16string* text, std::u16string_view what, std::u16string_view with) {
  for (size_t pos = text->find(what); pos != std::u16string::npos;
       pos = text->find(what, pos + with.size())) {
    text->replace(pos, what.size(), with);
  }
}

}  // namespace

int32_t VersionNumber() {
  std::u16string folder = AsciiLowerCopy(HostFolder());
  std::u16string first, second;
  if (Current()->ReadProfileString(folder + u"ressrc\\chs\\skyrel.svr", u"Common", u"Version", u"",
                                   kProfileBuffer, &first) == 0) {
    return 0;
  }
  first = AsciiLowerCopy(first);
  first = first.size() < 2 ? std::u16string() : first.substr(2);
  RemoveAll(&first, u".");
  RemoveAll(&first, u"sp");
  if (Current()->ReadProfileString(folder + u"ressrc\\chs\\plxmain.ini", u"infos", u"version", u"",
                                   kProfileBuffer, &second) == 0) {
    return 0;
  }
  first += second.size() > 6 ? second.substr(second.size() - 6) : second;
  return ParseDecimal32(first);
}

int32_t TrialCount() {
  std::u16string folder = AsciiLowerCopy(ModuleFolder());
  // Either separator: a module path on POSIX separates with "/".
  ReplaceAll(&folder, u"operation\\cas", u"ressrc\\chs");
  ReplaceAll(&folder, u"operation/cas", u"ressrc/chs");
  return static_cast<int32_t>(
      Current()->ReadProfileInt(folder + u"skyrel.svr", u"common", u"TryNo", -1));
}

bool MachineUuid(uint8_t out[16]) {
  RegistryKey key;
  std::u16string text;
  if (!key.Open(platform::RegistryRoot::kClassesRoot, kIdentityKey) ||
      !key.ReadString(u"idex", &text) || text.size() != 32) {
    return false;
  }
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

bool CollectPublicInfo(const FormatCatalogue& catalogue, std::string* record) {
  RecordBuffer buffer;
  buffer.SetCatalogue(&catalogue);
  buffer.AddNumber(u"type", 7);
  buffer.AddNumber(u"lastver", VersionNumber());
  buffer.AddNumber(u"tryno", TrialCount());
  buffer.AddNumber(u"collect_time",
                   static_cast<int32_t>(static_cast<uint32_t>(Current()->NowSeconds())));
  uint8_t uuid[16] = {};
  MachineUuid(uuid);
  buffer.AddBytes(u"uuid", uuid, sizeof uuid);

  RegistryKey setup;
  bool open =
      setup.Open(platform::RegistryRoot::kLocalMachine, u"SOFTWARE\\varnel\\Antivirus\\Setup");
  for (const char16_t* name : {u"iid", u"tid1", u"tid2", u"tod1", u"tod2"}) {
    std::u16string text;
    buffer.AddNumber(name, open && setup.ReadString(name, &text) ? ParseDecimal64(text) : 0);
  }
  buffer.SetTableName(u"tolva_public");
  if (!buffer.Encode()) return false;
  record->assign(reinterpret_cast<const char*>(buffer.EncodedData()), buffer.EncodedSize());
  return true;
}

}  // namespace qtelrec
