// PublicInfoImpl: the PublicInfo interface object, which stores the public-information record
// and hands out machine identifiers. One thread at a time; no lock.
#ifndef QTELREC_PUBLICINFO_PUBLIC_INFO_H_
#define QTELREC_PUBLICINFO_PUBLIC_INFO_H_

#include "qtelrec/qtelrec.h"

namespace qtelrec {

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
};

}  // namespace qtelrec

#endif  // QTELREC_PUBLICINFO_PUBLIC_INFO_H_
