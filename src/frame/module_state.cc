#include "frame/module_state.h"

#include "delivery/transport_holder.h"
#include "env/first_use.h"
#include "env/log_path.h"
#include "legacy/legacy_report.h"

namespace qtelrec {

void BuildModuleState() {
  BuildLegacyTransport();
  BuildLogPath();
  BuildIdentityTemplate();
}

void TearDownModuleState() {
  RunTeardowns();
  TearDownIdentityTemplate();
  TearDownLogPath();
  TearDownLegacyTransport();
}

}  // namespace qtelrec
