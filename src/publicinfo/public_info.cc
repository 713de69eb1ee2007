/*
 * Loads and saves a public-information record kept with its CRC-32 in a data file in the module's
 * folder, and explains why loading failed. For product 1 the record is collected afresh and that
 * file is not read. PublicInfoImpl keeps the file's contents in memory between calls: Init sets
 * the path and loads the store, and SavePublicInfo changes that store and writes it back, so Init
 * has to run first.
 */
#include "publicinfo/public_info.h"

#include <vector>

#include "env/diagnostic_log.h"
#include "env/locations.h"
#include "env/no_throw.h"
#include "env/text.h"
#include "platform/platform.h"
#include "publicinfo/machine_identity.h"
#include "publicinfo/public_info_collect.h"

namespace qtelrec {

bool LoadPublicInfo(const FormatCatalogue& catalogue, int32_t product, std::string* record) {
  if (product == 1) return CollectPublicInfo(catalogue, record);
  KeyValueStore store;
  store.Load(InFolder(ModuleFolder(), u"qtelreccommon.dat"), TextEncoding::kUtf8,
             FileOrigin::kInstalled);
  // The call without a buffer gives the size, and the second call fills a buffer of that size.
  uint32_t n = store.GetBinary(u"common", u"PublicInfo", nullptr, 0);
  if (n == 0) return false;
  std::vector<uint8_t> bytes(n, 0);
  store.GetBinary(u"common", u"PublicInfo", bytes.data(), n);
  uint32_t crc = platform::Crc32(bytes.data(), bytes.size());
  // The checksum is stored as a signed decimal, so 0xFFFFFFFF is kept as -1 and the cast turns it
  // back. On a mismatch `record` is left untouched.
  if (crc != static_cast<uint32_t>(store.GetInt(u"common", u"PublicInfoCrc", 0))) return false;
  record->assign(bytes.begin(), bytes.end());
  return true;
}

// Meant for use after LoadPublicInfo has failed: outside product 1 the CRC is not computed again,
// and a record that is present is reported as a mismatch.
std::string PublicInfoProblem(const FormatCatalogue& catalogue, int32_t product) {
  if (product == 1) {
    std::string record, problem;
    if (CollectPublicInfo(catalogue, &record, &problem)) return std::string();
    return "the public-information record of this machine cannot be built: " + problem + " (" +
           platform::Utf16ToUtf8(ModuleFolder()) + "qfmt.dat)";
  }
  std::u16string path = InFolder(ModuleFolder(), u"qtelreccommon.dat");
  KeyValueStore store;
  store.Load(path, TextEncoding::kUtf8);
  std::string file = PathText(path);
  if (store.GetBinary(u"common", u"PublicInfo", nullptr, 0) == 0) {
    return "no public-information record in " + file +
           " (a program of the product stores it with PublicInfo's SavePublicInfo)";
  }
  return "the public-information record in " + file + " does not match its CRC-32";
}

// The object must come from new, and nothing may touch it after this call.
void PublicInfoImpl::DeleteSelf() { delete this; }

int PublicInfoImpl::Init() {
  return NoThrow(1, [&] {
    path_ = InFolder(ModuleFolder(), u"QTelrecCommon.dat");
    store_.Load(path_, TextEncoding::kUtf8, FileOrigin::kInstalled);
    return 1;
  });
}

void PublicInfoImpl::Release() { DeleteSelf(); }

int PublicInfoImpl::GetMachineId(char16_t* buffer33) {
  return NoThrow(0, [&] {
    if (buffer33 == nullptr) return 0;
    // Each call makes a new identifier and leaves the stored one alone. The caller's buffer needs
    // room for 32 characters and the terminator.
    std::u16string id = GenerateMachineId();
    for (int i = 0; i < 33; ++i) buffer33[i] = u'\0';
    for (size_t i = 0; i < id.size() && i < 32; ++i) buffer33[i] = id[i];
    return 1;
  });
}

int PublicInfoImpl::SavePublicInfo(const void* bytes, int32_t count) {
  return NoThrow(0, [&] {
    // No bytes to read behind a null pointer or a negative count: nothing is stored.
    if (count < 0 || (bytes == nullptr && count > 0)) return 0;
    const auto* data = static_cast<const uint8_t*>(bytes);
    uint32_t crc = platform::Crc32(data, static_cast<size_t>(count));
    store_.Set(u"common", u"PublicInfoCrc", DecimalText(static_cast<int32_t>(crc)));
    store_.SetBinary(u"PublicInfo", data, static_cast<size_t>(count));
    // A failed save returns 0, but the new record and checksum stay in store_.
    return store_.Save(path_, TextEncoding::kUtf8) ? 1 : 0;
  });
}

int PublicInfoImpl::Reserved5(intptr_t, intptr_t) { return 0; }
int PublicInfoImpl::Reserved6(intptr_t, intptr_t, intptr_t) { return 0; }
int PublicInfoImpl::Reserved7(intptr_t) { return 0; }
int PublicInfoImpl::Reserved8(intptr_t, intptr_t, intptr_t) { return 0; }
int PublicInfoImpl::Reserved9() { return 0; }

}  // namespace qtelrec
