// Full 3 KB SendBatch requests per second beside a plain libcurl loop posting the same request
// bodies, both against a minimal loopback server that answers every post at once with the
// fixed accepted reply (so the figure measures the clients, not a server). Prints the ratio
// (target: 0.9 or better).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "collector/ingest/protocol.h"
#include "qtelrec/qtelrec.h"
#include "support/loopback_server.h"

namespace {

namespace fs = std::filesystem;

// Declares two tables: "pub" with id 1, a single byte field, and "ev" with id 5, an int and a
// string. Setup writes the same text to the root and to the module's folder. The three public-info
// bytes and the "ev" records further down have to match it.
constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int s:string\r\n";
std::string g_root;

// A server that answers every post at once with the accepted reply, as fast as loopback
// allows, and closes the connection.
class AcceptingServer {
 public:
  // reply_ is declared before server_, so the text exists before the server can run the handler
  // that reads it. Swapping the two members would let an early post read an unbuilt string.
  AcceptingServer()
      : reply_(Reply()), server_([this](int socket, const std::string&) {
          qtelrec::testing::SendAll(socket, reply_.data(), reply_.size());
        }) {}
  std::string base_url() const { return server_.base_url(); }

 private:
  static std::string Reply() {
    // Built once rather than per request. Content-Length counts the body alone, after BuildReply
    // has wrapped it.
    std::string body = qtelrec::collector::BuildReply("[common]\r\nresult=1\r\n");
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  const std::string reply_;
  qtelrec::testing::LoopbackServer server_;
};

// Shared by both benchmarks, so that they post to one server and carry the same records. The
// constructor's order matters: the folders and files come first, then the server, then the control
// file that names it, then the module.
struct Setup {
  Setup() {
    fs::create_directories(g_root + "/module");
    fs::create_directories(g_root + "/work");
    fs::copy_file(QTELREC_MODULE_FILE, g_root + "/module/libqtelrec.so");
    fs::copy_file(QTELREC_HELPER_FILE, g_root + "/work/libqtoolupd.so");
    std::ofstream(g_root + "/qfmt.dat") << kFormats;
    std::ofstream(g_root + "/module/qfmt.dat") << kFormats;
    fs::create_directories(g_root + "/registry");
    std::ofstream(g_root + "/registry/HKEY_LOCAL_MACHINE.reg")
        << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\Antivirus]\r\n\"workpath\"=\"" << g_root
        << "/work\"\r\n";
    // Has to be running before qctrl.dat is written, because base_url() goes into that file.
    collector = std::make_unique<AcceptingServer>();
    std::ofstream(g_root + "/module/qctrl.dat")
        << "[common]\r\nproduct=2\r\nserver2=" << collector->base_url() << "/c/\r\n";
    handle = dlopen((g_root + "/module/libqtelrec.so").c_str(), RTLD_NOW);
    factory = reinterpret_cast<void* (*)(const char16_t*)>(dlsym(handle, "GetExportInterface"));
    auto* info = static_cast<qtelrec::PublicInfo*>(factory(QTELREC_ID_PUBLIC_INFO));
    info->Init();
    // Id 1 as two bytes, low byte first, then the type byte 7. RequestBody puts the same three
    // bytes at the front of its records.
    info->SavePublicInfo("\x01\x00\x07", 3);
    info->Release();
    // One batch of records of about 100 bytes each, up to 3072 bytes.
    auto* w = static_cast<qtelrec::RecordWriter*>(factory(QTELREC_ID_RECORD_WRITER));
    w->Init();
    std::string text(90, 'x');
    std::u16string wide(text.begin(), text.end());
    // Has no bound of its own: it stops at the first record that would take the batch past 3072
    // bytes, and that record is dropped. At 98 bytes a record, 31 fit (3038 bytes) and the next
    // would make 3136.
    for (int i = 0;; ++i) {
      w->Reset();
      w->SetTable(u"ev");
      w->AddInt(u"n", i);
      w->AddString(u"s", wide.c_str());
      w->Validate();
      std::string r(reinterpret_cast<const char*>(w->GetEncodedData()),
                    static_cast<size_t>(w->GetEncodedSize()));
      if (batch_bytes + r.size() > 3072) break;
      batch_bytes += r.size();
      records.push_back(r);
    }
    w->Release();
  }
  ~Setup() {
    dlclose(handle);
    collector.reset();
  }
  std::unique_ptr<AcceptingServer> collector;
  void* handle = nullptr;
  void* (*factory)(const char16_t*) = nullptr;
  std::vector<std::string> records;
  size_t batch_bytes = 0;
};

// Built at the first call, which must come after main has set g_root and the environment variable.
// Later calls return the same object.
Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_SendBatch(benchmark::State& state) {
  Setup& s = TheSetup();
  auto* sender = static_cast<qtelrec::ReportSender*>(s.factory(QTELREC_ID_REPORT_SENDER));
  sender->Init();
  for (auto _ : state) {
    // The batch is filled again for each request, so the cost of adding the records is part of the
    // measured time.
    for (const auto& r : s.records) sender->AddRecord(r.data(), static_cast<int32_t>(r.size()));
    if (sender->SendBatch() != 1) state.SkipWithError("SendBatch failed");
  }
  sender->Release();
  // The 13 bytes are the 10-byte header and the 3 bytes of public info, as laid out in
  // RequestBody.
  state.counters["request_bytes"] = static_cast<double>(s.batch_bytes + 13);
}
// Real time, because a request spends much of its time waiting on the socket, which CPU time would
// leave out.
BENCHMARK(BM_SendBatch)->UseRealTime()->MinTime(3.0);

// Keeps the length of the reply but not its content: spaces stand in for the bytes received.
// Returning less than size * n would make libcurl abort the transfer.
size_t Discard(char*, size_t size, size_t n, void* reply) {
  static_cast<std::string*>(reply)->append(size * n, ' ');
  return size * n;
}

// The same request body, built as the module builds it.
std::string RequestBody(const Setup& s) {
  // Ten header bytes, filled in below once the length, count and checksum are known.
  std::string body(10, '\0');
  body += std::string("\x01\x00\x07", 3);
  for (const auto& r : s.records) body += r;
  size_t n = body.size();
  // The total length, header included, low byte first: 3051 is 0x0BEB, stored as EB 0B.
  body[0] = static_cast<char>(n & 0xFF);
  body[1] = static_cast<char>(n >> 8);
  body[2] = 2;
  body[3] = 2;
  // One more than the "ev" records, for the public info that precedes them.
  size_t count = s.records.size() + 1;
  body[4] = static_cast<char>(count & 0xFF);
  body[5] = static_cast<char>(count >> 8);
  // Covers what follows the header, so the header bytes can be set before or after it.
  uint32_t crc = static_cast<uint32_t>(crc32(
      0, reinterpret_cast<const unsigned char*>(body.data()) + 10, static_cast<unsigned>(n - 10)));
  for (int i = 0; i < 4; ++i) body[6 + i] = static_cast<char>(crc >> (8 * i));
  return body;
}

void BM_PlainCurl(benchmark::State& state) {
  Setup& s = TheSetup();
  std::string body = RequestBody(s);
  std::string url = s.collector->base_url() + "/c/";
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // The length must be given: the body holds zero bytes, and libcurl would otherwise measure it
    // as a C string and stop at the first one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(curl) != CURLE_OK || reply.size() < 8) state.SkipWithError("post failed");
    curl_easy_cleanup(curl);
  }
}
BENCHMARK(BM_PlainCurl)->UseRealTime()->MinTime(3.0);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time is per iteration, in nanoseconds unless a benchmark sets another unit;
    // neither does here.
    for (const auto& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e-9;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "qtelrec-send-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  g_root = pattern;
  setenv("QTELREC_SYSTEM_ROOT", g_root.c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double module = 0, plain = 0;
  for (const auto& [name, s] : reporter.seconds) {
    // Matched by prefix, because the library appends the options to the name, such as the minimum
    // time.
    if (name.rfind("BM_SendBatch", 0) == 0) module = s;
    if (name.rfind("BM_PlainCurl", 0) == 0) plain = s;
  }
  // Either time stays 0 when a filter on the command line leaves its benchmark out, and then there
  // is no ratio. Dividing the times this way round gives the ratio of the rates: 100 us plain
  // against 110 us for the module is 0.91.
  if (module > 0 && plain > 0) {
    std::printf(
        "SendBatch: %.0f requests/s; plain libcurl: %.0f requests/s; ratio %.2f "
        "(target 0.9 or better)\n",
        1 / module, 1 / plain, plain / module);
  }
  // Stops the server before its folder goes. The destructor's own reset at exit then finds nothing
  // to do.
  TheSetup().collector.reset();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
