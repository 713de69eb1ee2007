// The legacy channel's fixed-layout report (little-endian, in an 88-byte zero-filled buffer,
// of which the first `size` bytes count), the module-wide identity template that the
// immediate-send exports copy, and the queue of ".qio" files under the client-data folder.
//
//   0 u32 size (77 for type 1, 76 for types 2 and 3)   4 u32 crc (of bytes 10 to size - 1)
//   8 u16 protocol   10 u16 type   12 32 bytes idex   44 u16 tid1   46 u16 tid2   48 u16 tod1
//   50 u16 tod2   52 u16 fixed (7)   54 u16 TryNo   56 u32 iid   60 u32 time   64 u32 version
//   68 payload: type 1 u16, u16, u32, u8; types 2 and 3 u32, u32
//
// The template is zero from load until a caller sets it; it is read and written without
// synchronisation (callers must not change it while sending).
#ifndef QTELREC_LEGACY_LEGACY_REPORT_H_
#define QTELREC_LEGACY_LEGACY_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qtelrec {

struct LegacyReport {
  static constexpr int kBufferSize = 88;
  uint8_t bytes[kBufferSize] = {};

  uint32_t U32(int at) const;
  uint16_t U16(int at) const;
  void SetU32(int at, uint32_t v);
  void SetU16(int at, uint16_t v);
  uint32_t size() const { return U32(0); }
  uint16_t type() const { return U16(10); }
};

// Offsets of the fields.
namespace legacy {
constexpr int kSize = 0, kCrc = 4, kProtocol = 8, kType = 10, kIdex = 12, kTid1 = 44, kTid2 = 46,
              kTod1 = 48, kTod2 = 50, kFixed = 52, kTryNo = 54, kIid = 56, kTime = 60,
              kVersion = 64, kPayload = 68;
}  // namespace legacy

// The identity template that LegacySetIdentity fills and every queued report copies, owned by
// the module-wide state: set when the state is built and withdrawn (null) when it unloads.
void SetIdentityTemplate(LegacyReport* identity);
LegacyReport* IdentityTemplate();

// Zeroes the report and fills the identity fields from the machine. Never fails.
void FillIdentity(LegacyReport* report);
// The identity template as the legacy setters give it (protocol 1, fixed 7, now, version 0).
// Null texts read as 0 (and a null identifier leaves idex zero).
void SetIdentity(LegacyReport* report, const char16_t* tid1, const char16_t* tid2,
                 const char16_t* tod1, const char16_t* tod2, const char16_t* iid,
                 const char16_t* machine_id, const char16_t* try_no);
// Sets size and crc from the type; false for an unknown type (size 0, crc kept).
bool SealReport(LegacyReport* report);
// Writes a sealed report into the queue folder (a type 3 first sweeps older type-3 files).
bool WriteQueueFile(const LegacyReport& report);
// ClientDataFolder() + "\plx2\", or empty when unknown or when a folder of that chain is a
// link or a file. With `create` the missing folders are made.
std::u16string QueueFolder(bool create);

// The legacy exports, as the module exports them.
int LegacyGetMachineIdImpl(char16_t* buffer, const char16_t* identity_file, uint32_t* length);
int LegacyQueueReportImpl(int32_t kind, const void* data, int32_t length);

}  // namespace qtelrec

#endif  // QTELREC_LEGACY_LEGACY_REPORT_H_
