// The HTTP helper module over libcurl: "CreateInstance" hands out request objects for the
// request interface identifier. A request fetches its URL (the default method) or posts its
// body ("Post"), over http or https only, without following redirects, and delivers the body of
// a 2xx response to its sink in order. Perform is non-zero only when a complete 2xx response
// arrived. Each request belongs to one thread; requests on different threads share nothing.
#include <curl/curl.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "qtelrec/http_helper.h"

#if defined(_WIN32)
#define QTOOLUPD_API extern "C" __declspec(dllexport)
#else
#define QTOOLUPD_API extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::string ToUtf8(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char16_t* p = text; *p != 0; ++p) {
    char32_t cp = *p;
    if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return i == a.size() && b[i] == 0;
}

// Time-outs below 1000 are seconds, the others milliseconds; 0 or less the default.
long TimeoutMilliseconds(int32_t timeout) {
  if (timeout <= 0) return 60000;
  return timeout < 1000 ? static_cast<long>(timeout) * 1000 : timeout;
}

class CurlRequest final : public qtelrec::HttpRequest {
 public:
  virtual ~CurlRequest() = default;

  void Unused0() override {}
  int SetMethod(const char16_t* method) override {
    method_ = ToUtf8(method);
    return 0;
  }
  int SetTimeout(int32_t timeout) override {
    timeout_ = timeout;
    return 0;
  }
  int SetBody(const void* body, int32_t size, int32_t) override {
    body_.assign(static_cast<const char*>(body), body == nullptr || size < 0 ? 0 : size);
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
    try {
      return Run(ToUtf8(url));
    } catch (...) {
      return 0;
    }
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
  static size_t OnBody(char* data, size_t size, size_t count, void* self_pointer) {
    auto* self = static_cast<CurlRequest*>(self_pointer);
    size_t n = size * count;
    if (!self->status_known_) {
      long status = 0;
      curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &status);
      self->success_ = status >= 200 && status < 300;
      self->status_known_ = true;
    }
    // Only the body of a successful response reaches the sink.
    if (self->success_ && self->sink_ != nullptr && n > 0) {
      for (size_t done = 0; done < n;) {
        size_t piece = n - done > 0x40000000 ? 0x40000000 : n - done;
        self->sink_->OnData(data + done, static_cast<int32_t>(piece));
        done += piece;
      }
    }
    return n;
  }

  int Run(const std::string& url) {
    curl_ = curl_easy_init();
    if (curl_ == nullptr) return 0;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, TimeoutMilliseconds(timeout_));
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, TimeoutMilliseconds(timeout_));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlRequest::OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    struct curl_slist* headers = nullptr;
    if (EqualsIgnoringCase(method_, "post")) {
      headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }
    CURLcode code = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
    curl_slist_free_all(headers);
    return code == CURLE_OK && status >= 200 && status < 300 ? 1 : 0;
  }

  std::string method_;
  int32_t timeout_ = 0;
  std::string body_;
  qtelrec::ResponseSink* sink_ = nullptr;
  CURL* curl_ = nullptr;
  bool status_known_ = false;
  bool success_ = false;
};

std::once_flag g_curl_init;

}  // namespace

QTOOLUPD_API int CreateInstance(const QtGuid* iid, void** object) {
  if (object == nullptr) return 0;
  *object = nullptr;
  if (!qtelrec::IsHttpRequestIid(iid)) return 0;
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto* request = new (std::nothrow) CurlRequest();
  if (request == nullptr) return 0;
  *object = static_cast<qtelrec::HttpRequest*>(request);
  return 1;
}
