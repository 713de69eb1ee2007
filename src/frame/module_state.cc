/*
 * Publishes pointers to the module-wide state's own members while the object lives, and withdraws
 * them in reverse order when it is destroyed.
 */
#include "frame/module_state.h"

#include "env/first_use.h"
#include "env/log_path.h"

namespace qtelrec {

ModuleState::ModuleState() : log_path_(PrepareLogPath()) {
  SetLegacyTransport(&legacy_transport_);
  SetLogPath(&log_path_);
  SetIdentityTemplate(&identity_template_);
}

ModuleState::~ModuleState() {
  // Runs first, while the three published pointers are still valid for whatever is being torn
  // down.
  RunTeardowns();
  SetIdentityTemplate(nullptr);
  SetLogPath(nullptr);
  SetLegacyTransport(nullptr);
}

}  // namespace qtelrec
