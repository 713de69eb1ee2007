// Locating another copy of this module (in the installation's "operation\cas\" folder) around
// a scheduled send: the copy is loaded when not loaded yet and stays loaded for the life of
// the process; a writer of it is made and initialised, and released with the context. The
// send itself goes through this module's own objects.
#ifndef QTELREC_DELIVERY_MODULE_COPY_H_
#define QTELREC_DELIVERY_MODULE_COPY_H_

#include "delivery/report_schedule.h"
#include "platform/platform.h"

namespace qtelrec {

// The first of: a loaded module named "qtelrec.dll"; "operation\cas\qtelrec.dll" beside the
// host program; the same below the registry's "ProgramPath"; the relative path (resolved as
// the platform resolves relative module paths: under the host program's folder). Null if none.
platform::ModuleHandle FindModuleCopy();

// Fills the context's copy fields (none when no copy, factory or working writer is found).
void AttachModuleCopy(ScheduleContext* context);

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_MODULE_COPY_H_
