// Any reply of the legacy report server: the survey's headed form and the plain form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "env/reply_document.h"
#include "legacy/legacy_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  std::u16string time;
  qtelrec::CheckSurveyReply(reply, &time);
  qtelrec::ReplyDocument doc;
  doc.LoadText(reply);
  doc.ResultCode();
  return 0;
}
