// The registry of the POSIX backend: one text file per root below the system root
// (registry/HKEY_LOCAL_MACHINE.reg, registry/HKEY_CLASSES_ROOT.reg) in the form registry editors
// export (posix/registry_file.h). Every query reads the file afresh; every change takes the
// file's exclusive lock, rewrites the file aside and moves it into place, so concurrent
// processes lose no value and readers never see half a file. Thread-safe.
#ifndef QTELREC_PLATFORM_POSIX_REGISTRY_STORE_H_
#define QTELREC_PLATFORM_POSIX_REGISTRY_STORE_H_

#include <memory>
#include <string_view>

#include "platform/platform.h"

namespace qtelrec::platform::posix {

// As Platform::OpenRegistryKey and Platform::CreateRegistryKey.
Status OpenRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                       std::unique_ptr<RegistryKeyHandle>* key);
Status CreateRegistryKey(RegistryRoot root, std::u16string_view path, RegistryAccess access,
                         std::unique_ptr<RegistryKeyHandle>* key);

}  // namespace qtelrec::platform::posix

#endif  // QTELREC_PLATFORM_POSIX_REGISTRY_STORE_H_
