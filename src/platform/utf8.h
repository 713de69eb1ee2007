// UTF-8 and UTF-16 conversion, and UTF-8 escaped for one line of a log, without any other part
// of the platform layer, so that the HTTP helper and the host can link it alone. Invalid input
// never fails a conversion: an unreadable UTF-8 sequence (overlong forms and encoded surrogates
// included) becomes one U+FFFD for its longest valid start; a lone surrogate becomes U+FFFD in
// UTF-8.
#ifndef QTELREC_PLATFORM_UTF8_H_
#define QTELREC_PLATFORM_UTF8_H_

#include <string>
#include <string_view>

namespace qtelrec::platform {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Utf16ToUtf8 appended to `out`, so that a caller can reuse its room.
void AppendUtf8(std::u16string_view text, std::string* out);

// UTF-8 text made safe to show on one line of a log or a terminal: every control character
// (C0, DEL and C1) becomes "\xNN" (C0, DEL) or "\u00NN" (C1), and every byte that is not part
// of valid UTF-8 becomes "\xNN". Everything else stays as it is.
std::string EscapeControls(std::string_view utf8);

}  // namespace qtelrec::platform

#endif  // QTELREC_PLATFORM_UTF8_H_
