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

SuiteComponent* Component(DeliveryControl* control) {
  return static_cast<SuiteComponent*>(control->component);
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

void DetachComponent(DeliveryControl* control) {
  if (SuiteComponent* component = Component(control)) {
    component->Uninitialize();
    component->Release();
    control->component = nullptr;
  }
  if (control->component_module != nullptr) {
    Current()->UnloadModule(control->component_module);
    control->component_module = nullptr;
  }
}

bool AttachComponent(DeliveryControl* control) {
  if (control->component != nullptr) return true;
  std::u16string path = ComponentPath(control->GetProduct(), ModuleFolder());
  if (path.empty()) return false;
  control->component_module = Current()->LoadModule(path);
  if (control->component_module == nullptr) {
    DetachComponent(control);
    return false;
  }
  auto get = reinterpret_cast<QtGetClassObjectFn>(
      Current()->FindSymbol(control->component_module, "QSDllGetClassObject"));
  static const QtGuid kClass = QTELREC_COMPONENT_CLSID_INIT;
  static const QtGuid kInterface = QTELREC_COMPONENT_IID_INIT;
  if (get == nullptr || get(&kClass, &kInterface, &control->component) < 0 ||
      control->component == nullptr) {
    control->component = nullptr;
    DetachComponent(control);
    return false;
  }
  if (Component(control)->Initialize() >= 0) return true;
  Component(control)->Release();
  control->component = nullptr;
  DetachComponent(control);
  return false;
}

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
  if (AttachComponent(control)) {
    uint32_t a = 0, b = 0;
    int32_t status = Component(control)->QueryValue(QTELREC_QUERY_CONTROL_VERSION, &a, &b);
    due = status >= 0 && a > control->GetUpdateVersion();
  }
  DetachComponent(control);
  if (!due || !FetchControlFile(control)) return false;
  return control->LoadDownloaded();
}

}  // namespace qtelrec
