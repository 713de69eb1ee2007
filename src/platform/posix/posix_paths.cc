#include "platform/posix/posix_paths.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace qtelrec::platform::posix {

namespace {

// Names of recently searched folders, by folded name, so that a name missing under its exact
// spelling costs one lookup instead of a listing of the folder. An index stays valid while the
// folder's identity and modification time are unchanged; this process's own changes update
// it in place (NoteAdded, NoteRemoved) instead of invalidating it.
class FolderIndex {
 public:
  // The stored spelling in `folder` of a name equal to `name` ignoring case, or empty.
  std::string Find(const std::string& folder, std::u16string_view name) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = Fresh(folder, st);
    auto it = entry.names.find(FoldString(name));
    return it == entry.names.end() ? std::string() : it->second;
  }

  void NoteAdded(std::string_view path) { Note(path, true); }
  void NoteRemoved(std::string_view path) { Note(path, false); }

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {};
    // This process changed the folder since the time above was read: the next time read is
    // taken as that change's, without listing the folder again.
    bool own_change = false;
    std::unordered_map<std::u16string, std::string> names;
  };

  static bool Same(const Entry& e, const struct stat& st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.mtime.tv_sec == st.st_mtim.tv_sec &&
           e.mtime.tv_nsec == st.st_mtim.tv_nsec;
  }

  // The index of `folder`, or null. REQUIRES: mutex_ held.
  Entry* Lookup(std::string_view folder) {
    for (auto& [name, entry] : folders_) {
      if (name.size() == folder.size() &&
          std::memcmp(name.data(), folder.data(), name.size()) == 0) {
        return &entry;
      }
    }
    return nullptr;
  }

  // REQUIRES: mutex_ held.
  Entry& Fresh(const std::string& folder, const struct stat& st) {
    Entry* found = Lookup(folder);
    if (found != nullptr && Same(*found, st)) return *found;
    if (found != nullptr && found->own_change && found->dev == st.st_dev &&
        found->ino == st.st_ino) {
      found->mtime = st.st_mtim;
      found->own_change = false;
      return *found;
    }
    if (found == nullptr) {
      if (folders_.size() >= kMaxFolders) folders_.clear();
      folders_.emplace_back(folder, Entry());
      found = &folders_.back().second;
    }
    Entry& entry = *found;
    entry = Entry();
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    entry.mtime = st.st_mtim;
    if (DIR* dir = opendir(folder.c_str())) {
      while (struct dirent* d = readdir(dir)) {
        std::string stored = d->d_name;
        if (stored == "." || stored == "..") continue;
        // Of several spellings that fold alike, keep the smallest, so that the choice does not
        // depend on the listing order.
        auto [pos, inserted] = entry.names.emplace(FoldString(Utf8ToUtf16(stored)), stored);
        if (!inserted && stored < pos->second) pos->second = stored;
      }
      closedir(dir);
    }
    return entry;
  }

  void Note(std::string_view whole, bool added) {
    const void* last = memrchr(whole.data(), '/', whole.size());
    size_t slash = last == nullptr
                       ? std::string::npos
                       : static_cast<size_t>(static_cast<const char*>(last) - whole.data());
    std::string_view folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : whole.substr(0, slash));
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = Lookup(folder);
    if (entry == nullptr) return;  // a folder not indexed has nothing to keep up to date
    std::string name(slash == std::string::npos ? whole : whole.substr(slash + 1));
    std::u16string folded = FoldString(Utf8ToUtf16(name));
    if (added) {
      auto [pos, inserted] = entry->names.emplace(folded, name);
      if (!inserted && name < pos->second) pos->second = name;
    } else {
      auto pos = entry->names.find(folded);
      if (pos != entry->names.end() && pos->second == name) entry->names.erase(pos);
    }
    entry->own_change = true;
  }

  // Few folders: searched in turn, which costs less than hashing a whole path, and asks for
  // no copy of the path (a file added or removed in a folder not indexed costs next to nothing).
  static constexpr size_t kMaxFolders = 32;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Entry>> folders_;
};

FolderIndex& Index() {
  static FolderIndex index;
  return index;
}

}  // namespace

void NoteAdded(std::string_view native_path) { Index().NoteAdded(native_path); }
void NoteRemoved(std::string_view native_path) { Index().NoteRemoved(native_path); }

