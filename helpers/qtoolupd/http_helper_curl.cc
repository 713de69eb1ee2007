// The HTTP helper module over libcurl: "CreateInstance" hands out request objects for the
// request interface identifier. A request fetches its URL (the default method) or posts its
// body ("Post"), over http or https only, without following redirects, and delivers the body of
// a 2xx response to its sink in order. Perform is non-zero only when a complete 2xx response
// arrived. Each request belongs to one thread. Requests share only the kept easy handles
// below, each used by one request at a time, so that requests in a row reuse a connection.
#include <curl/curl.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "http_request_base.h"
#include "platform/utf8.h"

namespace {

// Easy handles kept between requests. A handle keeps its connections open once a transfer is
// done (curl_easy_reset keeps them too), so requests that follow one another, such as the
// cycles of one upload, a run of batches or the files of a legacy upload, go over one
// connection instead of a new one each; what goes on the wire is the same. A request takes a
// kept handle, or makes one, and gives it back when done: a handle serves one request at a
// time, and up to kSlots are kept (one per thread sending at the same time). A connection that
// failed, or whose response was not read whole, is closed by libcurl and never reused.
//
// After a fork the child forgets the handles it inherited without touching them: their
// connections are the parent's, and two processes writing to one connection would mix their
// requests and take each other's replies.
class KeptHandles {
 public:
  static constexpr int kSlots = 8;

  KeptHandles() = default;
  KeptHandles(const KeptHandles&) = delete;
  KeptHandles& operator=(const KeptHandles&) = delete;
  ~KeptHandles() {
    for (auto& slot : slots_) {
      if (CURL* handle = slot.exchange(nullptr)) curl_easy_cleanup(handle);
    }
  }

  // A handle with every option at its default; null when none could be made.
  CURL* Take() {
    for (auto& slot : slots_) {
      if (CURL* handle = slot.exchange(nullptr)) return handle;
    }
    return curl_easy_init();
  }

  // Gives a handle back for the next request, or cleans it up when every slot is taken.
  void Give(CURL* handle) {
    curl_easy_reset(handle);
    for (auto& slot : slots_) {
      CURL* empty = nullptr;
      if (slot.compare_exchange_strong(empty, handle)) return;
    }
    curl_easy_cleanup(handle);
  }

  // In a forked child: the parent's handles are dropped, never used or cleaned up.
  void ForgetAll() {
    for (auto& slot : slots_) slot.store(nullptr);
  }

 private:
  std::atomic<CURL*> slots_[kSlots] = {};
};

KeptHandles g_kept;

class CurlRequest final : public qtoolupd::RequestBase {
 private:
  // libcurl's write callback. Runs inside libcurl's C frames, so nothing may be thrown out of
  // it: any exception, a sink that wants no more, or a refused response (whose body nobody
  // reads) ends the transfer by taking fewer bytes than offered.
  static size_t OnBody(char* data, size_t size, size_t count, void* self_pointer) noexcept {
    auto* self = static_cast<CurlRequest*>(self_pointer);
    size_t n = size * count;
    try {
      if (!self->status_known_) {
        long status = 0;
        curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &status);
        self->success_ = status >= 200 && status < 300;
        self->status_known_ = true;
      }
      if (!self->success_) return 0;
      if (n > 0 && !self->Deliver(data, n)) return 0;
      return n;
    } catch (...) {
      return 0;
    }
  }

  // Holds a kept easy handle and the header list for the length of one request, whatever path
  // leaves Run, and gives the handle back at the end.
  struct Handles {
    CURL* curl = nullptr;
    struct curl_slist* headers = nullptr;
    ~Handles() {
      if (curl != nullptr) g_kept.Give(curl);
      curl_slist_free_all(headers);
    }
  };

  int Run(const std::u16string& wide_url) override {
    std::string url = qtelrec::platform::Utf16ToUtf8(wide_url);
    Handles handles;
    handles.curl = g_kept.Take();
    curl_ = handles.curl;
    if (curl_ == nullptr) return 0;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeout_ms());
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlRequest::OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    if (IsPost()) {
      handles.headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
      if (handles.headers == nullptr) return 0;
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, handles.headers);
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body().data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body().size()));
    }
    CURLcode code = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_ = nullptr;
    bool ok = code == CURLE_OK && status >= 200 && status < 300;
    if (!ok) {
      LogFailure(
          url, code == CURLE_OK
                   ? "HTTP status " + std::to_string(status)
                   : std::string(curl_easy_strerror(code)) +
                         (status != 0 ? ", HTTP status " + std::to_string(status) : std::string()));
    }
    return ok ? 1 : 0;
  }

  // With the module's diagnostics on standard error (QTELREC_LOG set, QTELREC_LOG_STDERR=1),
  // the helper adds what only it knows: the connection error's text or the HTTP status.
  static void LogFailure(const std::string& url, const std::string& reason) {
    const char* level = std::getenv("QTELREC_LOG");
    const char* to_stderr = std::getenv("QTELREC_LOG_STDERR");
    if (level == nullptr || to_stderr == nullptr || std::strcmp(to_stderr, "1") != 0) return;
    if (strcasecmp(level, "error") != 0 && strcasecmp(level, "info") != 0 &&
        strcasecmp(level, "debug") != 0) {
      return;
    }
    std::time_t now = std::time(nullptr);
    std::tm utc = {};
    gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(stderr, "%s pid=%d error http helper url=%s: %s\n", when,
                 static_cast<int>(getpid()), qtelrec::platform::EscapeControls(url).c_str(),
                 qtelrec::platform::EscapeControls(reason).c_str());
  }

  CURL* curl_ = nullptr;
  bool status_known_ = false;
  bool success_ = false;
};

std::once_flag g_curl_init;

}  // namespace

QTOOLUPD_API int CreateInstance(const QtGuid* iid, void** object) {
  std::call_once(g_curl_init, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    pthread_atfork(nullptr, nullptr, [] { g_kept.ForgetAll(); });
  });
  return qtoolupd::CreateRequest<CurlRequest>(iid, object);
}
