// The HTTP helper module over WinHTTP, the Windows build of the libcurl one: the same request
// object (http_request_base.h) and the same rules. A request fetches its URL (the default
// method) or posts its body ("Post"), over http or https (TLS 1.2 or later) only, without
// following redirects, and delivers the body of a 2xx response to its sink in order. Perform is
// non-zero only when a complete 2xx response arrived: a body shorter than its Content-Length
// fails.
//
// Deadline: a request runs asynchronously, and the caller's thread waits for each of its steps
// (sending, the response's headers, each piece of the body) with what is left of one deadline
// for the whole transfer; when it passes, the request is closed, which ends the transfer however
// slowly the server trickles its headers or its body.
//
// Connections: while any request object of this helper exists, the helper keeps one WinHTTP
// session and, in it, one connection handle per server, so that requests in a row reuse the
// connection WinHTTP keeps alive, with nothing else on the wire changed; the last request object
// to go closes them, on its caller's thread (the telemetry module keeps one object unused for as
// long as it keeps the helper loaded, and disposes of it before it unloads the helper). Nothing
// of WinHTTP runs at unload, inside the loader's lock.
//
// Thread rules: a request object serves one thread at a time; objects on different threads may
// run at once and share the session.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "http_request_base.h"
#include "platform/win32/static_runtime.h"

namespace {

std::wstring W(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// The session and its connections (see above).
class Connections {
 public:
  // A request object came or went; the last to go closes the session and its connections.
  void Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++objects_;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--objects_ > 0) return;
    for (auto& entry : connections_) WinHttpCloseHandle(entry.second);
    connections_.clear();
    if (session_ != nullptr) WinHttpCloseHandle(session_);
    session_ = nullptr;
  }
  // The connection handle for a server, made with the session when missing; null when WinHTTP
  // refuses. REQUIRES: the caller holds a request object.
  HINTERNET To(const std::wstring& host, INTERNET_PORT port) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ == nullptr) session_ = OpenSession();
    if (session_ == nullptr) return nullptr;
    auto key = std::make_pair(host, port);
    auto it = connections_.find(key);
    if (it != connections_.end()) return it->second;
    HINTERNET connection = WinHttpConnect(session_, host.c_str(), port, 0);
    if (connection != nullptr) connections_.emplace(key, connection);
    return connection;
  }

 private:
  static HINTERNET OpenSession() {
    HINTERNET session = WinHttpOpen(L"qtoolupd", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                    WINHTTP_FLAG_ASYNC);
    if (session == nullptr) return nullptr;
    // TLS 1.2 or later; TLS 1.3 where the system has it.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof protocols)) {
        WinHttpCloseHandle(session);
        return nullptr;
      }
    }
    return session;
  }

  std::mutex mutex_;
  int objects_ = 0;
  HINTERNET session_ = nullptr;
  std::map<std::pair<std::wstring, INTERNET_PORT>, HINTERNET> connections_;
};

Connections g_connections;

