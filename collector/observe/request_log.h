// The request log: one line per request on standard error (method, path, status, what the
// route tells, the time taken), and the collector's own lines (start, stop, trouble). Every
// text taken from a request is escaped (any byte outside printable ASCII, and the backslash and
// double quote, as \xNN) and bounded, so a request can neither forge a line nor send the
// terminal a control sequence. Thread-safe: lines never interleave. A line is written at once,
// or, while another thread is writing, by that thread right after, together with the others
// that came meanwhile (one write for many lines under load).
#ifndef QTELREC_COLLECTOR_OBSERVE_REQUEST_LOG_H_
#define QTELREC_COLLECTOR_OBSERVE_REQUEST_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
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
  // Writes the line (with its end), or leaves it to the thread writing now.
  void Put(std::string_view line);

  std::ostream* out_;
  std::mutex mutex_;
  std::condition_variable room_;  // a line waits here while too much is left to write
  std::string pending_;           // lines for the thread writing now
  bool writing_ = false;
};

}  // namespace qtelrec::collector

#endif  // QTELREC_COLLECTOR_OBSERVE_REQUEST_LOG_H_
