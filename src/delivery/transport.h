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

// The largest reply the module takes from a server: a collection or survey reply is at most
// what its 16-bit length field can state; a legacy reply (a few short lines) gets the same
// bound. Past it the transfer is stopped and the post fails.
constexpr size_t kMaxReplyBytes = 65535 + 7;

// What the server sends is bounded as it arrives: past its limit a sink keeps nothing more,
// answers OnData with 1 (a helper that honours it stops the transfer; one that does not still
// costs no memory or disk) and the operation counts as failed.

// Collects the response body in the caller's byte string, up to `limit` bytes. GetReceived
// answers 0.
class MemorySink final : public ResponseSink {
 public:
  explicit MemorySink(std::string* bytes, size_t limit = kMaxReplyBytes)
      : bytes_(bytes), limit_(limit) {}
  virtual ~MemorySink() = default;
  void Unused0() override {}
  int OnData(const void* bytes, int32_t count) override;
  int Query() override { return 0; }
  int GetReceived() override { return 0; }
  // More than the limit arrived, or the bytes could not be kept.
  bool overflowed() const { return overflowed_; }

 private:
  std::string* bytes_;
  size_t limit_;
  bool overflowed_ = false;
};

// Writes the response body to a file, created (or emptied) when the sink is made, up to
// `limit` bytes. Counts the bytes even when the file could not be opened.
class FileSink final : public ResponseSink {
 public:
  FileSink(std::u16string_view path, uint64_t limit);
  virtual ~FileSink() = default;
  void Unused0() override {}
  int OnData(const void* bytes, int32_t count) override;
  int Query() override { return 0; }
  int GetReceived() override { return total_; }
  bool is_open() const { return file_ != nullptr; }
  // The bytes that reached the file.
  uint64_t written() const { return written_; }
  // Past the limit, or a write failed: the file does not hold the response.
  bool failed() const { return failed_; }
  // Closes the file; false when the file does not hold the whole response.
  bool Finish();

 private:
  std::unique_ptr<platform::WritableFile> file_;
  uint64_t limit_;
  uint64_t written_ = 0;
  int32_t total_ = 0;
  bool failed_ = false;
};

// A use of the HTTP helper by a caller of the module: an interface object that can send, made
// by the factory, for its life, or a legacy export that posts, for its call. Once a request has
// loaded the helper it stays loaded (with its keeper, and so its connections) while any use is
// under way. Where the platform lets the module's own unload unload other modules (POSIX), it
// stays until that unload, so a host that releases its objects between sends keeps it and its
// connections. Elsewhere (Windows, where the loader lock is held there) every holder's helper is
// unloaded when the last use ends, on that caller's thread. Requests made outside any use
// (tests of the parts) leave the helper loaded until tear-down.
class HelperUse {
 public:
  HelperUse() = default;
  explicit HelperUse(bool begin) {
    if (begin) Begin();
  }
  ~HelperUse() { End(); }
  HelperUse(const HelperUse&) = delete;
  HelperUse& operator=(const HelperUse&) = delete;
  void Begin();
  void End();

 private:
  bool active_ = false;
};

// Forgets every holder's helper without running anything of it (Windows, at a FreeLibrary
// unload with a use still under way: what is loaded stays loaded).
void AbandonHelpers();

// Posts the body and appends the reply bytes to `reply` (time-out 30000). The result of
// Perform, or 0 when no request could be made or the reply exceeded kMaxReplyBytes; then
// *no_helper (when given) tells whether it was for want of an HTTP helper.
int PostForReply(const char16_t* url, const void* body, int32_t size, std::string* reply,
                 bool* no_helper = nullptr);

// Fetches the URL into the file at `target` (created or emptied first; time-out 60000). 0 as
// well when more than `limit` bytes arrived (writing stops there) or the file could not be
// written whole.
int DownloadToFile(const char16_t* url, std::u16string_view target, uint64_t limit);

// The legacy channel's post: an ANSI URL and the caller's time-out; 0 as well past
// kMaxReplyBytes.
int LegacyPost(const char* url, const void* body, int32_t size, int32_t timeout,
               std::string* reply);

// The body of a reply behind its 7-byte header (16-bit length of the whole reply, a format
// byte, the CRC-32 of the body), and the format byte. False when the reply is 7 bytes or
// shorter, its length field is not its size, or the CRC-32 fails.
bool ReplyBody(const std::string& reply, std::string_view* body, uint8_t* format);

// Why a reply is not one (for the log): its size, length field, CRC-32 or format byte; empty
// when it is sound.
std::string ReplyProblem(const std::string& reply);

// The upload and download holders, created on first use.
TransportHolder* UploadTransport();
TransportHolder* DownloadTransport();

}  // namespace qtelrec

#endif  // QTELREC_DELIVERY_TRANSPORT_H_
