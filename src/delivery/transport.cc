#include "delivery/transport.h"

#include "env/first_use.h"
#include "env/locations.h"
#include "platform/platform.h"

namespace qtelrec {

using platform::Current;
using platform::Status;

namespace {

FirstUse<TransportHolder> g_upload;
FirstUse<TransportHolder> g_download;

// REQUIRES: holder->lock held.
void LoadHelper(TransportHolder* holder) {
  std::u16string path = HostFolder() + u"qtoolupd.dll";
  if (!Current()->ModuleFileExists(path)) {
    std::u16string work = WorkFolder();
    path = work + u"qtoolupd.dll";
    if (work.empty() || !Current()->ModuleFileExists(path)) path = u"qtoolupd.dll";
  }
  holder->module = Current()->LoadModule(path);
  if (holder->module == nullptr) return;
  void* entry = Current()->FindSymbol(holder->module, "CreateInstance");
  holder->create_instance.store(entry, std::memory_order_release);
  holder->loaded.store(entry != nullptr ? 1 : 0, std::memory_order_release);
}

// Runs one request: configure, perform, dispose.
int Run(HttpRequest* request, const char16_t* method, int32_t timeout, const void* body,
        int32_t size, ResponseSink* sink, const char16_t* url) {
  if (method != nullptr) request->SetMethod(method);
  if (body != nullptr) request->SetBody(body, size, 0);
  request->SetTimeout(timeout);
  request->SetSink(sink);
  int result = request->Perform(url);
  request->Dispose();
  return result;
}

}  // namespace

int MemorySink::OnData(const void* bytes, int32_t count) {
  if (bytes != nullptr && count > 0) bytes_->append(static_cast<const char*>(bytes), count);
  return 0;
}

FileSink::FileSink(std::u16string_view path) {
  if (Current()->CreateWritableFile(path, &file_) != Status::kOk) file_.reset();
}

int FileSink::OnData(const void* bytes, int32_t count) {
  if (file_ != nullptr && bytes != nullptr && count > 0) file_->Append(bytes, count);
  if (count > 0) total_ += count;
  return 0;
}

TransportHolder* UploadTransport() {
  return g_upload.Get([] { return std::make_unique<TransportHolder>(); });
}

TransportHolder* DownloadTransport() {
  return g_download.Get([] { return std::make_unique<TransportHolder>(); });
}

HttpRequest* CreateRequest(TransportHolder* holder) {
  if (holder == nullptr) return nullptr;
  if (holder->loaded.load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> lock(holder->lock);
    if (holder->loaded.load(std::memory_order_relaxed) == 0) {
      if (holder->module != nullptr) {
        Current()->UnloadModule(holder->module);  // loaded without the entry: try afresh
        holder->module = nullptr;
      }
      LoadHelper(holder);
    }
  }
  void* entry = holder->create_instance.load(std::memory_order_acquire);
  if (entry == nullptr) return nullptr;
  auto create = reinterpret_cast<QtCreateInstanceFn>(entry);
  static const QtGuid kIid = QTELREC_HTTP_REQUEST_IID_INIT;
  void* object = nullptr;
  create(&kIid, &object);
  return static_cast<HttpRequest*>(object);
}

int PostForReply(const char16_t* url, const void* body, int32_t size, std::string* reply) {
  TransportHolder* holder = UploadTransport();
  if (url == nullptr || body == nullptr) return 0;
  HttpRequest* request = CreateRequest(holder);
  if (request == nullptr) return 0;
  MemorySink sink(reply);
  return Run(request, u"Post", 30000, body, size, &sink, url);
}

int DownloadToFile(const char16_t* url, std::u16string_view target) {
  TransportHolder* holder = DownloadTransport();
  FileSink sink(target);
  if (url == nullptr) return 0;
  HttpRequest* request = CreateRequest(holder);
  if (request == nullptr) return 0;
  return Run(request, nullptr, 60000, nullptr, 0, &sink, url);
}

int LegacyPost(const char* url, const void* body, int32_t size, int32_t timeout,
               std::string* reply) {
  if (body == nullptr || url == nullptr) return 0;
  HttpRequest* request = CreateRequest(LegacyTransport());
  if (request == nullptr) return 0;
  MemorySink sink(reply);
  std::u16string wide = platform::AnsiToUtf16(url);
  return Run(request, u"Post", timeout, body, size, &sink, wide.c_str());
}

}  // namespace qtelrec
