// The machine identifier: 32 lower-case hexadecimal characters made once from random and
// machine-specific data through MD5, and stored twice (a registry value under IdentityKey and
// a line of "hg.dat" in the common data folder), each copy repairing the other. It is renewed
// when a caller requires a higher generation ("idno") or when the identity file lists it in
// its section "ulst". No state in memory and no lock: every call works on the two stores.
#ifndef QTELREC_PUBLICINFO_MACHINE_IDENTITY_H_
#define QTELREC_PUBLICINFO_MACHINE_IDENTITY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qtelrec {

// The registry key of the stored identity, under HKEY_CLASSES_ROOT.
extern const char16_t kIdentityKey[];

// A new identifier. Never fails; every call gives a new one.
std::u16string GenerateMachineId();

// Reads an identity value ("idex" or "idno") from both stores, repairing the store that lost
// it; when neither has it, stores a value as SetIdentityValue does. `value` holds the caller's
// initial text on entry. False only when the registry copy was read and there is no file store.
bool ReadIdentityValue(std::u16string_view name, std::u16string* value);

// The stored identifier, created when missing and renewed when the stored generation is below
// `required` or the identity file lists it in section "ulst" (the file path may be empty).
std::u16string GetMachineIdentity(std::u16string_view identity_file, int32_t required);

// The file store "hg.dat", or empty when there is none.
std::u16string IdentityFilePath();

}  // namespace qtelrec

#endif  // QTELREC_PUBLICINFO_MACHINE_IDENTITY_H_
