// The module's exported functions, and the load and unload of its module-wide state. This file
// is compiled only into the module itself, never into test programs.
#include <atomic>
#include <mutex>

#include "capture/record_writer.h"
#include "delivery/transport.h"
#include "env/diagnostic_log.h"
#include "env/first_use.h"
#include "env/no_throw.h"
#include "frame/factory.h"
#include "frame/module_state.h"
#include "legacy/legacy_report.h"
#include "legacy/legacy_upload.h"
#include "qtelrec/qtelrec.h"
#include "survey/survey.h"

#if defined(_WIN32)
#include "platform/win32/static_runtime.h"
#endif

namespace {

// The module-wide state is built by the first export that runs, not at load: on Windows the
// loader lock is held while a module's static objects are built, and working out the log
// folder (a shell folder query, folder creation) must not run under it. Every export makes sure
// of it before anything else, so it still exists before any export does its work; a state that
// could not be built (out of memory) leaves every part unset, the exports that need one then do
// nothing, and the next export tries again.
qtelrec::StaticLock g_state_lock;
std::atomic<qtelrec::ModuleState*> g_state{nullptr};
std::atomic<bool> g_unloading{false};

#if !defined(_WIN32)
// On POSIX the state goes with the module image (dlclose or process exit). Its tear-down is
// registered once the state is built, so that it runs before the destruction of every static
// object that building the state made (the platform layer's among them).
struct StateTearDown {
  ~StateTearDown() { qtelrec::TearDownModuleState(); }
};
void RegisterStateTearDown() { static StateTearDown tear_down; }
#else
// On Windows the entry point decides at unload (at the end of this file).
void RegisterStateTearDown() {}
#endif

void EnsureState() {
  if (g_state.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard<qtelrec::StaticLock> lock(g_state_lock);
  if (g_state.load(std::memory_order_relaxed) != nullptr) return;
  if (g_unloading.load(std::memory_order_relaxed)) return;
  qtelrec::NoThrowVoid([] {
    g_state.store(new qtelrec::ModuleState(), std::memory_order_release);
    RegisterStateTearDown();
  });
}

}  // namespace

namespace qtelrec {

void TearDownModuleState() {
  std::lock_guard<StaticLock> lock(g_state_lock);
  g_unloading.store(true, std::memory_order_relaxed);
  NoThrowVoid([] { delete g_state.exchange(nullptr, std::memory_order_acq_rel); });
}

void AbandonModuleState() {
  std::lock_guard<StaticLock> lock(g_state_lock);
  g_unloading.store(true, std::memory_order_relaxed);
  g_state.store(nullptr, std::memory_order_release);
}

}  // namespace qtelrec

extern "C" QTELREC_API void* GetExportInterface(const char16_t* identifier) {
  EnsureState();
  return qtelrec::CreateInterface(identifier);
}

extern "C" QTELREC_API int SaveTextRecord(const char16_t* table, const char16_t* pairs) {
  EnsureState();
  return qtelrec::SaveTextRecordImpl(table, pairs);
}

extern "C" QTELREC_API int SetLogHandler(QtLogHandler handler, void* context, int32_t level) {
  EnsureState();
  if (level < QTELREC_LOG_OFF || level > QTELREC_LOG_DEBUG) return 0;
  qtelrec::SetLogHandler(handler, context, static_cast<qtelrec::LogLevel>(level));
  return 1;
}

extern "C" QTELREC_API int LegacyGetMachineId(char16_t* buffer, const char16_t* identity_file,
                                              uint32_t* length) {
  EnsureState();
  return qtelrec::LegacyGetMachineIdImpl(buffer, identity_file, length);
}

extern "C" QTELREC_API int LegacyQueueReport(int32_t kind, const void* payload, int32_t length) {
  EnsureState();
  return qtelrec::LegacyQueueReportImpl(kind, payload, length);
}

extern "C" QTELREC_API void LegacySetIdentity(const char16_t* tid1, const char16_t* tid2,
                                              const char16_t* tod1, const char16_t* tod2,
                                              const char16_t* iid, const char16_t* machine_id,
                                              const char16_t* try_no) {
  EnsureState();
  qtelrec::NoThrowVoid([&] {
    if (qtelrec::LegacyReport* identity = qtelrec::IdentityTemplate()) {
      qtelrec::SetIdentity(identity, tid1, tid2, tod1, tod2, iid, machine_id, try_no);
    }
  });
}

extern "C" QTELREC_API void LegacyInitIdentity(const char16_t* tid1, const char16_t* tid2,
                                               const char16_t* tod1, const char16_t* tod2,
                                               const char16_t* iid, const char16_t* machine_id,
                                               const char16_t* try_no) {
  LegacySetIdentity(tid1, tid2, tod1, tod2, iid, machine_id, try_no);
}

extern "C" QTELREC_API int LegacyLoadIdentity(void) {
  EnsureState();
  qtelrec::NoThrowVoid([] {
    if (qtelrec::LegacyReport* identity = qtelrec::IdentityTemplate())
      qtelrec::FillIdentity(identity);
  });
  return 1;
}

extern "C" QTELREC_API int LegacyPostReport1(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  EnsureState();
  qtelrec::HelperUse use(true);  // holds the helper for the call
  return qtelrec::LegacyPostReport1Impl(a, b, c, d);
}

extern "C" QTELREC_API int LegacyPostReport2(uint32_t a, uint32_t b) {
  EnsureState();
  qtelrec::HelperUse use(true);  // holds the helper for the call
  return qtelrec::LegacyPostReport2Impl(a, b);
}

extern "C" QTELREC_API int LegacyUploadQueue(int32_t type_filter, QtTextBuffer* server_time,
                                             int32_t* sent, int32_t* failed) {
  EnsureState();
  qtelrec::HelperUse use(true);  // holds the helper for the call
  return qtelrec::LegacyUploadQueueImpl(type_filter, server_time, sent, failed);
}

extern "C" QTELREC_API int LegacyUploadQueueOfType(int32_t type_filter) {
  EnsureState();
  qtelrec::HelperUse use(true);  // holds the helper for the call
  return qtelrec::LegacyUploadQueueOfTypeImpl(type_filter);
}

extern "C" QTELREC_API int LegacyPostSurvey(uint32_t value, int32_t* server_time) {
  EnsureState();
  qtelrec::HelperUse use(true);  // holds the helper for the call
  return qtelrec::LegacyPostSurveyImpl(value, server_time);
}

#if defined(_WIN32)
namespace {
// FreeLibrary: the state is torn down, but no other module is freed here, under the loader
// lock (the HTTP helper was unloaded when its last use ended, on that caller's thread, as
// UnloadsModulesAtOwnUnload answers no here).
// Process exit: nothing is torn down; the system reclaims the memory and the modules, and
// other threads may have been stopped while they held a lock.
void AtDetach(bool process_exit) {
  if (process_exit) {
    qtelrec::AbandonModuleState();
  } else {
    // The helper went with the last use; one still loaded now belongs to a use under way (an
    // object not released, a call still running): it stays, as nothing of it may run here.
    qtelrec::AbandonHelpers();
    qtelrec::TearDownModuleState();
  }
}
}  // namespace
QTELREC_WIN32_MODULE_ENTRY(AtDetach)
#endif
