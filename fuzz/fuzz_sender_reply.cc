// Any reply of the collection server, as the report sender checks and reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "delivery/uploader.h"
#include "env/key_value_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  if (qtelrec::ReplyText(std::string(reinterpret_cast<const char*>(data), size), &text)) {
    qtelrec::KeyValueStore reply;
    reply.Parse(text);
    reply.GetInt(u"common", u"result", 0);
    reply.GetString(u"common", u"time", u"");
  }
  return 0;
}
