// Any text given to the sectioned key-value parser, in each of the three encodings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "env/key_value_store.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string utf16;
  // Pairs the bytes low one first: 0x41 0x00 becomes u"A". The bound i + 1 < size drops an odd
  // last byte, and sizes 0 and 1 give an empty text.
  for (size_t i = 0; i + 1 < size; i += 2) utf16.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  for (const std::u16string& text : {qtelrec::platform::Utf8ToUtf16(bytes),
                                     qtelrec::platform::AnsiToUtf16(bytes), utf16}) {
    qtelrec::KeyValueStore store;
    store.Parse(text);
    uint8_t buffer[8];
    for (const auto& [section, keys] : store.entries()) {
      for (const auto& [key, value] : keys) {
        // Each value is read both as binary and as a number, whatever its form, with room for 8
        // bytes only.
        store.GetBinary(section, key, buffer, sizeof buffer);
        store.GetInt(section, key, 0);
      }
    }
    store.SavedText();
  }
  return 0;
}
