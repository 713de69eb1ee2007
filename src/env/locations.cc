/*
 * Works out folder paths from the platform's module, system-folder and registry lookups, and
 * checks, creates and walks folders. Two lines of lookup stand side by side: CommonDataBase feeds
 * the legacy client folder and creates nothing below its base, while ProductDataBase feeds
 * ProductDataFolder, which makes its folders through EnsureFolderBelow and EnsureFolder. An empty
 * string is the usual sign of failure, and InFolder carries it on to file paths. Some folder texts
 * end in a separator and some do not, so check which before joining a name.
 */
#include "env/locations.h"

#include <vector>

namespace qtelrec {

using platform::Current;
using platform::Status;

std::u16string LoadedModuleFolder(platform::ModuleHandle module) {
  std::u16string path;
  if (Current()->ModuleFileName(module, &path) != Status::kOk || path.size() > kMaxPathChars) {
    return std::u16string();
  }
  // A "/" counts only when the path has no "\" at all: "C:/a\b/x.dll" gives "C:/a\".
  size_t sep = path.find_last_of(u'\\');
  if (sep == std::u16string::npos) sep = path.find_last_of(u'/');
  if (sep == std::u16string::npos) return std::u16string();
  return path.substr(0, sep + 1);
}

std::u16string ModuleFolder() { return LoadedModuleFolder(Current()->OwnModule()); }

std::u16string HostFolder() { return LoadedModuleFolder(nullptr); }

bool NamedModuleFolder(std::u16string* out) {
  platform::ModuleHandle module = Current()->FindLoadedModule(u"qtelrec.dll");
  if (module == nullptr) return false;
  std::u16string path;
  if (Current()->ModuleFileName(module, &path) != Status::kOk || path.size() > kMaxPathChars) {
    return false;
  }
  // Unlike LoadedModuleFolder, this takes the last separator of either kind and writes "\" in its
  // place: "C:/app/qtelrec.dll" gives "C:/app\". A file directly under a leading separator is
  // refused.
  size_t sep = path.find_last_of(u"\\/");
  if (sep == std::u16string::npos || sep == 0) return false;
  *out = path.substr(0, sep) + u"\\";
  return true;
}

std::u16string CommonDataBase() {
  std::u16string base;
  // An overlong path is treated like a failed lookup and leads to the Windows folder below. That
  // fallback is only composed as text: it is neither created nor checked to exist.
  if (Current()->CommonAppDataFolder(true, &base) == Status::kOk && !base.empty() &&
      base.size() <= kMaxPathChars) {
    return base;
  }
  std::u16string windows;
  if (Current()->WindowsFolder(&windows) != Status::kOk || windows.empty()) {
    return std::u16string();
  }
  return windows + u"\\All Users\\Application Data";
}

// The suffix has 16 characters, so a base of up to 243 fits the limit of 259. Callers must test
// the text for empty, as the result tells them nothing.
bool ClientDataFolder(std::u16string* out) {
  std::u16string base = CommonDataBase();
  std::u16string full = base.empty() ? base : base + u"\\Varnel\\PLX\\QCLT";
  *out = full.size() <= kMaxPathChars ? full : std::u16string();
  return true;
}

std::u16string WorkFolder() {
  RegistryKey key;
  if (!key.Open(platform::RegistryRoot::kLocalMachine, u"software\\varnel\\antivirus")) {
    return std::u16string();
  }
  std::u16string path;
  if (!key.ReadString(u"workpath", &path) || path.empty()) return std::u16string();
  if (path.back() != u'\\') path.push_back(u'\\');
  return path;
}

bool RegistryKey::Open(platform::RegistryRoot root, std::u16string_view path) {
  // Closed first, so that after a failed open ReadString does not go on reading the previous key.
  key_.reset();
  return Current()->OpenRegistryKey(root, path, platform::RegistryAccess::kRead, &key_) ==
             Status::kOk &&
         key_ != nullptr;
}

bool ReadRegistryString(platform::RegistryKeyHandle* key, std::u16string_view name,
                        const RegistryTextRule& rule, std::u16string* out) {
  uint32_t type = 0;
  uint32_t size = 0;
  // The first query passes no buffer and only learns type and size, so the rule is applied before
  // anything is allocated.
  if (key->QueryValue(name, &type, nullptr, &size) != Status::kOk ||
      (!rule.any_type && type != platform::kRegSz) || size < rule.min_bytes ||
      size > rule.max_bytes) {
    return false;
  }
  // The extra unit leaves room for a terminator and for an odd final byte: 6 bytes get 4 units, 5
  // bytes get 3.
  std::vector<char16_t> buffer(size / 2 + 1, u'\0');
  uint32_t got = size;
  if (key->QueryValue(name, &type, buffer.data(), &got) != Status::kOk) return false;
  // The second query may report another size than the first; taking the smaller keeps the index
  // inside the buffer. Six bytes of "abc" without a terminator get their zero at index 3.
  buffer[(got < size ? got : size) / 2] = u'\0';
  *out = std::u16string(buffer.data());
  return true;
}

bool RegistryKey::ReadString(std::u16string_view name, std::u16string* out) const {
  return key_ != nullptr && ReadRegistryString(key_.get(), name, RegistryTextRule(), out);
}

namespace {

// The listing is complete before the first visit, so OnFile may delete the file it is given
// without upsetting the loop. A failure in a subfolder ends the whole walk, but files visited
// until then stay visited.
int WalkFolder(const std::u16string& folder, FileVisitor* visitor) {
  std::vector<platform::DirEntry> entries;
  if (Current()->ListDirectory(folder + u"*.*", &entries) != Status::kOk) return -1;
  for (const auto& entry : entries) {
    // Without this test the walk would enter the same folder again through "." and climb out of
    // the tree through "..".
    if (entry.name == u"." || entry.name == u"..") continue;
    if (platform::IsPlainFolder(entry.attributes)) {
      if (WalkFolder(folder + entry.name + u"\\", visitor) != 0) return -1;
    } else if (platform::IsPlainFile(entry.attributes) && visitor != nullptr) {
      visitor->OnFile(folder + entry.name);
    }
  }
  return 0;
}

}  // namespace

int WalkFiles(const std::u16string& folder, FileVisitor* visitor) {
  uint32_t attributes = 0;
  if (folder.empty() || Current()->GetAttributes(folder, &attributes) != Status::kOk ||
      !platform::IsPlainFolder(attributes)) {
    return -1;
  }
  return WalkFolder(folder, visitor);
}

// False also when the attributes cannot be read, so it does not prove that nothing is there.
bool IsPlainFolderPath(std::u16string_view path) {
  uint32_t attributes = 0;
  return !path.empty() && Current()->GetAttributes(path, &attributes) == Status::kOk &&
         platform::IsPlainFolder(attributes);
}

bool IsPlainFilePath(std::u16string_view path) {
  uint32_t attributes = 0;
  return !path.empty() && Current()->GetAttributes(path, &attributes) == Status::kOk &&
         platform::IsPlainFile(attributes);
}

// "C:/a//b" becomes "C:\a\b\". Empty input gives "\", which is why the callers here test for empty
// first.
std::u16string NormalizeFolder(std::u16string_view path) {
  std::u16string out;
  out.reserve(path.size() + 1);
  for (char16_t c : path) {
    if (c == u'/') c = u'\\';
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(c);
  }
  if (out.empty() || out.back() != u'\\') out.push_back(u'\\');
  return out;
}

bool EnsureFolder(std::u16string_view path) {
  if (path.empty()) return false;
  uint32_t attributes = 0;
  if (Current()->GetAttributes(path, &attributes) == Status::kOk) {
    return platform::IsPlainFolder(attributes);
  }
  Status status = Current()->CreateFolder(path);
  // kAlreadyExists means that something appeared at the name since the check above; the test at
  // the end decides whether it is a plain folder.
  if (status != Status::kOk && status != Status::kAlreadyExists) {
    // With only "C:\a" present, "C:\a\b\c" fails at first, the call for "C:\a\b" creates that
    // folder, and "c" is then tried again. Normalising first keeps a final separator from making
    // the parent equal to the path itself. Each parent is shorter, so the recursion ends.
    std::u16string parent = NormalizeFolder(path);
    parent.pop_back();  // the final "\"
    size_t cut = parent.find_last_of(u'\\');
    if (cut == std::u16string::npos) return false;
    parent.resize(cut);
    if (parent.empty() || !EnsureFolder(parent)) return false;
    // The result is not needed: the check below looks at what is really there.
    Current()->CreateFolder(path);
  }
  return IsPlainFolderPath(path);
}

bool EnsureFolderBelow(const std::u16string& base, std::u16string_view relative, bool create) {
  if (base.empty()) return false;
  std::u16string folder = NormalizeFolder(base);
  // The final "\" goes because each step puts one in front of its part.
  folder.pop_back();
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = relative.size();
    // Goes from the top down, so a link higher up is found before anything below it is touched.
    // For "Varnel\plx" the folder ending in "Varnel" is checked first, then the one ending in
    // "plx". Empty parts, as from a doubled separator, are skipped.
    if (end > start) {
      folder += u"\\";
      folder += relative.substr(start, end - start);
      if (!create) {
        uint32_t attributes = 0;
        if (Current()->GetAttributes(folder, &attributes) != Status::kOk) return true;
        if (!platform::IsPlainFolder(attributes)) return false;
      } else if (!EnsureFolder(folder)) {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

// Unlike CommonDataBase it sets no length limit and falls back to the module's folder, not the
// Windows folder.
std::u16string ProductDataBase() {
  std::u16string base;
  if (Current()->CommonAppDataFolder(true, &base) == Status::kOk && !base.empty()) {
    return NormalizeFolder(base);
  }
  return ModuleFolder();
}

// Nothing is remembered between calls: each one checks both folders again and makes those that are
// missing.
std::u16string ProductDataFolder() {
  std::u16string base = ProductDataBase();
  if (base.empty()) return std::u16string();
  // Each folder below the base is used only while it is a plain folder: a link planted at
  // "Varnel" or "plx" would lead every write, read and delete elsewhere.
  if (!EnsureFolderBelow(base, u"Varnel\\plx")) return std::u16string();
  return base + u"Varnel\\plx\\";
}

// No separator is added, so `folder` must already end in one.
std::u16string InFolder(const std::u16string& folder, std::u16string_view name) {
  return folder.empty() ? std::u16string() : folder + std::u16string(name);
}

// Only "\" separates here: "a/b" comes back whole, and a path ending in "\" gives an empty name.
std::u16string FileNamePart(std::u16string_view path) {
  size_t sep = path.find_last_of(u'\\');
  return std::u16string(sep == std::u16string_view::npos ? path : path.substr(sep + 1));
}

std::string ToAnsi(std::u16string_view text) { return platform::Utf16ToAnsi(text); }

std::string ToThreadAnsi(std::u16string_view text) { return platform::Utf16ToThreadAnsi(text); }

}  // namespace qtelrec
