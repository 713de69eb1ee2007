#include "collector/observe/request_log.h"

namespace qtelrec::collector {

namespace {

// Past this much waiting to be written (a standard error that does not take it), a line waits.
constexpr size_t kMostPending = size_t{1} << 20;

}  // namespace

std::string EscapeForLog(std::string_view text, size_t limit, bool spaces) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c > 0x20 && c < 0x7F && c != '\\' && c != '"') || (spaces && c == ' ')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

void RequestLog::Request(std::string_view method, std::string_view path, int status,
                         std::string_view detail, std::chrono::microseconds took) {
  std::string line = method.empty() ? std::string("-") : EscapeForLog(method, 16);
  line += ' ';
  line += path.empty() ? std::string("-") : EscapeForLog(path, 256);
  line += ' ';
  line += std::to_string(status);
  // The detail is the routes' own ("stored=1 refused=\"...\""): its quotes and spaces stay;
  // what it carries from outside (a store's message) cannot break the line.
  if (!detail.empty()) line += ' ';
  for (char c : detail.substr(0, 1024)) {
    if (c == '"') {
      line.push_back(c);
    } else {
      line += EscapeForLog(std::string_view(&c, 1), 1, true);
    }
  }
  line += ' ';
  line += std::to_string(took.count() / 1000);
  line += '.';
  line += std::to_string((took.count() / 100) % 10);
  line += "ms\n";
  Put(line);
}

void RequestLog::Line(const std::string& text) { Put(EscapeForLog(text, 4096, true) + "\n"); }

void RequestLog::Put(std::string_view line) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return pending_.size() < kMostPending; });
  pending_.append(line);
  if (writing_) return;  // the thread writing now writes it next
  writing_ = true;
  std::string out;
  while (!pending_.empty()) {
    out.clear();
    out.swap(pending_);
    room_.notify_all();
    lock.unlock();
    out_->write(out.data(), static_cast<std::streamsize>(out.size()));
    out_->flush();
    lock.lock();
  }
  writing_ = false;
}

}  // namespace qtelrec::collector
