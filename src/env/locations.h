// The well-known places: the module's and the host program's folders, the machine-wide
// application-data folder, the legacy client-data folder and the suite's work folder; and the
// helpers used with them (registry string reads, a tree walk, two text helpers).
//
// Nothing here keeps state between calls, reports an error text or logs: each lookup degrades
// to the stated empty result. All functions may run on any thread at once; a RegistryKey
// belongs to the caller that made it.
#ifndef QTELREC_ENV_LOCATIONS_H_
#define QTELREC_ENV_LOCATIONS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qtelrec {

// Platform paths hold at most this many characters (without the terminator).
constexpr size_t kMaxPathChars = 259;

// Folder of a loaded module's file, up to and including its last "\" (or, when there is none,
// its last "/"); empty when unknown. `module` null means the host program.
std::u16string LoadedModuleFolder(platform::ModuleHandle module);

// This module's own folder; empty when unknown.
std::u16string ModuleFolder();
// The host program's folder; empty when unknown.
std::u16string HostFolder();
// Folder of the loaded module named "qtelrec.dll", ending in "\". False (output untouched)
// when no such module is loaded or its path cannot be read.
bool NamedModuleFolder(std::u16string* out);
// The machine-wide application-data folder (created when missing), or the Windows folder
// followed by "\All Users\Application Data"; no trailing separator; empty when unknown.
std::u16string CommonDataBase();
// CommonDataBase followed by "\Varnel\PLX\QCLT". Always true; the text is empty when the
// folder is unknown or the path would exceed kMaxPathChars.
bool ClientDataFolder(std::u16string* out);
// Registry value "workpath" under HKEY_LOCAL_MACHINE "software\varnel\antivirus", ending in
// "\"; empty when missing, not a plain string, or empty.
std::u16string WorkFolder();

// Holds at most one open registry key; closes it when destroyed or reopened.
// What a string value must be for ReadRegistryString to take it.
struct RegistryTextRule {
  bool any_type = false;            // else REG_SZ only
  uint32_t min_bytes = 0;           // smaller values are refused
  uint32_t max_bytes = UINT32_MAX;  // larger values are refused
};

// Reads a string value that follows the rule: the text up to its first zero character (a value
// stored without a terminator still gives its whole text). On failure `out` is untouched.
bool ReadRegistryString(platform::RegistryKeyHandle* key, std::u16string_view name,
                        const RegistryTextRule& rule, std::u16string* out);

class RegistryKey {
 public:
  // Closes the held key, then opens `path` with the default access.
  bool Open(platform::RegistryRoot root, std::u16string_view path);
  // Reads a plain string value (REG_SZ only, any size), as ReadRegistryString does.
  bool ReadString(std::u16string_view name, std::u16string* out) const;

 private:
  std::unique_ptr<platform::RegistryKeyHandle> key_;
};

// Receives the files that WalkFiles finds.
class FileVisitor {
 public:
  virtual void OnFile(const std::u16string& path) = 0;

 protected:
  ~FileVisitor() = default;
};

// Walks `folder` (which must end with a separator) depth first, listing "*.*" in each folder
// and calling visitor->OnFile for every plain file (visitor may be null). Links and special
// files are skipped: never entered, never visited. 0 when the whole tree was listed; -1 as
// soon as any folder cannot be listed, or when `folder` is not a plain folder.
int WalkFiles(const std::u16string& folder, FileVisitor* visitor);

// "/" becomes "\", runs of "\" shrink to one, and a final "\" is added when missing.
std::u16string NormalizeFolder(std::u16string_view path);

// Creates a folder and every missing folder above it. True when it is a plain folder
// afterwards: a link or a file at the name gives false.
bool EnsureFolder(std::u16string_view path);

// Ensures that each folder of `relative` ("a\b\c") below `base` is a plain folder, creating
// the missing ones; false at the first that is missing and cannot be made, or is a link or a
// file. `base` itself is taken as given. Without `create` nothing is made: a missing folder
// ends the check with true (nothing below it exists to be read), a link or file gives false.
bool EnsureFolderBelow(const std::u16string& base, std::u16string_view relative,
                       bool create = true);

// The base of the product's data folders: the machine-wide application-data folder
// (normalised, with a final "\"), or ModuleFolder() when that is unavailable; empty when
// neither is known.
std::u16string ProductDataBase();

// Base + "Varnel\plx\" (created when missing), where the base is the machine-wide
// application-data folder, or ModuleFolder() when that is unavailable. Empty when the base is
// unknown or "Varnel" or "plx" is not a plain folder (a link is never used as one).
std::u16string ProductDataFolder();

// Whether `path` names a plain folder (not a link).
bool IsPlainFolderPath(std::u16string_view path);
// Whether the path names a plain file: not a folder, link or special file.
bool IsPlainFilePath(std::u16string_view path);
// `folder` followed by `name`, or empty when the folder is unknown (empty): an unknown folder
// joined with a name is a missing file, never a name in the working directory.
std::u16string InFolder(const std::u16string& folder, std::u16string_view name);

// The text after the last "\"; the whole text when there is none.
std::u16string FileNamePart(std::u16string_view path);

// The text in the system's ANSI code page.
std::string ToAnsi(std::u16string_view text);
// The text in the ANSI code page of the calling thread's locale (the legacy identity's idex).
std::string ToThreadAnsi(std::u16string_view text);

}  // namespace qtelrec

#endif  // QTELREC_ENV_LOCATIONS_H_
