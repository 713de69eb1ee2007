// A C++ caller built against the installed package (through find_package): sends one record
// of table "ev" at once through the C++ view.
#include <qtelrec/qtelrec.h>

#include <cstdio>

int main() {
  auto* writer = static_cast<qtelrec::RecordWriter*>(GetExportInterface(QTELREC_ID_RECORD_WRITER));
  if (writer == nullptr || writer->Init() != 1) {
    std::fprintf(stderr, "no record writer\n");
    return 1;
  }
  writer->SetTable(u"ev");
  writer->AddInt(u"n", 2);
  int sent = writer->SendNow();
  writer->Release();
  if (sent != 1) {
    std::fprintf(stderr, "not delivered\n");
    return 1;
  }
  std::puts("delivered");
  return 0;
}
