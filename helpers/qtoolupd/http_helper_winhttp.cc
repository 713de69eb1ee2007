// The HTTP helper module over WinHTTP, the Windows build of the libcurl one: the same request
// object (http_request_base.h) and the same rules. A request fetches its URL (the default
// method) or posts its body ("Post"), over http or https only, without following redirects,
// and delivers the body of a 2xx response to its sink in order. Perform is non-zero only when
// a complete 2xx response arrived: a body shorter than its Content-Length fails.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <chrono>
#include <string>

#include "http_request_base.h"
#include "platform/win32/static_runtime.h"

namespace {

std::wstring W(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// Closes a WinHTTP handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

class WinHttpRequest final : public qtoolupd::RequestBase {
 private:
  int Run(const std::u16string& wide_url) override {
    std::wstring url = W(wide_url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return 0;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return 0;
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Handle session(WinHttpOpen(L"qtoolupd", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.get() == nullptr) return 0;
    // One deadline for the whole transfer, as the curl helper has: each wait gets what is left
    // of it, so a server that trickles its answer is cut off however often it sends a byte.
    int ms = static_cast<int>(timeout_ms());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto left = [&] {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      return static_cast<int>(rest > 0 ? rest : 0);
    };
    WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (connection.get() == nullptr) return 0;
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    Handle request(WinHttpOpenRequest(connection.get(), IsPost() ? L"POST" : L"GET", path.c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      flags));
    if (request.get() == nullptr) return 0;
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // The wait for the response's headers takes the time asked, not WinHTTP's 90 s.
    DWORD header_wait = static_cast<DWORD>(ms);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &header_wait,
                     sizeof header_wait);

    const wchar_t* headers = IsPost() ? L"Content-Type: application/octet-stream\r\n" : nullptr;
    DWORD size = static_cast<DWORD>(body().size());
    void* data = size == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body().data());
    if (!WinHttpSendRequest(request.get(), headers, headers == nullptr ? 0 : static_cast<DWORD>(-1),
                            data, size, size, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
      return 0;
    }
    DWORD status = 0;
    DWORD length = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                             WINHTTP_NO_HEADER_INDEX)) {
      return 0;
    }
    bool success = status >= 200 && status < 300;
    if (!success) return 0;  // a refused reply's body is not read
    DWORD declared = 0;
    length = sizeof declared;
    bool has_length =
        WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &declared, &length,
                            WINHTTP_NO_HEADER_INDEX) != 0;
    uint64_t received = 0;
    char buffer[16384];
    for (;;) {
      int rest = left();
      if (rest == 0) return 0;  // past the deadline
      WinHttpSetTimeouts(request.get(), rest, rest, rest, rest);
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &got)) return 0;
      if (got == 0) break;
      received += got;
      if (!Deliver(buffer, got)) return 0;  // the sink wants no more: stop reading
    }
    if (has_length && received != declared) return 0;
    return 1;
  }
};

// WinHTTP keeps connections, sockets and worker threads of its own; unloaded and loaded again
// with this helper, it was seen to hand out dead sockets. It stays for the life of the process.
struct PinWinHttp {
  PinWinHttp() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"winhttp.dll", &module);
  }
} g_pin_winhttp;

}  // namespace

QTOOLUPD_API int CreateInstance(const QtGuid* iid, void** object) {
  return qtoolupd::CreateRequest<WinHttpRequest>(iid, object);
}

QTELREC_WIN32_MODULE_ENTRY(qtelrec::win32::NothingAtDetach)
