/*
 * Carries out the module's HTTP posts and downloads through request objects made by a helper
 * module that is loaded when first needed. Each operation picks its holder, gets a request from
 * CreateRequest, and lets Run drive it while a sink takes in the answer and enforces the size
 * limit. HelperUse counts the callers that may send, and the end of the last use can unload the
 * helper from every holder. ReplyBody and ReplyProblem then check the framing of a reply that was
 * received.
 */
#include "delivery/transport.h"

#include "env/diagnostic_log.h"

#include <algorithm>
#include <climits>
#include <initializer_list>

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
    // An empty work folder has already left the bare name in path, so no file test is made; a bare
    // name leaves the finding to LoadModule.
    if (work.empty() || !Current()->ModuleFileExists(path)) path = u"qtoolupd.dll";
  }
  holder->module = Current()->LoadModule(path);
  if (holder->module == nullptr) return;
  void* entry = Current()->FindSymbol(holder->module, "CreateInstance");
  // Stored before loaded is set to 1, so a thread that reads loaded as 1 also sees the entry.
  holder->create_instance.store(entry, std::memory_order_release);
  if (entry != nullptr && holder->keeper == nullptr) {
    static const QtGuid kIid = QTELREC_HTTP_REQUEST_IID_INIT;
    void* object = nullptr;
    reinterpret_cast<QtCreateInstanceFn>(entry)(&kIid, &object);
    holder->keeper = static_cast<HttpRequest*>(object);
  }
  // Without the entry, loaded stays 0 while module stays set; CreateRequest recognises that state,
  // unloads the module and tries again.
  holder->loaded.store(entry != nullptr ? 1 : 0, std::memory_order_release);
}

// The uses under way (HelperUse); guarded by g_use_lock, which is taken before a holder's lock.
StaticLock g_use_lock;
int g_uses = 0;

// REQUIRES: g_use_lock held, or nothing else running in the module.
void ForEachHolder(void (*act)(TransportHolder*)) {
  // Peek is used so that this walk does not create a holder nobody has needed yet; such a holder
  // shows up as null and is skipped.
  for (TransportHolder* holder : {LegacyTransport(), g_upload.Peek(), g_download.Peek()}) {
    if (holder != nullptr) act(holder);
  }
}

// The order matters: the entry is withdrawn first, then the keeper is disposed while the helper's
// code is still loaded, and the module goes last. The fields end as in a new holder, so a later
// request can load the helper again.
void Unload(TransportHolder* holder) {
  std::lock_guard<std::mutex> lock(holder->lock);
  holder->loaded.store(0, std::memory_order_release);
  holder->create_instance.store(nullptr, std::memory_order_release);
  if (holder->keeper != nullptr) holder->keeper->Dispose();
  holder->keeper = nullptr;
  if (holder->module != nullptr) Current()->UnloadModule(holder->module);
  holder->module = nullptr;
}

// Only drops the pointers, without locking or calling the helper. The holder's destructor then
// finds null in both fields and leaves the helper alone too.
void Abandon(TransportHolder* holder) {
  holder->loaded.store(0, std::memory_order_release);
  holder->create_instance.store(nullptr, std::memory_order_release);
  holder->keeper = nullptr;
  holder->module = nullptr;
}

// Runs one request: configure, perform, dispose.
int Run(HttpRequest* request, const char16_t* method, int32_t timeout, const void* body,
        int32_t size, ResponseSink* sink, const char16_t* url) {
  if (method != nullptr) request->SetMethod(method);
  if (body != nullptr) request->SetBody(body, size, 0);
  request->SetTimeout(timeout);
  request->SetSink(sink);
  int result = request->Perform(url);
  // The request is finished with here whatever Perform answered; callers must not touch it after
  // Run. The sink stays theirs and has to live until Perform returns.
  request->Dispose();
  return result;
}

}  // namespace

int MemorySink::OnData(const void* bytes, int32_t count) {
  // Called from the helper's frames: nothing may be thrown from here.
  if (overflowed_) return 1;
  if (bytes == nullptr || count <= 0) return 0;
  // Bytes already in the string count towards the limit, and min keeps the subtraction from
  // wrapping if they exceed it. With the limit of 65542 and 65000 bytes held, 542 fit: a chunk of
  // 600 is refused whole, not cut.
  if (static_cast<size_t>(count) > limit_ - std::min(limit_, bytes_->size())) {
    overflowed_ = true;
    return 1;
  }
  try {
    bytes_->append(static_cast<const char*>(bytes), static_cast<size_t>(count));
  } catch (...) {
    overflowed_ = true;
    return 1;
  }
  return 0;
}

