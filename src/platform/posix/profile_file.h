// Profile (settings) files as the Windows profile functions read and write them: sections in
// brackets, key=value lines, ";" comments, names compared without regard to case. Files that
// start with a UTF-16LE byte-order mark are UTF-16LE; all others are in the ANSI code page.
// Pure functions over the file's bytes; thread-safe.
#ifndef QTELREC_PLATFORM_POSIX_PROFILE_FILE_H_
#define QTELREC_PLATFORM_POSIX_PROFILE_FILE_H_

#include <optional>
#include <string>
#include <string_view>

namespace qtelrec::platform::posix {

// The value of `key` in `section` of a file's bytes, or nothing when the section or key is
// missing. The section argument loses its outer spaces; the key is taken as given. One pair of
// outer quotes is stripped from text values (`strip_quotes`), not from integers.
std::optional<std::u16string> FindProfileValue(std::string_view bytes, std::u16string_view section,
                                               std::u16string_view key, bool strip_quotes = true);

// The file's bytes after setting key = value (no value deletes the key, no key deletes the
// section). `bytes` null stands for a missing file.
std::string UpdateProfile(const std::string* bytes, std::u16string_view section,
                          std::optional<std::u16string_view> key,
                          std::optional<std::u16string_view> value);

// GetPrivateProfileInt's reading of a value: optional sign, decimal digits, wrapping modulo
// 2^32; no digits give 0.
uint32_t ProfileInteger(std::u16string_view value);

}  // namespace qtelrec::platform::posix

#endif  // QTELREC_PLATFORM_POSIX_PROFILE_FILE_H_
