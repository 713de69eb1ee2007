#include "delivery/control_refresh.h"

#include "delivery/archive.h"
#include "delivery/transport.h"
#include "env/diagnostic_log.h"
#include "env/key_value_store.h"
#include "env/locations.h"
#include "platform/platform.h"
#include "qtelrec/suite_component.h"

namespace qtelrec {

using platform::Current;
using platform::Status;

namespace {

constexpr int kDownloadAttempts = 3;

bool FileExists(std::u16string_view path) {
  uint32_t attributes = 0;
  return Current()->GetAttributes(path, &attributes) == Status::kOk &&
         (attributes & platform::kAttrDirectory) == 0;
}

// Cuts the text at its last backslash.
std::u16string DropLastElement(const std::u16string& path) {
  size_t cut = path.find_last_of(u'\\');
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

// The suite component of one refresh check: loaded, asked and unloaded within the check.
class ComponentSession {
 public:
  // Loads the product's component and initializes it; ok() tells whether it is ready.
  explicit ComponentSession(int32_t product) {
    path_ = ComponentPath(product, ModuleFolder());
    if (path_.empty()) {
      problem_ = "the module's folder is unknown, so the suite component cannot be found";
      return;
    }
    module_ = Current()->LoadModule(path_);
    if (module_ == nullptr) {
      problem_ = "no suite component could be loaded from here";
      return;
    }
    auto get =
        reinterpret_cast<QtGetClassObjectFn>(Current()->FindSymbol(module_, "QSDllGetClassObject"));
    static const QtGuid kClass = QTELREC_COMPONENT_CLSID_INIT;
    static const QtGuid kInterface = QTELREC_COMPONENT_IID_INIT;
    void* object = nullptr;
    if (get == nullptr) {
      problem_ = "the suite component has no QSDllGetClassObject";
      return;
    }
    int32_t status = get(&kClass, &kInterface, &object);
    if (status < 0 || object == nullptr) {
      problem_ = "the suite component made no object (status " + std::to_string(status) + ")";
      return;
    }
    auto* component = static_cast<SuiteComponent*>(object);
    if ((status = component->Initialize()) < 0) {
      component->Release();
      problem_ = "the suite component's Initialize failed (status " + std::to_string(status) + ")";
      return;
    }
    component_ = component;
  }
  ~ComponentSession() {
    if (component_ != nullptr) {
      component_->Uninitialize();
      component_->Release();
    }
    if (module_ != nullptr) Current()->UnloadModule(module_);
  }
  ComponentSession(const ComponentSession&) = delete;
  ComponentSession& operator=(const ComponentSession&) = delete;

  // The control-file version the component knows; false when it cannot tell.
  bool KnownVersion(uint32_t* version) {
    uint32_t b = 0;
    if (component_ == nullptr) return false;
    int32_t status = component_->QueryValue(QTELREC_QUERY_CONTROL_VERSION, version, &b);
    if (status < 0) {
      problem_ =
          "the suite component could not tell the version (status " + std::to_string(status) + ")";
    }
    return status >= 0;
  }
  // Why there is no version, and whether that is a fault (a component that is there but fails)
  // rather than no component at all.
  const std::string& problem() const { return problem_; }
  bool loaded() const { return module_ != nullptr; }
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
  std::string problem_;
  platform::ModuleHandle module_ = nullptr;
  SuiteComponent* component_ = nullptr;
};

// A new temporary file of `folder` for the refresh; false, and said in the log, when none can
// be made.
bool MakeTemporaryFile(std::u16string_view folder, std::u16string_view prefix,
                       std::u16string* path) {
  Status made = Current()->CreateTempFile(folder, prefix, path);
  if (made == Status::kOk) return true;
  LogFolder(LogLevel::kError, "refresh", folder,
            std::string("cannot make a temporary file (") + StatusText(made) +
                "): the old control file stays");
  return false;
}

// Extracts the archive's first entry into a fresh file of `folder`; gives that file's path.
bool ExtractControlArchive(std::u16string_view archive, std::u16string_view folder,
                           std::u16string* extracted) {
  if (!FileExists(archive)) return false;
  std::u16string target;
  if (!MakeTemporaryFile(folder, u"quz", &target)) return false;
  ArchiveHandle handle = OpenArchive(archive);
  if (handle == nullptr) {
    Current()->RemoveFile(target);
    LogLine(LogLevel::kError, "refresh", u"",
            "the download is not a zip archive: the old control file stays");
    return false;
  }
  // The entry is inflated no further than a control file may be: a small archive that
  // inflates to gigabytes stops there, and the old control file stays.
  int code = ExtractFirstEntry(handle.get(), target, KeyValueStore::kMaxFileSize);
  if (code != kExtracted) {
    CloseArchive(std::move(handle));
    Current()->RemoveFile(target);
    LogLine(LogLevel::kError, "refresh", u"",
            "the archive's first entry cannot be extracted (code " + std::to_string(code) +
                "; it may be empty, damaged, need a password or pass " +
                std::to_string(KeyValueStore::kMaxFileSize) +
                " bytes): the old control file stays");
    return false;
  }
  CloseArchive(std::move(handle));
  *extracted = target;
  return true;
}

// Downloads the URL into a temporary file of `folder` (up to 3 attempts) and extracts the
// archive's first entry into another; gives that file's path.
bool DownloadAndExtract(std::u16string_view folder, const std::u16string& url,
                        std::u16string* extracted) {
  std::u16string download;
  if (!MakeTemporaryFile(folder, u"qdl", &download)) return false;
  bool fetched = false;
  for (int attempt = 0; attempt < kDownloadAttempts && !fetched; ++attempt) {
    fetched = DownloadToFile(url.c_str(), download, kMaxArchiveSize) != 0;
  }
  if (!fetched && LogEnabled(LogLevel::kError)) {
    LogLine(LogLevel::kError, "refresh", url,
            "the download failed " + std::to_string(kDownloadAttempts) +
                " times: the old control file stays, and the next upload tries again");
  }
  bool ok = fetched && ExtractControlArchive(download, folder, extracted);
  Current()->RemoveFile(download);
  return ok;
}

}  // namespace

std::u16string ComponentPath(int32_t product, std::u16string_view module_folder) {
  if (module_folder.empty()) return std::u16string();
  if (product == 1) {
    std::u16string folder = NormalizeFolder(module_folder);
    for (int i = 0; i < 3; ++i) folder = DropLastElement(folder);
    if (folder.empty()) return std::u16string();
    return folder + u"\\security\\qxescan\\qsbwdet2.dll";
  }
  if (product == 2) return std::u16string(module_folder) + u"qse\\qsbwdet2.dll";
  return std::u16string(module_folder) + u"qsbwdet2.dll";
}

bool FetchControlFile(DeliveryControl* control) {
  std::u16string url = control->GetUpdateServer();
  std::u16string folder = ProductDataFolder();
  if (folder.empty()) {
    LogLine(LogLevel::kError, "refresh", url,
            "the product's data folder cannot be made: the control file is not fetched");
    return false;
  }
  std::u16string extracted;
  if (!DownloadAndExtract(folder, url, &extracted)) return false;
  Status moved = Current()->RenameFile(extracted, folder + u"qnetctrl.dat");
  if (moved != Status::kOk) {
    Current()->RemoveFile(extracted);  // no temporary file stays behind
    LogFile(LogLevel::kError, LogEvent::kOther, "refresh", folder + u"qnetctrl.dat",
            std::string("the new control file cannot be put in place (") + StatusText(moved) +
                "): the old one stays");
    return false;
  }
  return true;
}

bool RefreshControl(DeliveryControl* control) {
  if (control == nullptr) return false;
  std::unique_lock<std::mutex> lock(control->refresh_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return false;  // another thread is refreshing
  bool due = false;
  uint32_t known = 0;
  uint32_t present = control->GetUpdateVersion();
  {
    // The component is unloaded again before anything is fetched.
    ComponentSession component(control->GetProduct());
    bool told = component.KnownVersion(&known);
    due = told && known > present;
    if (!told) {
      // No component at all is an installation without one; one that fails is a fault.
      LogFile(component.loaded() ? LogLevel::kError : LogLevel::kDebug, LogEvent::kOther, "refresh",
              component.path(), component.problem() + ": no refresh");
    } else if (!due && LogEnabled(LogLevel::kDebug)) {
      LogLine(LogLevel::kDebug, "refresh", u"",
              "the suite knows control file version " + std::to_string(known) +
                  ", and the downloaded one is version " + std::to_string(present) +
                  ": no refresh");
    }
  }
  if (!due) return false;
  if (LogEnabled(LogLevel::kInfo)) {
    LogLine(LogLevel::kInfo, "refresh", control->GetUpdateServer(),
            "the suite knows control file version " + std::to_string(known) +
                ", newer than the downloaded one's " + std::to_string(present) + ": fetching it");
  }
  if (!FetchControlFile(control)) return false;
  bool loaded = control->LoadDownloaded();
  if (LogEnabled(loaded ? LogLevel::kInfo : LogLevel::kError)) {
    std::u16string path = ProductDataFolder() + u"qnetctrl.dat";
    LogFile(loaded ? LogLevel::kInfo : LogLevel::kError, LogEvent::kOther, "refresh", path,
            loaded ? "installed: version " + std::to_string(control->GetUpdateVersion())
                   : std::string("installed, but a line of it is not [section] or key=value: "
                                 "the lines after it are ignored"));
  }
  return loaded;
}

}  // namespace qtelrec
