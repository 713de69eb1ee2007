#include "frame/factory.h"

#include <new>

#include "capture/record_decoder.h"
#include "capture/record_writer.h"
#include "delivery/report_sender.h"
#include "env/no_throw.h"
#include "env/text.h"
#include "publicinfo/public_info.h"

namespace qtelrec {

void* CreateInterface(const char16_t* identifier) noexcept {
  return NoThrow<void*>(nullptr, [&]() -> void* {
    if (identifier == nullptr) return nullptr;
    std::u16string_view id = FromCString(identifier);
    // Each object is returned as a pointer to its interface, which is where its table lies.
    // The two that can send hold the HTTP helper for their life (HelperUse).
    if (EqualsIgnoreAsciiCase(id, QTELREC_ID_RECORD_WRITER)) {
      auto* writer = new (std::nothrow) RecordWriterImpl();
      if (writer != nullptr) writer->helper_use().Begin();
      return static_cast<RecordWriter*>(writer);
    }
    if (EqualsIgnoreAsciiCase(id, QTELREC_ID_REPORT_SENDER)) {
      auto* sender = new (std::nothrow) ReportSenderImpl();
      if (sender != nullptr) sender->helper_use().Begin();
      return static_cast<ReportSender*>(sender);
    }
    if (EqualsIgnoreAsciiCase(id, QTELREC_ID_RECORD_DECODER)) {
      return static_cast<RecordDecoder*>(new (std::nothrow) RecordDecoderImpl());
    }
    if (EqualsIgnoreAsciiCase(id, QTELREC_ID_PUBLIC_INFO)) {
      return static_cast<PublicInfo*>(new (std::nothrow) PublicInfoImpl());
    }
    return nullptr;
  });
}

}  // namespace qtelrec
