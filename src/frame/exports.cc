// The module's exported functions, and the load and unload of its module-wide state. This file
// is compiled only into the module itself, never into test programs.
#include "capture/record_writer.h"
#include "env/no_throw.h"
#include "frame/factory.h"
#include "frame/module_state.h"
#include "qtelrec/qtelrec.h"

namespace {

// Builds the module-wide state when the module is loaded and tears it down when it is
// unloaded (static construction and destruction of the module image).
struct ModuleLifetime {
  ModuleLifetime() noexcept {
    qtelrec::NoThrowVoid([] { qtelrec::BuildModuleState(); });
  }
  ~ModuleLifetime() {
    qtelrec::NoThrowVoid([] { qtelrec::TearDownModuleState(); });
  }
};

ModuleLifetime g_lifetime;

}  // namespace

extern "C" QTELREC_API void* GetExportInterface(const char16_t* identifier) {
  return qtelrec::CreateInterface(identifier);
}

extern "C" QTELREC_API int SaveTextRecord(const char16_t* table, const char16_t* pairs) {
  return qtelrec::SaveTextRecordImpl(table, pairs);
}
