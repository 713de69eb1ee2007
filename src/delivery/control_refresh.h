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

// Downloads the control archive from the update server, extracts its first entry and moves
// it onto qnetctrl.dat in the product's data folder. True when it is in place; on failure the
// old file stays and no temporary file is left.
bool FetchControlFile(DeliveryControl* control);

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_CONTROL_REFRESH_H_