FileSink::FileSink(std::u16string_view path, uint64_t limit) : limit_(limit) {
  if (Current()->CreateWritableFile(path, &file_) != Status::kOk) file_.reset();
}

int FileSink::OnData(const void* bytes, int32_t count) {
  if (count <= 0) return failed_ ? 1 : 0;
  // count is positive here, so the subtraction cannot overflow; a chunk that would take the total
  // past INT32_MAX is left out of it.
  if (total_ <= INT32_MAX - count) total_ += count;
  if (failed_) return 1;
  // written_ never passes limit_, so the difference cannot wrap. With a limit of 100 and 90
  // written, a chunk of 10 is taken and one of 11 is refused whole.
  if (static_cast<uint64_t>(count) > limit_ - written_) {
    failed_ = true;  // nothing past the limit reaches the disk
    return 1;
  }
  written_ += static_cast<uint64_t>(count);
  if (file_ != nullptr && bytes != nullptr && !file_->Append(bytes, static_cast<size_t>(count))) {
    failed_ = true;
    return 1;
  }
  return 0;
}

bool FileSink::Finish() {
  // Close runs before failed_ is looked at, so an open file is closed even when an earlier failure
  // already settles the answer.
  bool closed = file_ == nullptr || file_->Close();
  return closed && !failed_;
}

// A repeated call adds nothing, so one object counts at most once. active_ is read outside the
// lock, so one object must not be begun or ended from two threads at once.
void HelperUse::Begin() {
  if (active_) return;
  std::lock_guard<StaticLock> lock(g_use_lock);
  ++g_uses;
  active_ = true;
}

// Does nothing when no use is active, so an explicit End followed by the destructor lowers the
// count only once.
void HelperUse::End() {
  if (!active_) return;
  active_ = false;
  std::lock_guard<StaticLock> lock(g_use_lock);
  // Where the module's own unload may unload the helper, it stays loaded until then.
  if (--g_uses == 0 && !Current()->UnloadsModulesAtOwnUnload()) ForEachHolder(&Unload);
}

// Takes no lock, and so relies on nothing else running in the module.
void AbandonHelpers() { ForEachHolder(&Abandon); }

TransportHolder* UploadTransport() {
  return g_upload.Get([] { return std::make_unique<TransportHolder>(); });
}

TransportHolder* DownloadTransport() {
  return g_download.Get([] { return std::make_unique<TransportHolder>(); });
}

