// Path handling of the POSIX backend: Windows-style paths to native paths.
//
// Both "\" and "/" separate. A component without an exact match on disk is looked up among the
// entries of its folder without regard to letter case, as the Windows file system matches
// names; components that do not exist keep the case given. Stateless; thread-safe.
#ifndef QTELREC_PLATFORM_POSIX_POSIX_PATHS_H_
#define QTELREC_PLATFORM_POSIX_POSIX_PATHS_H_

#include <string>
#include <string_view>

namespace qtelrec::platform::posix {

// Upper-case folding as the Windows file system and registry compare names: ASCII, Latin-1,
// Latin Extended-A, basic Greek and Cyrillic. Other characters compare as they are.
char16_t FoldCase(char16_t c);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
std::u16string FoldString(std::u16string_view s);

// Windows wildcard match, ignoring case: "*" any run, "?" one character, and a final ".*"
// also matches names that have no dot.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name);

// The native (UTF-8) path for a Windows-style path, with case-insensitive resolution of each
// existing component. An empty path gives an empty result. With `exists`, tells whether the
// result names an existing entry.
std::string ResolvePath(std::u16string_view path, bool* exists = nullptr);

// Tell the resolution that this process created or removed a file (native path), so that its
// index of the folder stays valid.
void NoteAdded(const std::string& native_path);
void NoteRemoved(const std::string& native_path);

// Index of the last "\" or "/" in `path`, or npos.
size_t LastSeparator(std::u16string_view path);

}  // namespace qtelrec::platform::posix

#endif  // QTELREC_PLATFORM_POSIX_POSIX_PATHS_H_
