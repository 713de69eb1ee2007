// The module's exported functions, and the load and unload of its module-wide state. This file
// is compiled only into the module itself, never into test programs.
#include <memory>

#include "capture/record_writer.h"
#include "env/no_throw.h"
#include "frame/factory.h"
#include "frame/module_state.h"
#include "legacy/legacy_report.h"
#include "legacy/legacy_upload.h"
#include "qtelrec/qtelrec.h"
#include "survey/survey.h"

namespace {

// Builds the module-wide state when the module is loaded and tears it down when it is
// unloaded (static construction and destruction of the module image).
// A state that could not be built (out of memory) leaves every part unset: the exports that
// need one then do nothing.
struct ModuleLifetime {
  ModuleLifetime() noexcept {
    qtelrec::NoThrowVoid([this] { state = std::make_unique<qtelrec::ModuleState>(); });
  }
  ~ModuleLifetime() {
    qtelrec::NoThrowVoid([this] { state.reset(); });
  }
  std::unique_ptr<qtelrec::ModuleState> state;
};

ModuleLifetime g_lifetime;

}  // namespace

extern "C" QTELREC_API void* GetExportInterface(const char16_t* identifier) {
  return qtelrec::CreateInterface(identifier);
}

extern "C" QTELREC_API int SaveTextRecord(const char16_t* table, const char16_t* pairs) {
  return qtelrec::SaveTextRecordImpl(table, pairs);
}

extern "C" QTELREC_API int LegacyGetMachineId(char16_t* buffer, const char16_t* identity_file,
                                              uint32_t* length) {
  return qtelrec::LegacyGetMachineIdImpl(buffer, identity_file, length);
}

extern "C" QTELREC_API int LegacyQueueReport(int32_t kind, const void* payload, int32_t length) {
  return qtelrec::LegacyQueueReportImpl(kind, payload, length);
}

extern "C" QTELREC_API void LegacySetIdentity(const char16_t* tid1, const char16_t* tid2,
                                              const char16_t* tod1, const char16_t* tod2,
                                              const char16_t* iid, const char16_t* machine_id,
                                              const char16_t* try_no) {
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
  qtelrec::NoThrowVoid([] {
    if (qtelrec::LegacyReport* identity = qtelrec::IdentityTemplate())
      qtelrec::FillIdentity(identity);
  });
  return 1;
}

extern "C" QTELREC_API int LegacyPostReport1(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return qtelrec::LegacyPostReport1Impl(a, b, c, d);
}

extern "C" QTELREC_API int LegacyPostReport2(uint32_t a, uint32_t b) {
  return qtelrec::LegacyPostReport2Impl(a, b);
}

extern "C" QTELREC_API int LegacyUploadQueue(int32_t type_filter, QtTextBuffer* server_time,
                                             int32_t* sent, int32_t* failed) {
  return qtelrec::LegacyUploadQueueImpl(type_filter, server_time, sent, failed);
}

extern "C" QTELREC_API int LegacyUploadQueueOfType(int32_t type_filter) {
  return qtelrec::LegacyUploadQueueOfTypeImpl(type_filter);
}

extern "C" QTELREC_API int LegacyPostSurvey(uint32_t value, int32_t* server_time) {
  return qtelrec::LegacyPostSurveyImpl(value, server_time);
}
