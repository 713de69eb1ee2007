// Fills a product's cache folder with real cache files: COUNT records of TABLE, each with its
// own values (so each its own checksum and name), written by the module's own SaveToCache
// under the names it gives them. The table must have the fields "n" (int) and "s" (string).
// For the benchmarks that need a full cache folder.
//
//   qtelrec_fill_cache MODULE TABLE COUNT      (QTELREC_SYSTEM_ROOT names the system root)
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qtelrec/qtelrec.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODULE TABLE COUNT\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto factory = reinterpret_cast<void* (*)(const char16_t*)>(dlsym(module, "GetExportInterface"));
  auto* w = static_cast<qtelrec::RecordWriter*>(factory(QTELREC_ID_RECORD_WRITER));
  if (w == nullptr || w->Init() != 1) {
    std::fprintf(stderr, "the record writer could not be made ready\n");
    return 1;
  }
  std::string table_name = argv[2];
  std::u16string table(table_name.begin(), table_name.end());
  long count = std::atol(argv[3]);
  for (long i = 0; i < count; ++i) {
    std::string text = "event " + std::to_string(i * 7919 % 100003) + " of a program of the suite";
    std::u16string wide(text.begin(), text.end());
    w->Reset();
    w->SetTable(table.c_str());
    w->AddInt(u"n", static_cast<int32_t>(i));
    w->AddString(u"s", wide.c_str());
    if (w->SaveToCache(0) != 1) {
      std::fprintf(stderr, "record %ld could not be saved\n", i);
      return 1;
    }
  }
  w->Release();
  return 0;
}
