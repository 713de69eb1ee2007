// The registry of the POSIX backend: one text file per root, in the form registry editors
// export ("Windows Registry Editor Version 5.00", keys in brackets, "name"="text", dword:,
// hex:, hex(N):). Files are read as UTF-8 (with or without a byte-order mark) or UTF-16LE with
// a byte-order mark. Lines that cannot be read are skipped. Pure functions; thread-safe.
#ifndef QTELREC_PLATFORM_POSIX_REGISTRY_FILE_H_
#define QTELREC_PLATFORM_POSIX_REGISTRY_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qtelrec::platform::posix {

struct RegistryValue {
  std::u16string name;  // empty for the default value ("@")
  uint32_t type = 0;
  std::string data;  // the stored bytes
};

struct RegistryKeyData {
  std::u16string path;  // below the root, components joined by "\", no leading "\"
  std::vector<RegistryValue> values;
};

struct RegistryFile {
  std::vector<RegistryKeyData> keys;  // in file order; a key may appear more than once
};

// Parses the bytes of a registry file for the root named `root_name` ("HKEY_LOCAL_MACHINE").
// Sections of other roots are ignored.
RegistryFile ParseRegistryFile(std::string_view bytes, std::u16string_view root_name);

// The file's text form (UTF-8, CR LF line ends): the header line, then each key with its
// values. REG_SZ data that is text with one terminating zero is written as "text"; REG_DWORD
// of 4 bytes as dword:; everything else as hex: or hex(N): bytes.
std::string SerializeRegistryFile(const RegistryFile& file, std::u16string_view root_name);

// Normalises a key path: "\" separates (a "/" is part of a name), empty components vanish.
std::u16string NormalizeKeyPath(std::u16string_view path);

}  // namespace qtelrec::platform::posix

#endif  // QTELREC_PLATFORM_POSIX_REGISTRY_FILE_H_
