// Any body posted to the collector: collection requests and legacy reports.
#include <cstddef>
#include <cstdint>
#include <string>

#include "collector/ingest/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parsed once and kept through a pointer, so it is not destroyed at exit. Its text is fixed,
  // which makes a result depend on the body alone.
  static qtelrec::FormatCatalogue* catalogue = [] {
    auto* c = new qtelrec::FormatCatalogue();
    c->ParseText(u"pub:1 type:byte\rt:5 n:int s:string b:binary f:bit\r");
    return c;
  }();
  std::string body(reinterpret_cast<const char*>(data), size);
  qtelrec::collector::CollectionRequest request;
  qtelrec::collector::Refusal error = qtelrec::collector::Refusal::kNone;
  qtelrec::collector::ParseCollectionRequest(*catalogue, body, &request, &error);
  int type = 0, protocol = 0;
  // Tried on every body, whatever the parse above gave; LegacySummary sees only a body that passed
  // this check.
  if (qtelrec::collector::CheckLegacyReport(body, &type, &protocol, &error)) {
    qtelrec::collector::LegacySummary(body);
  }
  return 0;
}
