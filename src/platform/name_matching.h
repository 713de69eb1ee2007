// Name comparison as the Windows file system and registry compare names: case folding,
// wildcards and separators. Shared by both backends (the Windows one checks its listings with
// it). Pure functions; thread-safe.
#ifndef QTELREC_PLATFORM_NAME_MATCHING_H_
#define QTELREC_PLATFORM_NAME_MATCHING_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qtelrec::platform {

// Upper-case folding as the Windows file system and registry compare names: ASCII, Latin-1,
// Latin Extended-A, basic Greek and Cyrillic. Other characters compare as they are.
char16_t FoldCase(char16_t c);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
std::u16string FoldString(std::u16string_view s);

// Windows wildcard match, ignoring case: "*" any run, "?" one character, and a final ".*"
// also matches names that have no dot.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name);

inline bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Index of the last "\" or "/" in `path`, or npos.
size_t LastSeparator(std::u16string_view path);

}  // namespace qtelrec::platform

#endif  // QTELREC_PLATFORM_NAME_MATCHING_H_
