// SendCached over 1,000, 10,000 and 100,000 cache files against the reference collector on
// loopback, through the real HTTP helper. Prints the cost per file at each size (it should stay
// flat) and checks that nothing is lost: every file is stored by the collector or still cached.
// A timed command rather than a Google Benchmark: each size is one long run.
//
//   qtelrec_upload_bench [SIZE...]     (default 1000 10000 100000)
#include <dlfcn.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/store/sqlite/sqlite_store.h"
#include "qtelrec/qtelrec.h"
#include "support/collector_process.h"

namespace fs = std::filesystem;

namespace {

constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int s:string\r\n";

std::string Hex(unsigned long v) {
  char b[16];
  std::snprintf(b, sizeof b, "%lx", v);
  return b;
}

// A record of table "ev": n, then a masked string of 80 bytes (its content does not matter).
std::string Record(int n) {
  std::string r = std::string("\x05\x00", 2);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  r += std::string("\x50\x00", 2) + std::string(80, 'r');
  return r;
}

int RunSize(int files) {
  std::string root = (fs::temp_directory_path() / "qtelrec-upload-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  setenv("QTELREC_SYSTEM_ROOT", root.c_str(), 1);
  fs::create_directories(root + "/module");
  fs::create_directories(root + "/work");
  fs::create_directories(root + "/registry");
  fs::copy_file(QTELREC_MODULE_FILE, root + "/module/libqtelrec.so");
  fs::copy_file(QTELREC_HELPER_FILE, root + "/work/libqtoolupd.so");
  std::ofstream(root + "/qfmt.dat") << kFormats;
  std::ofstream(root + "/module/qfmt.dat") << kFormats;
  std::ofstream(root + "/registry/HKEY_LOCAL_MACHINE.reg")
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\"
         "Antivirus]\r\n\"workpath\"=\""
      << root << "/work\"\r\n";
  int status = 0;
  {
    qtelrec::testing::CollectorProcess collector(root + "/qfmt.dat", root + "/db");
    std::ofstream(root + "/module/qctrl.dat")
        << "[common]\r\nproduct=2\r\nserver2=" << collector.base_url() << "/c/\r\n";
    void* module = dlopen((root + "/module/libqtelrec.so").c_str(), RTLD_NOW);
    auto factory =
        reinterpret_cast<void* (*)(const char16_t*)>(dlsym(module, "GetExportInterface"));
    auto* info = static_cast<qtelrec::PublicInfo*>(factory(QTELREC_ID_PUBLIC_INFO));
    info->Init();
    info->SavePublicInfo("\x01\x00\x07", 3);
    info->Release();
    auto* sender = static_cast<qtelrec::ReportSender*>(factory(QTELREC_ID_REPORT_SENDER));
    sender->Init();  // makes the cache folder

    std::string cache = root + "/ProgramData/Varnel/PLX/qich2/";
    for (int i = 0; i < files; ++i) {
      std::string r = Record(i);
      unsigned long crc =
          crc32(0, reinterpret_cast<const Bytef*>(r.data()), static_cast<uInt>(r.size()));
      std::ofstream(
          cache + "5-" + Hex(crc) + "-5f5e1000-" + Hex(static_cast<unsigned long>(i)) + ".ich",
          std::ios::binary)
          << r;
    }
    auto start = std::chrono::steady_clock::now();
    int result = sender->SendCached(nullptr);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender->Release();
    dlclose(module);
    collector.Stop();

    size_t left = 0;
    for (const auto& e : fs::directory_iterator(cache)) {
      (void)e;
      ++left;
    }
    qtelrec::collector::SqliteStore store(root + "/db", qtelrec::collector::Store::Mode::kExisting);
    size_t stored = store.Records()->size();
    long lost = static_cast<long>(files) - static_cast<long>(stored + left);
    std::printf(
        "%7d files: SendCached %d in %.2f s, %.1f us per file; stored %zu, still cached "
        "%zu, lost %ld\n",
        files, result, seconds, seconds * 1e6 / files, stored, left, lost);
    status = lost == 0 && result == 1 ? 0 : 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  int status = 0;
  for (int n : sizes) status |= RunSize(n);
  return status;
}
