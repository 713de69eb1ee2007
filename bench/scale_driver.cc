// The scale benchmark's load: client threads in one process, each sending batches of records
// through the module's own ReportSender (the requests the module builds, posted by the real
// HTTP helper) for a fixed time. Prints the records acknowledged and their rate; with ACKS,
// writes there every acknowledged batch as "client<TAB>first n<TAB>last n" lines, so that each
// acknowledged record can be looked for in the store.
//   qtelrec_scale_driver MODULE CLIENTS SECONDS RECORDS_PER_REQUEST CLIENT_BASE [ACKS]
// The module's folder holds qfmt.dat (with "load:5 client:int n:int") and qctrl.dat naming
// the collector; QTELREC_SYSTEM_ROOT is this process's own.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qtelrec/qtelrec.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: qtelrec_scale_driver MODULE CLIENTS SECONDS RECORDS BASE\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto factory = reinterpret_cast<void* (*)(const char16_t*)>(dlsym(module, "GetExportInterface"));
  int clients = std::atoi(argv[2]);
  double seconds = std::atof(argv[3]);
  int per_request = std::atoi(argv[4]);
  int base = std::atoi(argv[5]);
  const char* acks_path = argc > 6 ? argv[6] : nullptr;
  std::mutex acks_mutex;
  std::string acks;
  std::atomic<long> acknowledged{0}, refused{0};
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto* writer = static_cast<qtelrec::RecordWriter*>(factory(QTELREC_ID_RECORD_WRITER));
      auto* sender = static_cast<qtelrec::ReportSender*>(factory(QTELREC_ID_REPORT_SENDER));
      if (writer->Init() != 1 || sender->Init() != 1) {
        refused += 1;
        writer->Release();
        sender->Release();
        return;
      }
      int n = 0;
      std::string mine;
      while (std::chrono::steady_clock::now() < deadline) {
        int first = n + 1;
        for (int k = 0; k < per_request; ++k) {
          writer->Reset();
          writer->SetTable(u"load");
          writer->AddInt(u"client", base + c);
          writer->AddInt(u"n", ++n);
          writer->Validate();
          sender->AddRecord(writer->GetEncodedData(), writer->GetEncodedSize());
        }
        if (sender->SendBatch() == 1) {
          acknowledged += per_request;
          mine += std::to_string(base + c) + "\t" + std::to_string(first) + "\t" +
                  std::to_string(n) + "\n";
        } else {
          refused += 1;
        }
      }
      writer->Release();
      sender->Release();
      std::lock_guard<std::mutex> lock(acks_mutex);
      acks += mine;
    });
  }
  for (auto& t : threads) t.join();
  if (acks_path != nullptr) {
    FILE* f = std::fopen(acks_path, "w");
    if (f == nullptr || std::fwrite(acks.data(), 1, acks.size(), f) != acks.size()) {
      std::fprintf(stderr, "cannot write %s\n", acks_path);
      return 1;
    }
    std::fclose(f);
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("acknowledged %ld refused-requests %ld seconds %.3f\n", acknowledged.load(),
              refused.load(), elapsed);
  return 0;
}
