#include "platform/posix/posix_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace qtelrec::platform::posix {

char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs upper/lower case as even/odd, except in two runs that are
    // shifted by one and a few characters without a pair.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_lower) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::u16string FoldString(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

namespace {

bool MatchFrom(std::u16string_view p, std::u16string_view n) {
  // Iterative match with one backtracking point per "*", linear in practice.
  size_t pi = 0, ni = 0, star = std::u16string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || (p[pi] != u'*' && FoldCase(p[pi]) == FoldCase(n[ni])))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u16string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  if (MatchFrom(pattern, name)) return true;
  // "x.*" also matches "x": the dot and what follows may be absent.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
      name.find(u'.') == std::u16string_view::npos) {
    return MatchFrom(pattern.substr(0, pattern.size() - 2), name);
  }
  return false;
}

size_t LastSeparator(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i - 1;
  }
  return std::u16string_view::npos;
}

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

  void NoteAdded(const std::string& path) { Note(path, true); }
  void NoteRemoved(const std::string& path) { Note(path, false); }

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {};
    std::unordered_map<std::u16string, std::string> names;
  };

  static bool Same(const Entry& e, const struct stat& st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.mtime.tv_sec == st.st_mtim.tv_sec &&
           e.mtime.tv_nsec == st.st_mtim.tv_nsec;
  }

  // REQUIRES: mutex_ held.
  Entry& Fresh(const std::string& folder, const struct stat& st) {
    auto it = folders_.find(folder);
    if (it != folders_.end() && Same(it->second, st)) return it->second;
    if (it == folders_.end() && folders_.size() >= kMaxFolders) folders_.clear();
    Entry& entry = folders_[folder];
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

  void Note(const std::string& path, bool added) {
    size_t slash = path.find_last_of('/');
    std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
      folders_.erase(it);
      return;
    }
    std::u16string folded = FoldString(Utf8ToUtf16(name));
    if (added) {
      auto [pos, inserted] = it->second.names.emplace(folded, name);
      if (!inserted && name < pos->second) pos->second = name;
    } else {
      auto pos = it->second.names.find(folded);
      if (pos != it->second.names.end() && pos->second == name) it->second.names.erase(pos);
    }
    it->second.mtime = st.st_mtim;
  }

  static constexpr size_t kMaxFolders = 32;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> folders_;
};

FolderIndex& Index() {
  static FolderIndex index;
  return index;
}

}  // namespace

void NoteAdded(const std::string& native_path) { Index().NoteAdded(native_path); }
void NoteRemoved(const std::string& native_path) { Index().NoteRemoved(native_path); }

std::string ResolvePath(std::u16string_view path) {
  if (path.empty()) return std::string();
  // Fast path: the path exists as written.
  std::string direct = Utf16ToUtf8(path);
  for (auto& c : direct) {
    if (c == '\\') c = '/';
  }
  while (direct.size() > 1 && direct.back() == '/') direct.pop_back();
  struct stat st;
  if (lstat(direct.c_str(), &st) == 0) return direct;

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
  for (const auto& part : parts) {
    std::string name = Utf16ToUtf8(part);
    std::string folder = out.empty() ? "." : out;
    std::string candidate = out + (out.empty() || out.back() == '/' ? "" : "/") + name;
    if (parent_exists && part != u"." && part != u".." && lstat(candidate.c_str(), &st) != 0) {
      // No exact match: look for one that differs only in letter case.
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

}  // namespace qtelrec::platform::posix
