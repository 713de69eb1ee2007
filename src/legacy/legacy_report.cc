/*
 * Builds the fixed-layout binary reports of the legacy channel, seals them and stores them as
 * files in a queue folder. A report starts with an identity, read from the machine by FillIdentity
 * or taken from the caller's texts by SetIdentity. Type and payload go in next, then SealReport
 * derives size and checksum, and WriteQueueFile saves the result. That order matters because the
 * checksum covers the type and the fields after it. The module-wide pointer to the identity
 * template is also kept here, without owning it.
 */
#include "legacy/legacy_report.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "env/locations.h"
#include "env/no_throw.h"
#include "env/text.h"
#include "platform/platform.h"
#include "publicinfo/machine_identity.h"
#include "publicinfo/public_info_collect.h"

namespace qtelrec {

using platform::Current;
using platform::Status;

namespace {

LegacyReport* g_identity_template = nullptr;

// Lower-case digits without leading zeros; 64 bits need at most 16 digits and a terminator, so 24
// bytes suffice.
std::string Hex(uint64_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(v));
  return buffer;
}

}  // namespace

// The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would not
// fit a signed int. Bytes 4D 00 00 00 read as 77.
uint32_t LegacyReport::U32(int at) const {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
         (static_cast<uint32_t>(bytes[at + 3]) << 24);
}
uint16_t LegacyReport::U16(int at) const {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
void LegacyReport::SetU32(int at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void LegacyReport::SetU16(int at, uint16_t v) {
  bytes[at] = static_cast<uint8_t>(v);
  bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}

void SetIdentityTemplate(LegacyReport* identity) { g_identity_template = identity; }

LegacyReport* IdentityTemplate() { return g_identity_template; }

namespace {

// The product version from "plxmain.ini" in the suite's settings folder; 0 on any failure.
uint32_t ReadProductVersion() {
  std::u16string file = SuiteSettingsFolder() + u"plxmain.ini";
  return static_cast<uint32_t>(ProductVersion(file, u"DisplayVersions", u"Version", file));
}

}  // namespace

void FillIdentity(LegacyReport* report) {
  *report = LegacyReport();
  report->SetU16(legacy::kProtocol, 1);
  report->SetU16(legacy::kFixed, 7);
  report->SetU32(legacy::kTime, static_cast<uint32_t>(Current()->NowSeconds()));
  report->SetU32(legacy::kVersion, ReadProductVersion());
  report->SetU16(legacy::kTryNo, static_cast<uint16_t>(TrialCount()));
  RegistryKey identity;
  std::u16string idex;
  if (identity.Open(platform::RegistryRoot::kClassesRoot, kIdentityKey) &&
      identity.ReadString(u"idex", &idex)) {
    std::string ansi = ToThreadAnsi(idex);
    // Only an identifier of exactly 32 bytes is taken; otherwise the field stays zero.
    if (ansi.size() == 32) std::memcpy(report->bytes + legacy::kIdex, ansi.data(), 32);
  }
  // In the order of InstallIds: iid (32 bits), then tid1, tid2, tod1, tod2 (16 bits each).
  constexpr int kOffsets[5] = {legacy::kIid, legacy::kTid1, legacy::kTid2, legacy::kTod1,
                               legacy::kTod2};
  InstallIds ids = ReadInstallIds();
  for (size_t i = 0; i < 5; ++i) {
    // A missing id leaves its field at the zero set above.
    if (!ids.values[i]) continue;
    uint32_t v = static_cast<uint32_t>(ParseDecimal32(*ids.values[i]));
    if (i == 0) {
      report->SetU32(kOffsets[i], v);
    } else {
      // Keeps the low 16 bits: 70000 would be stored as 4464.
      report->SetU16(kOffsets[i], static_cast<uint16_t>(v));
    }
  }
}

void SetIdentity(LegacyReport* report, const char16_t* tid1, const char16_t* tid2,
                 const char16_t* tod1, const char16_t* tod2, const char16_t* iid,
                 const char16_t* machine_id, const char16_t* try_no) {
  *report = LegacyReport();
  report->SetU16(legacy::kProtocol, 1);
  report->SetU16(legacy::kFixed, 7);
  report->SetU32(legacy::kTime, static_cast<uint32_t>(Current()->NowSeconds()));
  auto number = [](const char16_t* text) {
    return static_cast<uint32_t>(ParseDecimal32(FromCString(text)));  // null reads as 0
  };
  report->SetU16(legacy::kTryNo, static_cast<uint16_t>(number(try_no)));
  report->SetU16(legacy::kTid1, static_cast<uint16_t>(number(tid1)));
  report->SetU16(legacy::kTid2, static_cast<uint16_t>(number(tid2)));
  report->SetU16(legacy::kTod1, static_cast<uint16_t>(number(tod1)));
  report->SetU16(legacy::kTod2, static_cast<uint16_t>(number(tod2)));
  report->SetU32(legacy::kIid, number(iid));
  if (machine_id != nullptr) {
    std::string ansi = ToThreadAnsi(FromCString(machine_id));
    // Unlike FillIdentity, this accepts any length: a longer identifier is cut to 32 bytes, a
    // shorter one is followed by the zeros already there.
    std::memcpy(report->bytes + legacy::kIdex, ansi.data(), ansi.size() < 32 ? ansi.size() : 32);
  }
}

// The type must be set before this call, as it alone decides the size: the payload starts at 68,
// so 9 bytes make 77 and 8 bytes make 76.
bool SealReport(LegacyReport* report) {
  uint16_t type = report->type();
  uint32_t size = type == 1 ? 77 : (type == 2 || type == 3) ? 76 : 0;
  report->SetU32(legacy::kSize, size);
  if (size == 0) return false;
  // Covers 67 bytes for type 1 and 66 for types 2 and 3. A later change to any of them, the time
  // included, needs another seal; size, crc and protocol lie outside.
  report->SetU32(legacy::kCrc, platform::Crc32(report->bytes + 10, size - 10));
  return true;
}

std::u16string QueueFolder(bool create) {
  std::u16string client;
  ClientDataFolder(&client);
  if (client.empty()) return client;
  // Every folder from the common data folder down is used only as a plain folder (a link
  // anywhere in the chain refuses the queue); a fresh machine gets the whole chain made.
  if (!EnsureFolderBelow(CommonDataBase(), u"Varnel\\PLX\\QCLT\\plx2", create)) {
    return std::u16string();
  }
  // The trailing separator lets callers append a file name or a wildcard directly. The chain
  // checked above is spelled out separately from this path, so the two must be changed together.
  return client + u"\\plx2\\";
}

bool WriteQueueFile(const LegacyReport& report) {
  std::u16string folder = QueueFolder(true);
  if (folder.empty()) return false;
  // The sweep comes before the write because its pattern would match the new file too. A listing
  // or a removal that fails does not stop the write.
  if (report.type() == 3) {
    std::vector<platform::DirEntry> entries;
    if (Current()->ListDirectory(folder + u"3_*.qio", &entries) == Status::kOk) {
      for (const auto& e : entries) {
        if (platform::IsPlainFile(e.attributes)) Current()->RemoveFile(folder + e.name);
      }
    }
  }
  // The leading type and underscore are what the sweep above and the upload's type filter match.
  // With crc 0xAB a type 3 name starts "3_ab", followed at once by the low 32 bits of the time.
  std::string name = std::to_string(report.type()) + "_" + Hex(report.U32(legacy::kCrc)) +
                     Hex(Current()->NowFileTime() & 0xFFFFFFFFu) + ".qio";
  // The size is read from the report's own bytes, so it is bounded here to keep the write within
  // the 88-byte buffer.
  uint32_t size = report.size() <= LegacyReport::kBufferSize ? report.size() : 0;
  return Current()->WriteFile(folder + platform::Utf8ToUtf16(name), report.bytes, size) ==
         Status::kOk;
}

int LegacyGetMachineIdImpl(char16_t* buffer, const char16_t* identity_file, uint32_t* length) {
  return NoThrow(0, [&] {
    if (length == nullptr) return 0;  // required
    std::u16string file;
    if (identity_file != nullptr) {
      file = FromCString(identity_file);
    } else if (NamedModuleFolder(&file)) {
      file += u"qtelrec.dat";
    } else {
      file = u"qtelrec.dat";
    }
    std::u16string id = GetMachineIdentity(file, 0);
    // A null buffer asks for the length only, counted without the terminator.
    if (buffer == nullptr) {
      *length = static_cast<uint32_t>(id.size());
      return 1;
    }
    // The caller's capacity must leave room for the terminator: 32 characters need at least 33. On
    // refusal *length is left as it was.
    if (*length <= id.size()) return 0;
    std::memcpy(buffer, id.c_str(), (id.size() + 1) * sizeof(char16_t));
    *length = static_cast<uint32_t>(id.size());
    return 1;
  });
}

int LegacyQueueReportImpl(int32_t kind, const void* data, int32_t length) {
  return NoThrow(0, [&] {
    // The lengths must agree with the sizes SealReport assigns, or the payload would be cut or
    // padded.
    bool fits = (kind == 1 && length == 9) || ((kind == 2 || kind == 3) && length == 8);
    if (!fits || data == nullptr) return 0;
    LegacyReport report;
    // The identity is read from the machine for each call; the template plays no part here. It
    // must precede the type and payload, because FillIdentity zeroes the whole report.
    FillIdentity(&report);
    report.SetU16(legacy::kType, static_cast<uint16_t>(kind));
    std::memcpy(report.bytes + legacy::kPayload, data, static_cast<size_t>(length));
    if (!SealReport(&report)) return 0;
    return WriteQueueFile(report) ? 1 : 0;
  });
}

}  // namespace qtelrec