namespace {

std::string NativeText(std::u16string_view path) {
  std::string direct = Utf16ToUtf8(path);
  for (auto& c : direct) {
    if (c == '\\') c = '/';
  }
  while (direct.size() > 1 && direct.back() == '/') direct.pop_back();
  return direct;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Resolves every component in turn: the exact name when it exists, else the stored spelling
// of one that differs in letter case, else the name as given (and so for all after it).
std::string WalkComponents(std::u16string_view path) {
  bool absolute = IsSeparator(path[0]);
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string out = absolute ? "/" : "";
  bool parent_exists = true;
  struct stat st;
  for (const auto& part : parts) {
    std::string name = Utf16ToUtf8(part);
    std::string folder = out.empty() ? "." : out;
    std::string candidate = out + (out.empty() || out.back() == '/' ? "" : "/") + name;
    if (parent_exists && part != u"." && part != u".." && lstat(candidate.c_str(), &st) != 0) {
      std::string stored = Index().Find(folder, part);
      parent_exists = !stored.empty();
      if (parent_exists) {
        candidate = out + (out.empty() || out.back() == '/' ? "" : "/") + stored;
      }
    }
    out = candidate;
  }
  return out.empty() ? std::string(absolute ? "/" : ".") : out;
}

// Folders whose spelling differs from the one on disk, as last resolved. An entry is used
// only while the folder it names still exists.
class FolderSpellings {
 public:
  std::string Get(const std::string& asked) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = resolved_.find(asked);
    return it == resolved_.end() ? std::string() : it->second;
  }
  void Put(const std::string& asked, const std::string& resolved) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resolved_.size() >= kMax) resolved_.clear();
    resolved_[asked] = resolved;
  }

 private:
  static constexpr size_t kMax = 64;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> resolved_;
};

FolderSpellings& Spellings() {
  static FolderSpellings spellings;
  return spellings;
}

// The folder on disk for `folder` (native text), or empty when it does not exist.
std::string ResolveFolder(const std::string& folder, std::u16string_view wide) {
  if (IsFolder(folder)) return folder;
  std::string walked = WalkComponents(wide);
  if (!IsFolder(walked)) return std::string();
  Spellings().Put(folder, walked);
  return walked;
}

}  // namespace

namespace {

// REQUIRES: *exists is false on entry; set when the result names an existing entry.
std::string ResolvePathImpl(std::u16string_view path, bool* exists) {
  if (path.empty()) return std::string();
  std::string direct = NativeText(path);
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  size_t slash = direct.find_last_of('/');
  size_t wide_sep = LastSeparator(path);
  struct stat st;
  bool simple = slash != std::string::npos && slash != 0 && wide_sep != std::u16string_view::npos;
  std::string asked = simple ? direct.substr(0, slash) : std::string();
  std::string last = simple ? direct.substr(slash + 1) : std::string();
  if (last == "." || last == "..") simple = false;

  // A folder met before under another spelling: straight to its entries.
  std::string folder = simple ? Spellings().Get(asked) : std::string();
  if (folder.empty()) {
    if (lstat(direct.c_str(), &st) == 0) {
      *exists = true;
      return direct;
    }
    if (simple) folder = ResolveFolder(asked, path.substr(0, wide_sep));
    if (folder.empty()) {
      std::string walked = WalkComponents(path);
      *exists = lstat(walked.c_str(), &st) == 0;
      return walked;  // keeps the case given below the first missing folder
    }
    if (folder == asked) {
      std::string stored = Index().Find(folder, path.substr(wide_sep + 1));
      *exists = !stored.empty();
      return stored.empty() ? direct : folder + "/" + stored;
    }
  }
  // The exact name first (one look, no listing); then the folder's index answers for other
  // spellings.
  std::string exact = folder + "/" + last;
  if (lstat(exact.c_str(), &st) == 0) {
    *exists = true;
    return exact;
  }
  std::string stored = Index().Find(folder, path.substr(wide_sep + 1));
  *exists = !stored.empty();
  return folder + "/" + (stored.empty() ? last : stored);
}

}  // namespace

