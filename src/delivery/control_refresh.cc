#include "delivery/control_refresh.h"

#include "delivery/archive.h"
#include "delivery/transport.h"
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
    std::u16string path = ComponentPath(product, ModuleFolder());
    if (path.empty()) return;
    module_ = Current()->LoadModule(path);
    if (module_ == nullptr) return;
    auto get =
        reinterpret_cast<QtGetClassObjectFn>(Current()->FindSymbol(module_, "QSDllGetClassObject"));
    static const QtGuid kClass = QTELREC_COMPONENT_CLSID_INIT;
    static const QtGuid kInterface = QTELREC_COMPONENT_IID_INIT;
    void* object = nullptr;
    if (get == nullptr || get(&kClass, &kInterface, &object) < 0 || object == nullptr) return;
    auto* component = static_cast<SuiteComponent*>(object);
    if (component->Initialize() < 0) {
      component->Release();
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
    return component_ != nullptr &&
           component_->QueryValue(QTELREC_QUERY_CONTROL_VERSION, version, &b) >= 0;
  }

 private:
  platform::ModuleHandle module_ = nullptr;
  SuiteComponent* component_ = nullptr;
};

// Extracts the archive's first entry into a fresh file of `folder`; gives that file's path.
bool ExtractControlArchive(std::u16string_view archive, std::u16string_view folder,
                           std::u16string* extracted) {
  if (!FileExists(archive)) return false;
  std::u16string target;
  if (Current()->CreateTempFile(folder, u"quz", &target) != Status::kOk) return false;
  ArchiveHandle handle = OpenArchive(archive);
  if (handle == nullptr) {
    Current()->RemoveFile(target);
    return false;
  }
  // The entry is inflated no further than a control file may be: a small archive that
  // inflates to gigabytes stops there, and the old control file stays.
  if (ExtractFirstEntry(handle.get(), target, KeyValueStore::kMaxFileSize) != kExtracted) {
    CloseArchive(std::move(handle));
    Current()->RemoveFile(target);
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
  if (Current()->CreateTempFile(folder, u"qdl", &download) != Status::kOk) return false;
  bool fetched = false;
  for (int attempt = 0; attempt < kDownloadAttempts && !fetched; ++attempt) {
    fetched = DownloadToFile(url.c_str(), download, kMaxArchiveSize) != 0;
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
  if (folder.empty()) return false;
  std::u16string extracted;
  if (!DownloadAndExtract(folder, url, &extracted)) return false;
  if (Current()->RenameFile(extracted, folder + u"qnetctrl.dat") != Status::kOk) {
    Current()->RemoveFile(extracted);  // no temporary file stays behind
    return false;
  }
  return true;
}

bool RefreshControl(DeliveryControl* control) {
  if (control == nullptr) return false;
  std::unique_lock<std::mutex> lock(control->refresh_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return false;  // another thread is refreshing
  bool due = false;
  {
    // The component is unloaded again before anything is fetched.
    ComponentSession component(control->GetProduct());
    uint32_t known = 0;
    due = component.KnownVersion(&known) && known > control->GetUpdateVersion();
  }
  if (!due || !FetchControlFile(control)) return false;
  return control->LoadDownloaded();
}

}  // namespace qtelrec
