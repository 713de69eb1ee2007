// Any content of qfmt.dat.
#include <cstddef>
#include <cstdint>
#include <string>

#include "format/format_catalogue.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  qtelrec::FormatCatalogue catalogue;
  // Passing c_str() ends the text at the first zero byte.
  catalogue.ParseText(qtelrec::platform::AnsiToUtf16(bytes.c_str()));
  // Looks each parsed table up by its own name and id, then reads each field index below
  // FieldCount; the results are ignored.
  for (const auto& table : catalogue.tables()) {
    catalogue.FindTableByName(table.name);
    catalogue.FindTableById(table.id);
    for (size_t i = 0; i < qtelrec::FieldCount(table); ++i) qtelrec::FieldAt(table, i);
  }
  return 0;
}
