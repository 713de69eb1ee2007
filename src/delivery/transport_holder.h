// TransportHolder: one loaded copy of the HTTP helper module. Three exist per process: the
// legacy holder (built with the module-wide state, by the first export called) and the upload
// and download holders (built on first use). The lock guards the loading and the unloading.
// With the helper, the holder keeps one request object of it unused (the keeper), so that a
// helper that keeps its connections while it has request objects keeps them for as long as it
// is loaded; the keeper goes just before the helper is unloaded (when the last HelperUse ends,
// where the platform wants it: transport.h), and tear-down unloads what is still loaded.
#ifndef QTELREC_DELIVERY_TRANSPORT_HOLDER_H_
#define QTELREC_DELIVERY_TRANSPORT_HOLDER_H_

#include <atomic>
#include <mutex>

#include "platform/platform.h"
#include "qtelrec/http_helper.h"

namespace qtelrec {

struct TransportHolder {
  TransportHolder() = default;
  ~TransportHolder();
  TransportHolder(const TransportHolder&) = delete;
  TransportHolder& operator=(const TransportHolder&) = delete;

  // 1 once the helper is loaded and its entry found. Written under `lock`; read without it.
  std::atomic<int> loaded{0};
  platform::ModuleHandle module = nullptr;  // guarded by `lock`
  std::mutex lock;
  std::atomic<void*> create_instance{nullptr};  // the helper's "CreateInstance"
  HttpRequest* keeper = nullptr;                 // guarded by `lock`
};

// The legacy channel's holder, owned by the module-wide state: set when the state is built (by
// the first export called, before it does its work) and withdrawn (null) when it unloads.
void SetLegacyTransport(TransportHolder* holder);
TransportHolder* LegacyTransport();

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_TRANSPORT_HOLDER_H_
