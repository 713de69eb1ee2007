// The public-information record that leads every request, and the PublicInfo interface
// object that keeps it in the common data file QTelrecCommon.dat beside the module (section
// "common": "publicinfo" as hexadecimal, "publicinfocrc" its CRC-32 as signed decimal). One
// object serves one thread at a time; the file is shared between processes without a lock and
// guarded by the CRC.
#ifndef QTELREC_PUBLICINFO_PUBLIC_INFO_H_
#define QTELREC_PUBLICINFO_PUBLIC_INFO_H_

#include <string>

#include "env/key_value_store.h"
#include "format/format_catalogue.h"
#include "qtelrec/qtelrec.h"

namespace qtelrec {

// The record a sender leads its requests with: collected from the machine for product 1, read
// back from the common data file (and checked against its CRC) for the others. False when
// there is none.
bool LoadPublicInfo(const FormatCatalogue& catalogue, int32_t product, std::string* record);
// Why LoadPublicInfo fails, in words naming the table or the file (for the log).
std::string PublicInfoProblem(const FormatCatalogue& catalogue, int32_t product);

class PublicInfoImpl final : public PublicInfo {
 public:
  PublicInfoImpl() = default;
  virtual ~PublicInfoImpl() = default;

  void DeleteSelf() override;
  int Init() override;
  void Release() override;
  int GetMachineId(char16_t* buffer33) override;
  int SavePublicInfo(const void* bytes, int32_t count) override;
  int Reserved5(intptr_t a, intptr_t b) override;
  int Reserved6(intptr_t a, intptr_t b, intptr_t c) override;
  int Reserved7(intptr_t a) override;
  int Reserved8(intptr_t a, intptr_t b, intptr_t c) override;
  int Reserved9() override;

 private:
  KeyValueStore store_;
  std::u16string path_;
};

}  // namespace qtelrec

#endif  // QTELREC_PUBLICINFO_PUBLIC_INFO_H_
