// A C++ caller built against the installed package (through find_package), for the sample
// settings (share/qtelrec/): sends one record of table "app_start" at once through the C++
// view. The module's reasons for a failure reach it through SetLogHandler, and it prints them.
#include <qtelrec/qtelrec.h>

#include <cstdio>

namespace {

// Prints each line of level error that the module writes while the handler is set.
void PrintError(void*, const QtLogEvent* event) { std::fprintf(stderr, "%s\n", event->line); }

}  // namespace

int main() {
  SetLogHandler(&PrintError, nullptr, QTELREC_LOG_ERROR);
  auto* writer = static_cast<qtelrec::RecordWriter*>(GetExportInterface(QTELREC_ID_RECORD_WRITER));
  if (writer == nullptr || writer->Init() != 1) {
    std::fprintf(stderr, "no record writer\n");
    if (writer != nullptr) writer->Release();
    return 1;
  }
  writer->SetTable(u"app_start");
  writer->AddString(u"program", u"caller");
  writer->AddString(u"version", u"1.0");
  writer->AddInt(u"pid", 2);
  writer->AddInt(u"elevated", 0);
  int sent = writer->SendNow();
  writer->Release();
  SetLogHandler(nullptr, nullptr, QTELREC_LOG_OFF);
  if (sent != 1) {
    std::fprintf(stderr, "not delivered\n");
    return 1;
  }
  std::puts("delivered");
  return 0;
}