namespace {

// A request object of the holder's helper, loading the helper first if needed; null when
// there is no helper, no "CreateInstance", or it produced nothing.
HttpRequest* CreateRequest(TransportHolder* holder) {
  if (holder == nullptr) return nullptr;
  if (holder->loaded.load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> lock(holder->lock);
    // Checked again under the lock: of two threads that both saw 0, the second waits here, then
    // finds 1 and does not load twice. The mutex already gives the ordering, so a relaxed read is
    // enough.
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
  // Called without the holder's lock; a HelperUse under way is what keeps its module from being
  // unloaded meanwhile.
  create(&kIid, &object);
  return static_cast<HttpRequest*>(object);
}

}  // namespace

namespace {

constexpr char kNoHelper[] =
    "no HTTP helper: qtoolupd could not be loaded beside the host program, under the work "
    "folder or by the platform's search, or it has no CreateInstance";
constexpr char kTransferFailed[] =
    "the transfer failed: no connection, a time-out, an answer other than 2xx, or a body cut "
    "short";

// Logs the outcome of one transfer and gives `result` back.
int Logged(const char* operation, std::u16string_view url, int result, bool overflowed,
           size_t received) {
  // Tested before result, because a helper that ignores the sink's stop may still report success
  // for a truncated answer.
  if (overflowed) {
    LogLine(LogLevel::kError, operation, url,
            "the answer passed " + std::to_string(kMaxReplyBytes) + " bytes");
    return 0;
  }
  if (result == 0) {
    LogLine(LogLevel::kError, operation, url, kTransferFailed);
  } else if (LogEnabled(LogLevel::kInfo)) {
    LogLine(LogLevel::kInfo, operation, url, std::to_string(received) + " bytes received");
  }
  return result;
}

}  // namespace

int PostForReply(const char16_t* url, const void* body, int32_t size, std::string* reply,
                 bool* no_helper) {
  TransportHolder* holder = UploadTransport();
  // Cleared before the argument check, so a null URL or body is not reported as a missing helper.
  if (no_helper != nullptr) *no_helper = false;
  if (url == nullptr || body == nullptr) return 0;
  HttpRequest* request = CreateRequest(holder);
  if (request == nullptr) {
    if (no_helper != nullptr) *no_helper = true;
    LogLine(LogLevel::kError, "post", url, kNoHelper);
    return 0;
  }
  MemorySink sink(reply);
  int result = Run(request, u"Post", 30000, body, size, &sink, url);
  return Logged("post", url, result, sink.overflowed(), reply->size());
}

int DownloadToFile(const char16_t* url, std::u16string_view target, uint64_t limit) {
  TransportHolder* holder = DownloadTransport();
  // Made before the URL and the helper are checked, so the target is created or emptied even when
  // no request follows.
  FileSink sink(target, limit);
  if (url == nullptr) return 0;
  HttpRequest* request = CreateRequest(holder);
  if (request == nullptr) {
    LogLine(LogLevel::kError, "download", url, kNoHelper);
    return 0;
  }
  int result = Run(request, nullptr, 60000, nullptr, 0, &sink, url);
  if (result != 0 && !sink.Finish()) {
    LogLine(LogLevel::kError, "download", url,
            "the file passed " + std::to_string(limit) + " bytes or could not be written whole");
    return 0;
  }
  // A failed transfer closes the file as well; whatever part arrived stays at the target.
  if (result == 0) sink.Finish();
  return Logged("download", url, result, false, static_cast<size_t>(sink.written()));
}

int LegacyPost(const char* url, const void* body, int32_t size, int32_t timeout,
               std::string* reply) {
  if (body == nullptr || url == nullptr) return 0;
  std::u16string wide = platform::AnsiToUtf16(url);
  // The legacy holder is null until the module-wide state sets it; CreateRequest then gives null
  // and the post fails as if there were no helper.
  HttpRequest* request = CreateRequest(LegacyTransport());
  if (request == nullptr) {
    LogLine(LogLevel::kError, "legacy post", wide, kNoHelper);
    return 0;
  }
  MemorySink sink(reply);
  int result = Run(request, u"Post", timeout, body, size, &sink, wide.c_str());
  return Logged("legacy post", wide, result, sink.overflowed(), reply->size());
}

std::string ReplyProblem(const std::string& reply) {
  if (reply.size() <= 7) {
    return "an answer of " + std::to_string(reply.size()) + " bytes is shorter than a reply";
  }
  uint32_t length = static_cast<uint8_t>(reply[0]) | (static_cast<uint8_t>(reply[1]) << 8);
  if (length != reply.size()) {
    return "the reply's length field says " + std::to_string(length) + " bytes, " +
           std::to_string(reply.size()) + " arrived";
  }
  std::string_view body;
  uint8_t format = 0;
  // The size and the length field have passed by now, so a false answer here can only mean the
  // CRC-32.
  if (!ReplyBody(reply, &body, &format)) return "the reply's CRC-32 does not match its text";
  if (format != 2) return "the reply's format byte is " + std::to_string(format) + ", not 2";
  return std::string();
}

// The body is a view into reply, valid only while that string lives unchanged; on failure neither
// output is written. The format byte is handed back unjudged.
bool ReplyBody(const std::string& reply, std::string_view* body, uint8_t* format) {
  constexpr size_t kHeader = 7;
  if (reply.size() <= kHeader) return false;
  auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(reply[at])); };
  // Fields are low byte first: a 12-byte reply starts 0x0C 0x00, has its format in byte 2 and its
  // CRC in bytes 3 to 6, and leaves 5 bytes of body.
  uint32_t length = byte(0) | (byte(1) << 8);
  uint32_t crc = byte(3) | (byte(4) << 8) | (byte(5) << 16) | (byte(6) << 24);
  if (length != reply.size() ||
      crc != platform::Crc32(reply.data() + kHeader, reply.size() - kHeader)) {
    return false;
  }
  *body = std::string_view(reply).substr(kHeader);
  *format = static_cast<uint8_t>(byte(2));
  return true;
}

}  // namespace qtelrec