// One asynchronous request as WinHTTP's callback sees it: each step's outcome and the piece of
// body read. Held by the request and by WinHTTP, whose last callback for the handle gives its
// hold back: a transfer cut off at its deadline may still be wound down after the request has
// returned, and its memory stays until then.
struct Transfer {
  Transfer()
      : step(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        closed(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Transfer() {
    if (step != nullptr) CloseHandle(step);
    if (closed != nullptr) CloseHandle(closed);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void Done(DWORD what, DWORD count, DWORD failure) {
    status.store(what);
    bytes.store(count);
    error.store(failure);
    SetEvent(step);
  }
  void Drop() {
    if (holds.fetch_sub(1) == 1) delete this;
  }

  HANDLE step;    // auto-reset: a step completed or failed
  HANDLE closed;  // set by the handle's last callback
  std::atomic<int> holds{2};
  std::atomic<DWORD> status{0};
  std::atomic<DWORD> bytes{0};
  std::atomic<DWORD> error{0};
  char buffer[16384];
};

// Callbacks running now. A handle's last callback signals its close from inside this module's
// code and then still has to return through it: whoever waits for the close waits for this to
// reach zero as well before this module may be unloaded.
std::atomic<int> g_in_callback{0};

struct InCallback {
  InCallback() { g_in_callback.fetch_add(1); }
  ~InCallback() { g_in_callback.fetch_sub(1); }
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  InCallback running;
  auto* transfer = reinterpret_cast<Transfer*>(context);
  if (transfer == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      transfer->Done(status, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      transfer->Done(status, info != nullptr ? *static_cast<DWORD*>(info) : 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      transfer->Done(status, length, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      transfer->Done(status, 0,
                     info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      SetEvent(transfer->closed);
      transfer->Drop();  // the last callback for the handle
      break;
    default:
      break;
  }
}

// A request handle with its transfer. Closing it cancels what is under way; a request that
// ended cleanly sees WinHTTP's last callback at once, one cut off may see it only when WinHTTP
// has wound the transfer down (Wine's WinHTTP waits for the server). Should that callback
// still be to come, this module stays loaded for good, so that the callback finds its code.
class RequestHandle {
 public:
  RequestHandle(HINTERNET handle, Transfer* transfer) : handle_(handle), transfer_(transfer) {}
  ~RequestHandle() {
    WinHttpCloseHandle(handle_);
    if (WaitForSingleObject(transfer_->closed, pending_ ? 0 : 2000) != WAIT_OBJECT_0 ||
        !CallbacksReturned()) {
      HMODULE self = nullptr;
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&g_connections), &self);
    }
    transfer_->Drop();
  }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  HINTERNET get() const { return handle_; }
  // Whether every callback under way has returned (within 2 s).
  static bool CallbacksReturned() {
    for (int i = 0; i < 2000 && g_in_callback.load() != 0; ++i) Sleep(1);
    return g_in_callback.load() == 0;
  }
  // Whether a step is under way on the handle (it is left to WinHTTP when the request ends).
  void Pending(bool pending) { pending_ = pending; }

 private:
  HINTERNET handle_;
  Transfer* transfer_;
  bool pending_ = false;
};

class WinHttpRequest final : public qtoolupd::RequestBase {
 public:
  WinHttpRequest() { g_connections.Enter(); }
  ~WinHttpRequest() override { g_connections.Leave(); }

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

    // One deadline for the whole transfer, as the curl helper has.
    int ms = static_cast<int>(timeout_ms());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto left = [&]() -> DWORD {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      return rest > 0 ? static_cast<DWORD>(rest) : 0;
    };

    HINTERNET connection = g_connections.To(host, parts.nPort);
    if (connection == nullptr) return 0;
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    auto* transfer = new (std::nothrow) Transfer();
    if (transfer == nullptr) return 0;
    if (transfer->step == nullptr || transfer->closed == nullptr) {
      delete transfer;
      return 0;
    }
    HINTERNET opened = WinHttpOpenRequest(connection, IsPost() ? L"POST" : L"GET", path.c_str(),
                                          nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (opened == nullptr) {
      delete transfer;
      return 0;
    }
    // The callback and the transfer first, so that every later callback, the last included,
    // finds the transfer.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(transfer);
    if (WinHttpSetStatusCallback(opened, &OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                     WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK ||
        !WinHttpSetOption(opened, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      WinHttpCloseHandle(opened);  // no callback can reach the transfer: it goes at once
      delete transfer;
      return 0;
    }
    RequestHandle request(opened, transfer);
    // No redirect is followed; WinHTTP's own waits are no longer than the deadline (ours ends
    // the transfer first).
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD wait = static_cast<DWORD>(ms);
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
        !WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait,
                          sizeof wait) ||
        !WinHttpSetTimeouts(request.get(), ms, ms, ms, ms)) {
      return 0;
    }
    // Waits for the step under way to end as `expected`, within what is left of the deadline.
    auto step = [&](DWORD expected) {
      DWORD rest = left();
      request.Pending(true);
      if (rest == 0 || WaitForSingleObject(transfer->step, rest) != WAIT_OBJECT_0) return false;
      request.Pending(false);
      return transfer->status.load() == expected;
    };

    const wchar_t* headers = IsPost() ? L"Content-Type: application/octet-stream\r\n" : nullptr;
    DWORD size = static_cast<DWORD>(body().size());
    void* data = size == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body().data());
    if (!WinHttpSendRequest(request.get(), headers,
                            headers == nullptr ? 0 : static_cast<DWORD>(-1), data, size, size,
                            context) ||
        !step(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE) ||
        !WinHttpReceiveResponse(request.get(), nullptr) ||
        !step(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)) {
      return 0;
    }
    DWORD status = 0;
    DWORD length = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                             WINHTTP_NO_HEADER_INDEX)) {
      return 0;
    }
    if (status < 200 || status >= 300) return 0;  // a refused reply's body is not read
    DWORD declared = 0;
    length = sizeof declared;
    bool has_length =
        WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &declared, &length,
                            WINHTTP_NO_HEADER_INDEX) != 0;
    uint64_t received = 0;
    for (;;) {
      // Only what has arrived is asked for, so that no read waits for more than the server
      // has sent.
      if (!WinHttpQueryDataAvailable(request.get(), nullptr) ||
          !step(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE)) {
        return 0;  // failed, or past the deadline
      }
      DWORD available = transfer->bytes.load();
      if (available == 0) break;  // the end of the body
      DWORD want = available < sizeof transfer->buffer ? available : sizeof transfer->buffer;
      if (!WinHttpReadData(request.get(), transfer->buffer, want, nullptr) ||
          !step(WINHTTP_CALLBACK_STATUS_READ_COMPLETE)) {
        return 0;
      }
      DWORD got = transfer->bytes.load();
      if (got == 0) break;
      received += got;
      if (!Deliver(transfer->buffer, got)) return 0;  // the sink wants no more: stop reading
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
