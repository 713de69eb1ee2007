// A test double of the HTTP helper module, built on the real helper's request object: its
// "CreateInstance" hands out requests that record each request and play canned replies, so
// tests can check exact bytes and failures.
//
// Everything goes through files in the folder named by QTELREC_FAKE_HELPER_DIR (tests reach
// them through tests/support/fake_helper.h). Request N (counting from 1 in the file "count") is
// recorded as request-N.txt (method, time-out, URL, body size, SetBody's third argument) and
// request-N.body. Its reply is reply-N.bin, else reply.bin, else nothing; delivered in pieces of
// the size in the file "chunk" (whole when missing), whatever the sink answers. Perform returns
// the number in result-N, else in "result", else 1.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "http_request_base.h"
#if defined(_WIN32)
#include "platform/win32/static_runtime.h"
#endif

namespace {

std::string Folder() {
  const char* dir = getenv("QTELREC_FAKE_HELPER_DIR");
  return dir == nullptr ? std::string(".") : std::string(dir);
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

class FakeRequest final : public qtoolupd::RequestBase {
 private:
  int Run(const std::u16string& url) override {
    std::string dir = Folder();
    std::string count_text;
    int n = ReadFile(dir + "/count", &count_text) ? std::stoi(count_text) + 1 : 1;
    WriteFile(dir + "/count", std::to_string(n));
    std::string tag = std::to_string(n);
    std::string shown_method = method().empty() ? "(default)" : Narrow(method());
    WriteFile(dir + "/request-" + tag + ".txt",
              "method=" + shown_method + "\ntimeout=" + std::to_string(timeout()) +
                  "\nurl=" + Narrow(url) + "\nsize=" + std::to_string(body().size()) +
                  "\nthird=" + std::to_string(body_third()) + "\n");
    WriteFile(dir + "/request-" + tag + ".body", body());
    std::string reply;
    if (ReadFile(dir + "/reply-" + tag + ".bin", &reply) || ReadFile(dir + "/reply.bin", &reply)) {
      std::string chunk_text;
      size_t chunk = ReadFile(dir + "/chunk", &chunk_text) ? std::stoul(chunk_text) : reply.size();
      if (chunk == 0) chunk = 1;
      for (size_t at = 0; at < reply.size(); at += chunk) {
        Deliver(reply.data() + at, reply.size() - at < chunk ? reply.size() - at : chunk);
      }
    }
    std::string result;
    if (ReadFile(dir + "/result-" + tag, &result) || ReadFile(dir + "/result", &result)) {
      return std::stoi(result);
    }
    return 1;
  }
};

}  // namespace

QTOOLUPD_API int CreateInstance(const QtGuid* iid, void** object) {
  return qtoolupd::CreateRequest<FakeRequest>(iid, object);
}

#if defined(_WIN32)
QTELREC_WIN32_MODULE_ENTRY(qtelrec::win32::NothingAtDetach)
#endif
