// A test double of the HTTP helper module: "CreateInstance" hands out request objects that
// record each request and play canned replies, so tests can check exact bytes and failures.
//
// Everything goes through files in the folder named by QTELREC_FAKE_HELPER_DIR. Request N
// (counting from 1 in the file "count") is recorded as request-N.txt (method, time-out, URL,
// body size) and request-N.body. Its reply is reply-N.bin, else reply.bin, else nothing;
// delivered in pieces of the size in the file "chunk" (whole when missing). Perform returns
// the number in result-N, else in "result", else 1.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qtelrec/http_helper.h"
#if defined(_WIN32)
#include "platform/win32/pin_runtime.h"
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

std::string Narrow(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) {
    out.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  }
  return out;
}

class FakeRequest final : public qtelrec::HttpRequest {
 public:
  virtual ~FakeRequest() = default;
  void Unused0() override {}
  int SetMethod(const char16_t* method) override {
    method_ = Narrow(method);
    return 0;
  }
  int SetTimeout(int32_t timeout) override {
    timeout_ = timeout;
    return 0;
  }
  int SetBody(const void* body, int32_t size, int32_t zero) override {
    body_.assign(static_cast<const char*>(body), size < 0 ? 0 : size);
    zero_ = zero;
    return 0;
  }
  int Reserved4() override { return 0; }
  int Reserved5() override { return 0; }
  int SetSink(qtelrec::ResponseSink* sink) override {
    sink_ = sink;
    return 0;
  }
  int Reserved7() override { return 0; }
  int Perform(const char16_t* url) override {
    std::string dir = Folder();
    std::string count_text;
    int n = ReadFile(dir + "/count", &count_text) ? std::stoi(count_text) + 1 : 1;
    WriteFile(dir + "/count", std::to_string(n));
    std::string tag = std::to_string(n);
    WriteFile(dir + "/request-" + tag + ".txt",
              "method=" + method_ + "\ntimeout=" + std::to_string(timeout_) +
                  "\nurl=" + Narrow(url) + "\nsize=" + std::to_string(body_.size()) +
                  "\nthird=" + std::to_string(zero_) + "\n");
    WriteFile(dir + "/request-" + tag + ".body", body_);
    std::string reply;
    if (ReadFile(dir + "/reply-" + tag + ".bin", &reply) || ReadFile(dir + "/reply.bin", &reply)) {
      std::string chunk_text;
      size_t chunk = ReadFile(dir + "/chunk", &chunk_text) ? std::stoul(chunk_text) : reply.size();
      if (chunk == 0) chunk = 1;
      for (size_t at = 0; at < reply.size() && sink_ != nullptr; at += chunk) {
        size_t piece = reply.size() - at < chunk ? reply.size() - at : chunk;
        sink_->OnData(reply.data() + at, static_cast<int32_t>(piece));
      }
    }
    std::string result;
    if (ReadFile(dir + "/result-" + tag, &result) || ReadFile(dir + "/result", &result)) {
      return std::stoi(result);
    }
    return 1;
  }
  int Reserved9() override { return 0; }
  int Reserved10() override { return 0; }
  int Reserved11() override { return 0; }
  int Reserved12() override { return 0; }
  int Reserved13() override { return 0; }
  int Reserved14() override { return 0; }
  int Reserved15() override { return 0; }
  int Reserved16() override { return 0; }
  void Dispose() override { delete this; }

 private:
  std::string method_ = "(default)";
  int32_t timeout_ = 0;
  std::string body_;
  int32_t zero_ = -1;
  qtelrec::ResponseSink* sink_ = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int CreateInstance(const QtGuid* iid,
                                                                     void** object) {
  *object = nullptr;
  if (!qtelrec::IsHttpRequestIid(iid)) return 0;
  *object = static_cast<qtelrec::HttpRequest*>(new FakeRequest());
  return 1;
}
