/*
 * Converts between the command line's UTF-8, the module's UTF-16 and hexadecimal text, and picks
 * the stream for output that --quiet drops.
 */
#include "host.h"

#include <iostream>

#include "env/text.h"
#include "platform/utf8.h"

namespace qtelrec::host {

std::u16string U16(const std::string& text) { return platform::Utf8ToUtf16(text); }

std::string U8(const char16_t* text) {
  return text == nullptr ? std::string() : platform::Utf16ToUtf8(text);
}

std::string Hex(const uint8_t* bytes, size_t n) { return platform::Utf16ToUtf8(HexText(bytes, n)); }

bool ParseHex(const std::string& text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  // Cleared after the length check: text of odd length leaves *bytes as it was.
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

std::ostream& Out(const Args& args) {
  // A stream without a buffer drops what is written to it; being static, it outlives the call.
  static std::ostream nowhere(nullptr);
  return args.quiet ? nowhere : std::cout;
}

std::string OneLine(const std::string& text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      // Only noted here, so breaks at either end add nothing: "\na\r\n\r\nb\n" gives "a; b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += "; ";
    pending = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace qtelrec::host
