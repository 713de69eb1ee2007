// TransportHolder: one loaded copy of the HTTP helper module. Three exist per process: the
// legacy holder (built when the module loads) and the upload and download holders (built on
// first use). The lock guards the loading; tear-down unloads the helper if it was loaded.
#ifndef QTELREC_DELIVERY_TRANSPORT_HOLDER_H_
#define QTELREC_DELIVERY_TRANSPORT_HOLDER_H_

#include <mutex>

#include "platform/platform.h"

namespace qtelrec {

struct TransportHolder {
  TransportHolder() = default;
  ~TransportHolder();
  TransportHolder(const TransportHolder&) = delete;
  TransportHolder& operator=(const TransportHolder&) = delete;

  int loaded = 0;
  platform::ModuleHandle module = nullptr;
  std::mutex lock;
  void* create_instance = nullptr;  // the helper's "CreateInstance"
};

// The legacy channel's holder: built when the module loads, torn down when it unloads.
void BuildLegacyTransport();
void TearDownLegacyTransport();
// Null before BuildLegacyTransport, after TearDownLegacyTransport, or if building failed.
TransportHolder* LegacyTransport();

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_TRANSPORT_HOLDER_H_
