/*
 * Keeps an unowned pointer to the legacy holder, and ends a holder by disposing its keeper before
 * unloading the module behind it.
 */
#include "delivery/transport_holder.h"

namespace qtelrec {

namespace {
TransportHolder* g_legacy = nullptr;
}  // namespace

TransportHolder::~TransportHolder() {
  if (keeper != nullptr) keeper->Dispose();
  if (module != nullptr) platform::Current()->UnloadModule(module);
}

void SetLegacyTransport(TransportHolder* holder) { g_legacy = holder; }

TransportHolder* LegacyTransport() { return g_legacy; }

}  // namespace qtelrec
