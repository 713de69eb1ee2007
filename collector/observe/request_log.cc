#include "collector/observe/request_log.h"

#include <mutex>
#include <sstream>

namespace qtelrec::collector {

namespace {

std::mutex g_lines;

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
  std::ostringstream line;
  line << (method.empty() ? std::string("-") : EscapeForLog(method, 16)) << " "
       << (path.empty() ? std::string("-") : EscapeForLog(path, 256)) << " " << status;
  // The detail is the routes' own ("stored=1 refused=\"...\""): its quotes and spaces stay;
  // what it carries from outside (a store's message) cannot break the line.
  std::string shown;
  for (char c : detail.substr(0, 1024)) {
    if (c == '"') {
      shown.push_back(c);
    } else {
      shown += EscapeForLog(std::string_view(&c, 1), 1, true);
    }
  }
  if (!shown.empty()) line << " " << shown;
  line << " " << took.count() / 1000 << "." << (took.count() / 100) % 10 << "ms\n";
  std::lock_guard<std::mutex> lock(g_lines);
  *out_ << line.str() << std::flush;
}

void RequestLog::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lines);
  *out_ << EscapeForLog(text, 4096, true) << "\n" << std::flush;
}

}  // namespace qtelrec::collector
