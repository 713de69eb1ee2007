// The fixed-layout report of the legacy channel, and the module-wide identity template that
// the immediate-send exports copy. The template is zero from load until a caller sets it; it
// is read and written without synchronisation (callers must not change it while sending).
#ifndef QTELREC_LEGACY_LEGACY_REPORT_H_
#define QTELREC_LEGACY_LEGACY_REPORT_H_

#include <cstdint>

namespace qtelrec {

// A report in its zero-initialised 88-byte buffer; only its first `size` bytes count.
struct LegacyReport {
  static constexpr int kBufferSize = 88;
  uint8_t bytes[kBufferSize] = {};
};

void BuildIdentityTemplate();
void TearDownIdentityTemplate();
// Null before BuildIdentityTemplate or after TearDownIdentityTemplate.
LegacyReport* IdentityTemplate();

}  // namespace qtelrec

#endif  // QTELREC_LEGACY_LEGACY_REPORT_H_
