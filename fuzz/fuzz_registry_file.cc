// Any content of a registry file, read, written back and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/registry_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qtelrec::platform::posix;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  RegistryFile file = ParseRegistryFile(bytes, u"HKEY_LOCAL_MACHINE");
  std::string text = SerializeRegistryFile(file, u"HKEY_LOCAL_MACHINE");
  RegistryFile again = ParseRegistryFile(text, u"HKEY_LOCAL_MACHINE");
  if (again.keys.size() != file.keys.size()) __builtin_trap();  // what was written reads back
  return 0;
}
