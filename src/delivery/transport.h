// The HTTP transport: every request goes through the suite's helper module (qtoolupd.dll),
// found beside the host program, then under the suite's work folder, then by the system's
// module search. Three holders load the helper independently (legacy, upload, download); each
// holder's lock guards only its loading, so after that operations on different threads share
// nothing here. Every operation blocks its caller until the request is done.
#ifndef QTELREC_DELIVERY_TRANSPORT_H_
#define QTELREC_DELIVERY_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "delivery/transport_holder.h"
#include "platform/platform.h"
#include "qtelrec/http_helper.h"

namespace qtelrec {

// Collects the response body in the caller's byte string. GetReceived answers 0.
class MemorySink final : public ResponseSink {
 public:
  explicit MemorySink(std::string* bytes) : bytes_(bytes) {}
  virtual ~MemorySink() = default;
  void Unused0() override {}
  int OnData(const void* bytes, int32_t count) override;
  int Query() override { return 0; }
  int GetReceived() override { return 0; }

 private:
  std::string* bytes_;
};

// Writes the response body to a file, created (or emptied) when the sink is made. Counts the
// bytes even when the file could not be opened.
class FileSink final : public ResponseSink {
 public:
  explicit FileSink(std::u16string_view path);
  virtual ~FileSink() = default;
  void Unused0() override {}
  int OnData(const void* bytes, int32_t count) override;
  int Query() override { return 0; }
  int GetReceived() override { return total_; }
  bool is_open() const { return file_ != nullptr; }

 private:
  std::unique_ptr<platform::WritableFile> file_;
  int32_t total_ = 0;
};

// A request object of the holder's helper, loading the helper first if needed; null when
// there is no helper, no "CreateInstance", or it produced nothing.
HttpRequest* CreateRequest(TransportHolder* holder);

// Posts the body and appends the reply bytes to `reply` (time-out 30000). The result of
// Perform, or 0 when no request could be made.
int PostForReply(const char16_t* url, const void* body, int32_t size, std::string* reply);

// Fetches the URL into the file at `target` (created or emptied first; time-out 60000).
int DownloadToFile(const char16_t* url, std::u16string_view target);

// The legacy channel's post: an ANSI URL and the caller's time-out.
int LegacyPost(const char* url, const void* body, int32_t size, int32_t timeout,
               std::string* reply);

// The upload and download holders, created on first use.
TransportHolder* UploadTransport();
TransportHolder* DownloadTransport();

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_TRANSPORT_H_
