// TransportHolder: one loaded copy of the HTTP helper module. Three exist per process: the
// legacy holder (built with the module-wide state, by the first export called) and the upload
// and download holders (built on first use). The lock guards the loading; tear-down unloads the helper if it was loaded.
#ifndef QTELREC_DELIVERY_TRANSPORT_HOLDER_H_
#define QTELREC_DELIVERY_TRANSPORT_HOLDER_H_

#include <atomic>
#include <mutex>

#include "platform/platform.h"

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
};

// The legacy channel's holder, owned by the module-wide state: set when the state is built (by
// the first export called, before it does its work) and withdrawn (null) when it unloads.
void SetLegacyTransport(TransportHolder* holder);
TransportHolder* LegacyTransport();

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_TRANSPORT_HOLDER_H_
