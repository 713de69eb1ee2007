// The request log: one line per request on standard error (method, path, status, what the
// route tells, the time taken), and the collector's own lines (start, stop, trouble). Every
// text taken from a request is escaped (any byte outside printable ASCII, and the backslash and
// double quote, as \xNN) and bounded, so a request can neither forge a line nor send the
// terminal a control sequence. Thread-safe: lines never interleave.
#ifndef QTELREC_COLLECTOR_OBSERVE_REQUEST_LOG_H_
#define QTELREC_COLLECTOR_OBSERVE_REQUEST_LOG_H_

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace qtelrec::collector {

// `text` with every byte outside 0x21-0x7E (and "\" and '"') written as \xNN; cut to `limit`
// bytes of the original and "..." when longer. With `spaces`, a space stays a space.
std::string EscapeForLog(std::string_view text, size_t limit, bool spaces = false);

class RequestLog {
 public:
  explicit RequestLog(std::ostream* out) : out_(out) {}
  // "METHOD PATH STATUS DETAIL N.Nms": method and path escaped as they came ("-" when none
  // could be read), the detail escaped with its spaces kept.
  void Request(std::string_view method, std::string_view path, int status,
               std::string_view detail, std::chrono::microseconds took);
  // A line of the collector's own.
  void Line(const std::string& text);

 private:
  std::ostream* out_;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_OBSERVE_REQUEST_LOG_H_
