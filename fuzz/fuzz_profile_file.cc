// Any content of a profile (settings) file, read and changed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/profile_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qtelrec::platform::posix;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FindProfileValue(bytes, u"common", u"TryNo");
  FindProfileValue(bytes, u"id", u"idex", false);
  std::string changed = UpdateProfile(&bytes, u"id", std::u16string_view(u"idex"),
                                      std::u16string_view(u"0123"));
  // Whatever the file held, the value just set must read back from the returned text; a mismatch
  // traps, which the fuzzer reports as a crash.
  if (FindProfileValue(changed, u"id", u"idex") != std::u16string(u"0123")) __builtin_trap();
  // Works on what the call above left in bytes.
  UpdateProfile(&bytes, u"id", std::nullopt, std::nullopt);
  return 0;
}
