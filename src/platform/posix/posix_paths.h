// Path handling of the POSIX backend: Windows-style paths to native paths.
//
// Both "\" and "/" separate. A component without an exact match on disk is looked up among the
// entries of its folder without regard to letter case, as the Windows file system matches
// names; components that do not exist keep the case given. Stateless; thread-safe.
#ifndef QTELREC_PLATFORM_POSIX_POSIX_PATHS_H_
#define QTELREC_PLATFORM_POSIX_POSIX_PATHS_H_

#include <string>
#include <string_view>

#include "platform/name_matching.h"

namespace qtelrec::platform::posix {

using platform::EqualsIgnoreCase;
using platform::FoldCase;
using platform::FoldString;
using platform::IsSeparator;
using platform::LastSeparator;
using platform::WildcardMatch;

// The native (UTF-8) path for a Windows-style path, with case-insensitive resolution of each
// existing component. An empty path gives an empty result. With `exists`, tells whether the
// result names an existing entry. A relative path gives an empty result: it names no file.
std::string ResolvePath(std::u16string_view path, bool* exists = nullptr);

// The native path for a file named exactly as given (one to be created, or a name a listing
// gave): the folders are resolved as ResolvePath does, the last component is taken as it
// stands. No other spelling of the name is looked for, so it costs the same however many files
// its folder holds. Empty for an empty or relative path. The folder of the last such path, and
// a folder resolved before under another spelling, are taken from memory (no look at the
// disk) unless `fresh`; the caller's own call on the path finds out when they have gone.
std::string ResolveNewPath(std::u16string_view path, bool fresh = false);

// The native path of a plain name (ASCII, not "." or "..") in the folder of the last path
// ResolveNewPath resolved, written with its terminating zero into `out` (`room` bytes) as
// ResolveNewPath would give it, without an allocation. False when the path is not such a
// name in that folder or does not fit: ResolveNewPath then gives it.
bool ResolveNameInLastFolder(std::u16string_view path, char* out, size_t room);

// Tell the resolution that this process created or removed a file (native path), so that its
// index of the folder stays valid.
void NoteAdded(std::string_view native_path);
void NoteRemoved(std::string_view native_path);

}  // namespace qtelrec::platform::posix

#endif  // QTELREC_PLATFORM_POSIX_POSIX_PATHS_H_
