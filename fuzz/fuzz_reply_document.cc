// Any text given to the lenient reader of legacy replies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "env/reply_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qtelrec::ReplyDocument doc;
  doc.LoadText(std::string(reinterpret_cast<const char*>(data), size));
  doc.ResultCode();
  doc.ReplyTime();
  return 0;
}
