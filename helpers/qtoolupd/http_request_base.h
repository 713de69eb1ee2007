// What both builds of the HTTP helper share: the request object's positions, which only record
// the settings until Perform hands them to the transport, the time-out rule, and the export
// that hands out requests. A transport derives from RequestBase and implements Run.
#ifndef QTELREC_HELPERS_QTOOLUPD_HTTP_REQUEST_BASE_H_
#define QTELREC_HELPERS_QTOOLUPD_HTTP_REQUEST_BASE_H_

#include <cstdint>
#include <new>
#include <string>

#include "qtelrec/http_helper.h"

#if defined(_WIN32)
#define QTOOLUPD_API extern "C" __declspec(dllexport)
#else
#define QTOOLUPD_API extern "C" __attribute__((visibility("default")))
#endif

namespace qtoolupd {

inline std::u16string Text(const char16_t* text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

inline bool EqualsIgnoringCase(const std::u16string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    char16_t x = a[i], y = static_cast<unsigned char>(b[i]);
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return i == a.size() && b[i] == 0;
}

// Time-outs below 1000 are seconds, the others milliseconds; 0 or less the default.
inline long TimeoutMilliseconds(int32_t timeout) {
  if (timeout <= 0) return 60000;
  return timeout < 1000 ? static_cast<long>(timeout) * 1000 : timeout;
}

class RequestBase : public qtelrec::HttpRequest {
 public:
  virtual ~RequestBase() = default;

  void Unused0() override {}
  int SetMethod(const char16_t* method) override {
    method_ = Text(method);
    return 0;
  }
  int SetTimeout(int32_t timeout) override {
    timeout_ = timeout;
    return 0;
  }
  int SetBody(const void* body, int32_t size, int32_t third) override {
    body_.assign(static_cast<const char*>(body), body == nullptr || size < 0 ? 0 : size);
    body_third_ = third;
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
      return Run(Text(url));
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

 protected:
  // Performs the request; 1 only when a complete response with a 2xx status arrived.
  virtual int Run(const std::u16string& url) = 0;

  bool IsPost() const { return EqualsIgnoringCase(method_, "post"); }
  // The method as set (empty when none was), the time-out as given, SetBody's third argument
  // (-1 when SetBody was not called).
  const std::u16string& method() const { return method_; }
  int32_t timeout() const { return timeout_; }
  int32_t body_third() const { return body_third_; }
  long timeout_ms() const { return TimeoutMilliseconds(timeout_); }
  const std::string& body() const { return body_; }

  // Hands a piece of a successful response's body to the sink. False when the sink answers
  // non-zero (it wants no more: the transfer is to stop and the request fails).
  bool Deliver(const char* data, size_t n) {
    if (sink_ == nullptr) return true;
    for (size_t done = 0; done < n;) {
      size_t piece = n - done > 0x40000000 ? 0x40000000 : n - done;
      if (sink_->OnData(data + done, static_cast<int32_t>(piece)) != 0) return false;
      done += piece;
    }
    return true;
  }

 private:
  std::u16string method_;
  int32_t timeout_ = 0;
  std::string body_;
  int32_t body_third_ = -1;
  qtelrec::ResponseSink* sink_ = nullptr;
};

// The body of the export "CreateInstance" for a transport's request class.
template <typename Request>
int CreateRequest(const QtGuid* iid, void** object) {
  if (object == nullptr) return 0;
  *object = nullptr;
  if (!qtelrec::IsHttpRequestIid(iid)) return 0;
  auto* request = new (std::nothrow) Request();
  if (request == nullptr) return 0;
  *object = static_cast<qtelrec::HttpRequest*>(request);
  return 1;
}

}  // namespace qtoolupd

#endif  // QTELREC_HELPERS_QTOOLUPD_HTTP_REQUEST_BASE_H_
