#include "legacy/legacy_report.h"

#include <new>

namespace qtelrec {

namespace {
LegacyReport* g_identity_template = nullptr;
}  // namespace

void BuildIdentityTemplate() { g_identity_template = new (std::nothrow) LegacyReport(); }

void TearDownIdentityTemplate() {
  delete g_identity_template;
  g_identity_template = nullptr;
}

LegacyReport* IdentityTemplate() { return g_identity_template; }

}  // namespace qtelrec
