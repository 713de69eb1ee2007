// ModuleState: the module-wide state, in one object, built by the first export called (before
// it does any work). Its members are built in the order they are declared (the legacy
// transport holder, the diagnostic log path, the legacy identity template) and published to
// the code that reads them. At unload the instances created on first use are destroyed in
// reverse order of creation, then the members in reverse order of declaration.
#ifndef QTELREC_FRAME_MODULE_STATE_H_
#define QTELREC_FRAME_MODULE_STATE_H_

#include <string>

#include "delivery/transport_holder.h"
#include "legacy/legacy_report.h"

namespace qtelrec {

class ModuleState {
 public:
  ModuleState();
  ~ModuleState();
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

 private:
  TransportHolder legacy_transport_;
  std::string log_path_;
  LegacyReport identity_template_;
};

// Called by the module's unload: TearDownModuleState destroys the state (and the instances
// created on first use); AbandonModuleState forgets it without running any destructor (process
// exit on Windows). Both leave the exports with no state for good: an export that still runs
// afterwards does nothing that needs it.
void TearDownModuleState();
void AbandonModuleState();

}  // namespace qtelrec

#endif  // QTELREC_FRAME_MODULE_STATE_H_
