// The refresh of the downloaded control file: the suite component (qsbwdet2.dll) reports the
// control-file version the suite knows; when it is above the present "updateversion", a zip
// archive is fetched from the refresh server and its first entry becomes qnetctrl.dat, which
// is reloaded at once. Runs on the caller's thread; a refresh already running on another
// thread makes this one a no-op. Temporary files ("qdl", "quz") in the product's data folder
// are deleted on every path.
#ifndef QTELREC_DELIVERY_CONTROL_REFRESH_H_
#define QTELREC_DELIVERY_CONTROL_REFRESH_H_

#include <string>
#include <string_view>

#include "delivery/delivery_control.h"

namespace qtelrec {

// True when a new downloaded control file was installed and loaded.
bool RefreshControl(DeliveryControl* control);

// The component's path for the product, relative to the module's folder; empty when unknown.
std::u16string ComponentPath(int32_t product, std::u16string_view module_folder);

// REQUIRES: control->refresh_lock() held.
bool AttachComponent(DeliveryControl* control);
void DetachComponent(DeliveryControl* control);
bool FetchControlFile(DeliveryControl* control);

// Downloads the URL into a temporary file of `folder` (up to 3 attempts) and extracts the
// archive's first entry into another; gives that file's path.
bool DownloadAndExtract(std::u16string_view folder, const std::u16string& url,
                        std::u16string* extracted);
bool ExtractControlArchive(std::u16string_view archive, std::u16string_view folder,
                           std::u16string* extracted);

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_CONTROL_REFRESH_H_