namespace {

// The folder of the last file named as spelled (a new file, or one a listing gave), as asked
// and as found on disk, so that a writer that makes many files in one folder, or an upload
// that reads and deletes them, resolves it once (no look at the disk, no conversion). Like a
// spelling, it serves only while the folder still exists: the caller's own call finds out when
// it has gone and asks again afresh.
class LastNewFolder {
 public:
  // `room` more bytes are reserved after the folder, for the name that follows it.
  bool Get(std::u16string_view asked, size_t room, std::string* native) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared as bytes: equal text is equal memory (char_traits compares one unit at a time).
    if (native_.empty() || asked.size() != asked_.size() ||
        std::memcmp(asked.data(), asked_.data(), asked.size() * sizeof(char16_t)) != 0) {
      return false;
    }
    native->reserve(native_.size() + room);
    native->assign(native_);
    return true;
  }
  // For a path that is this folder, one separator and a last component: the native folder
  // copied to `out` when it fits in `room` bytes with one more byte for each unit of the
  // component and two to spare, its length in *length, and the component (which may still
  // hold separators).
  bool GetFolderOf(std::u16string_view path, char* out, size_t room, size_t* length,
                   std::u16string_view* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = asked_.size();
    if (native_.empty() || path.size() <= n + 1 || !IsSeparator(path[n]) ||
        std::memcmp(path.data(), asked_.data(), n * sizeof(char16_t)) != 0 ||
        native_.size() + (path.size() - n - 1) + 2 > room) {
      return false;
    }
    *name = path.substr(n + 1);
    std::memcpy(out, native_.data(), native_.size());
    *length = native_.size();
    return true;
  }
  void Put(std::u16string_view asked, const std::string& native) {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.assign(asked.data(), asked.size());
    native_ = native;
  }

 private:
  std::mutex mutex_;
  std::u16string asked_;
  std::string native_;
};

LastNewFolder& LastFolder() {
  static LastNewFolder last;
  return last;
}

}  // namespace

namespace {}  // namespace

bool ResolveNameInLastFolder(std::u16string_view path, char* out, size_t room) {
  if (path.empty() || !IsSeparator(path[0])) return false;
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  size_t length = 0;
  std::u16string_view name;
  if (!LastFolder().GetFolderOf(path, out, room, &length, &name) || name == u"." || name == u"..") {
    return false;
  }
  // "/" and the name, as ResolveNewPath joins them; one pass over the name.
  char* to = out + length;
  if (length != 1 || out[0] != '/') *to++ = '/';
  for (char16_t c : name) {
    if (c >= 0x80 || c == 0 || IsSeparator(c)) return false;
    *to++ = static_cast<char>(c);
  }
  *to = '\0';
  return true;
}

std::string ResolveNewPath(std::u16string_view path, bool fresh) {
  if (path.empty() || !IsSeparator(path[0])) return std::string();
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  if (!fresh) {
    char fast[512];
    if (ResolveNameInLastFolder(path, fast, sizeof fast)) return fast;
  }
  size_t sep = LastSeparator(path);
  std::u16string_view name = path.substr(sep + 1);
  if (name.empty() || name == u"." || name == u"..") return ResolvePath(path);
  std::string out = "/";
  if (sep > 0) {
    std::u16string_view wide_folder = path.substr(0, sep);
    if (fresh || !LastFolder().Get(wide_folder, 1 + name.size() * 3, &out)) {
      // A folder met before under another spelling costs no look at the disk either.
      std::string asked = NativeText(wide_folder);
      out = fresh ? std::string() : Spellings().Get(asked);
      if (out.empty()) {
        out = ResolvePath(wide_folder);
        if (out.empty()) return std::string();
        if (out != asked) Spellings().Put(asked, out);
      }
      LastFolder().Put(wide_folder, out);
    }
  }
  if (out.size() != 1 || out[0] != '/') out.push_back('/');
  AppendUtf8(name, &out);
  return out;
}

std::string ResolvePath(std::u16string_view path, bool* exists) {
  if (exists != nullptr) *exists = false;
  // Only full paths: a relative one would be taken from the working directory.
  if (path.empty() || !IsSeparator(path[0])) return std::string();
  bool found = false;
  std::string resolved = ResolvePathImpl(path, &found);
  if (exists != nullptr) *exists = found;
  return resolved;
}

}  // namespace qtelrec::platform::posix
