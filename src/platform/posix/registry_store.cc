#include "platform/posix/registry_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/posix/file_io.h"
#include "platform/posix/posix_paths.h"
#include "platform/posix/registry_file.h"
#include "platform/posix/system_calls.h"

namespace qtelrec::platform::posix {

namespace {

// A registry file larger than this is refused as unreadable.
constexpr uint64_t kMaxRegistryFile = 64ull << 20;

std::u16string RootName(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_CLASSES_ROOT";
}

std::string RegistryFilePath(RegistryRoot root) {
  return SystemRoot() + "/registry/" + Utf16ToUtf8(RootName(root)) + ".reg";
}

// Reads a registry file; a missing file is an empty root.
Status ReadRegistryBytes(const std::string& path, std::string* bytes) {
  Status status = ReadRegularFile(path.c_str(), kMaxRegistryFile, bytes);
  return status == Status::kNotFound ? Status::kOk : status;
}

// Holds the exclusive lock of a registry file while it is read, changed and rewritten.
class RegistryLock {
 public:
  explicit RegistryLock(const std::string& file) {
    MakeFolders(file.substr(0, file.find_last_of('/')));
    fd_ = Calls().open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RegistryLock() {
    if (fd_ >= 0) Calls().close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Applies `change` to the registry file under its lock and writes the result aside and renames
// it into place, so concurrent writers lose nothing and readers never see half a file.
template <typename Change>
Status ChangeRegistry(RegistryRoot root, Change change) {
  std::string path = RegistryFilePath(root);
  RegistryLock lock(path);
  if (!lock.ok()) return FromErrno(errno);
  std::string bytes;
  Status status = ReadRegistryBytes(path, &bytes);
  if (status != Status::kOk) return status;
  RegistryFile file = ParseRegistryFile(bytes, RootName(root));
  change(&file);
  std::string text = SerializeRegistryFile(file, RootName(root));
  return ReplaceFile(path, text.data(), text.size());
}

// The first section of the key in the file, added at the end when missing.
RegistryKeyData* FindOrAddKey(RegistryFile* file, const std::u16string& path) {
  std::u16string folded = FoldString(path);
  for (auto& key : file->keys) {
    if (FoldString(key.path) == folded) return &key;
  }
  file->keys.push_back(RegistryKeyData{path, {}});
  return &file->keys.back();
}

// The values of a key in a registry file, in file order (a key may have several sections),
// and whether the key exists: named by a section, or implied by a subkey's.
std::vector<RegistryValue> ValuesOf(RegistryFile* file, const std::u16string& path, bool* exists) {
  std::u16string wanted = FoldString(path);
  *exists = wanted.empty();
  std::vector<RegistryValue> values;
  for (auto& k : file->keys) {
    std::u16string folded = FoldString(k.path);
    if (folded == wanted) {
      *exists = true;
      for (auto& v : k.values) values.push_back(std::move(v));
    } else if (folded.size() > wanted.size() && folded.compare(0, wanted.size(), wanted) == 0 &&
               (wanted.empty() || folded[wanted.size()] == u'\\')) {
      *exists = true;  // a subkey implies its parents
    }
  }
  return values;
}

// An open key. Every query reads the registry file afresh, so a handle sees what other handles
// and processes wrote after it was opened, as registry handles do.
class PosixRegistryKey final : public RegistryKeyHandle {
 public:
  PosixRegistryKey(RegistryRoot root, std::u16string path, RegistryAccess access)
      : root_(root), path_(std::move(path)), access_(access) {}

  Status QueryValue(std::u16string_view name, uint32_t* type, void* data, uint32_t* size) override {
    std::string bytes;
    Status status = ReadRegistryBytes(RegistryFilePath(root_), &bytes);
    if (status != Status::kOk) return status;
    RegistryFile file = ParseRegistryFile(bytes, RootName(root_));
    bool exists = false;
    std::vector<RegistryValue> values = ValuesOf(&file, path_, &exists);
    const RegistryValue* found = nullptr;
    for (const auto& v : values) {
      if (EqualsIgnoreCase(v.name, name)) found = &v;  // the last definition wins
    }
    if (found == nullptr) return Status::kNotFound;
    if (type != nullptr) *type = found->type;
    uint32_t needed = static_cast<uint32_t>(found->data.size());
    if (data == nullptr) {
      *size = needed;
      return Status::kOk;
    }
    if (*size < needed) {
      *size = needed;
      return Status::kMoreData;
    }
    if (needed > 0) std::memcpy(data, found->data.data(), needed);
    *size = needed;
    return Status::kOk;
  }

  Status SetValue(std::u16string_view name, uint32_t type, const void* data,
                  uint32_t size) override {
    if (access_ != RegistryAccess::kReadWrite) return Status::kAccessDenied;
    RegistryValue value{std::u16string(name), type,
                        std::string(static_cast<const char*>(data), size)};
    return ChangeRegistry(root_, [&](RegistryFile* file) {
      RegistryKeyData* key = FindOrAddKey(file, path_);
      for (auto& v : key->values) {
        if (EqualsIgnoreCase(v.name, name)) {
          v.type = type;  // keeps the stored spelling of the name
          v.data = value.data;
          return;
        }
      }
      key->values.push_back(value);
    });
  }

 private:
  RegistryRoot root_;
  std::u16string path_;
  RegistryAccess access_;
};

// Changing the registry needs a writable registry file (where one exists).
bool AccessDenied(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 && !HasWriteBit(st);
}

}  // namespace

Status OpenRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                       std::unique_ptr<RegistryKeyHandle>* key) {
  key->reset();
  std::string file_path = RegistryFilePath(root);
  if (access == RegistryAccess::kReadWrite && AccessDenied(file_path)) {
    return Status::kAccessDenied;
  }
  std::string bytes;
  Status status = ReadRegistryBytes(file_path, &bytes);
  if (status != Status::kOk) return status;
  RegistryFile file = ParseRegistryFile(bytes, RootName(root));
  std::u16string normalized = NormalizeKeyPath(path);
  bool exists = false;
  ValuesOf(&file, normalized, &exists);
  if (!exists) return Status::kNotFound;
  *key = std::make_unique<PosixRegistryKey>(root, normalized, access);
  return Status::kOk;
}

Status CreateRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                         std::unique_ptr<RegistryKeyHandle>* key) {
  Status status = OpenRegistryKey(root, path, access, key);
  if (status != Status::kNotFound) return status;
  if (AccessDenied(RegistryFilePath(root))) return Status::kAccessDenied;
  std::u16string normalized = NormalizeKeyPath(path);
  status = ChangeRegistry(root, [&](RegistryFile* file) { FindOrAddKey(file, normalized); });
  if (status != Status::kOk) return status;
  return OpenRegistryKey(root, path, access, key);
}

}  // namespace qtelrec::platform::posix
