#include "publicinfo/public_info.h"

namespace qtelrec {

// Identity and the common data file arrive with the machine identity; until then
// GetMachineId and SavePublicInfo report failure.

void PublicInfoImpl::DeleteSelf() { delete this; }
int PublicInfoImpl::Init() { return 1; }
void PublicInfoImpl::Release() { DeleteSelf(); }
int PublicInfoImpl::GetMachineId(char16_t*) { return 0; }
int PublicInfoImpl::SavePublicInfo(const void*, int32_t) { return 0; }
int PublicInfoImpl::Reserved5(intptr_t, intptr_t) { return 0; }
int PublicInfoImpl::Reserved6(intptr_t, intptr_t, intptr_t) { return 0; }
int PublicInfoImpl::Reserved7(intptr_t) { return 0; }
int PublicInfoImpl::Reserved8(intptr_t, intptr_t, intptr_t) { return 0; }
int PublicInfoImpl::Reserved9() { return 0; }

}  // namespace qtelrec
