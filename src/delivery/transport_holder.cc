#include "delivery/transport_holder.h"

#include <new>

namespace qtelrec {

namespace {
TransportHolder* g_legacy = nullptr;
}  // namespace

TransportHolder::~TransportHolder() {
  if (module != nullptr) platform::Current()->UnloadModule(module);
}

void BuildLegacyTransport() { g_legacy = new (std::nothrow) TransportHolder(); }

void TearDownLegacyTransport() {
  delete g_legacy;
  g_legacy = nullptr;
}

TransportHolder* LegacyTransport() { return g_legacy; }

}  // namespace qtelrec
