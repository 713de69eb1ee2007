// SendCached of 1,000 and 10,000 cache files (real records, written by the module's own
// SaveToCache under their real names) against a reply-only server on loopback that ships with
// this benchmark (tests/support/reply_server.h: it answers every post at once and keeps its
// connections, so it is not the limit), beside raw libcurl loops doing the same job with the
// least work: list the folder, read each file (open, read, close), post the same requests
// (the same bytes on the wire: same bodies, same headers), unlink the files of each accepted
// request; with one kept connection, with one kept connection and the module's 10 ms pause
// between two requests, and with a new connection per request. A loop that only posts the
// bodies, read beforehand, shows what the server and libcurl alone cost.
//
// Every way runs in a process of its own (this program again, with --turn), the ways in a new
// random order in every round, so a drift of the machine weighs on all alike; the ways that do
// not pause (a tenth of the time of those that do) run several times a round, one after
// another, and count with their mean. Each figure is the median of the rounds with its spread
// (lowest and highest), and each ratio is taken within a round. The module's pauses (its sleeps,
// caught by the nanosleep below) are measured and reported apart, and subtracted; each module also
// runs with its pauses skipped (every sleep returns at once), which shows its own work without the
// cost of waking after each pause (caches and clocks gone cold: after a 10 ms sleep the next cycle
// runs slower). The raw loop that pauses alike, against itself not pausing, shows what pausing
// costs on this machine whatever the program; the module's ratios are then split into that factor
// and its own. Each turn also times its requests on the wire (libcurl's curl_easy_perform, caught
// below for the raw loops and the helper alike) and reads its CPU time, so that each way's time
// without its pauses splits into the wire, and the files with the program's own work. Then each way
// runs once more under strace -c, and under callgrind (its timed part only), over 1,000 and
// over 2,000 files: the differences give the system calls and the instructions per cached file.
//
// QTELREC_BENCH_MODULE and QTELREC_BENCH_HELPER name another build's module and helper (for
// instance the build of the commit before a change): it then runs in turn with this build's.
//
//   qtelrec_cache_upload_bench [--rounds N] [--repeats N] [--sizes 1000,10000] [--no-calls]
//                              [--no-instructions]
#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QTELREC_COUNT_INSTRUCTIONS() CALLGRIND_TOGGLE_COLLECT
#else
#define QTELREC_COUNT_INSTRUCTIONS() \
  do {                               \
  } while (0)
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "collector/ingest/protocol.h"
#include "qtelrec/http_helper.h"
#include "qtelrec/qtelrec.h"
#include "support/reply_server.h"

namespace fs = std::filesystem;

// ---- The module's pauses ----
// The module sleeps through nanosleep; this program's own definition (exported to the modules
// it loads) times every sleep and then forwards it to the C library.
namespace {
std::atomic<uint64_t> g_slept_ns{0};
std::atomic<uint64_t> g_sleeps{0};
// Set in a turn that skips the module's pauses: each sleep is counted and returns at once.
bool g_skip_sleeps = false;
uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int nanosleep(const struct timespec* request,
                                                                struct timespec* remaining) {
  using Real = int (*)(const struct timespec*, struct timespec*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "nanosleep"));
  ++g_sleeps;
  if (g_skip_sleeps) return 0;
  uint64_t start = NowNs();
  int result = real(request, remaining);
  g_slept_ns += NowNs() - start;
  return result;
}

// ---- Time on the wire ----
// The raw loops and the module's helper reach libcurl's curl_easy_perform through this
// definition (exported to the helper), which times each transfer: sending the request,
// waiting for the reply and taking it in.
namespace {
std::atomic<uint64_t> g_wire_ns{0};
}  // namespace

extern "C" __attribute__((visibility("default"))) CURLcode curl_easy_perform(CURL* handle) {
  using Real = CURLcode (*)(CURL*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_easy_perform"));
  uint64_t start = NowNs();
  CURLcode code = real(handle);
  g_wire_ns += NowNs() - start;
  return code;
}

namespace {

// This thread's time on a CPU so far (user and system), from the scheduler's own account.
uint64_t CpuNs() {
  int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::strtoull(text, nullptr, 10) : 0;
}

constexpr char kFormats[] = "pub:1 type:byte\r\nev:5 n:int a:int s:string t:string\r\n";
const std::string kPublicInfo("\x01\x00\x07", 3);
constexpr size_t kMaxBatch = 3072;

// ---- Turns: each runs in a process of its own ----

struct TurnResult {
  double seconds = 0;
  double pause_seconds = 0;
  uint64_t pauses = 0;
  int result = 0;
  double wire_seconds = 0;  // in curl_easy_perform
  double cpu_seconds = 0;   // on a CPU, pauses included (a sleep takes next to none)
};

// The timed part of a turn: the clocks and counters at its start, read again at its end.
class Timed {
 public:
  Timed() {
    g_slept_ns = 0;
    g_sleeps = 0;
    g_wire_ns = 0;
    cpu_ = CpuNs();
    QTELREC_COUNT_INSTRUCTIONS();
    start_ = NowNs();
  }
  void Stop(TurnResult* r) {
    uint64_t end = NowNs();
    QTELREC_COUNT_INSTRUCTIONS();
    r->cpu_seconds = (CpuNs() - cpu_) * 1e-9;
    r->seconds = (end - start_) * 1e-9;
    r->pause_seconds = g_slept_ns * 1e-9;
    r->pauses = g_sleeps;
    r->wire_seconds = g_wire_ns * 1e-9;
  }

 private:
  uint64_t cpu_ = 0;
  uint64_t start_ = 0;
};

void* (*Factory(const std::string& root))(const char16_t*) {
  void* module = dlopen((root + "/module/libqtelrec.so").c_str(), RTLD_NOW);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(2);
  }
  return reinterpret_cast<void* (*)(const char16_t*)>(dlsym(module, "GetExportInterface"));
}

// Saves the public information and makes the cache folder; with `records`, writes that many
// records through SaveToCache (about 100 bytes each, of several lengths).
int InitTurn(const std::string& root, int records) {
  auto factory = Factory(root);
  auto* info = static_cast<qtelrec::PublicInfo*>(factory(QTELREC_ID_PUBLIC_INFO));
  if (info->Init() != 1 || info->SavePublicInfo(kPublicInfo.data(), 3) != 1) return 1;
  info->Release();
  auto* w = static_cast<qtelrec::RecordWriter*>(factory(QTELREC_ID_RECORD_WRITER));
  if (w->Init() != 1) return 1;
  std::mt19937 random(7);
  for (int i = 0; i < records; ++i) {
    std::u16string s =
        u"C:\\Program Files\\Varnel\\" + std::u16string(20 + random() % 40, u'p') + u".exe";
    std::u16string t(10 + random() % 40, static_cast<char16_t>(u'a' + i % 26));
    w->Reset();
    w->SetTable(u"ev");
    w->AddInt(u"n", i);
    w->AddInt(u"a", static_cast<int32_t>(random()));
    w->AddString(u"s", s.c_str());
    w->AddString(u"t", t.c_str());
    if (w->SaveToCache(0) != 1) return 1;
  }
  w->Release();
  return 0;
}

TurnResult ModuleTurn(const std::string& root) {
  auto factory = Factory(root);
  // The helper is loaded and libcurl set up first, as in a host that has sent before.
  void* helper = dlopen((root + "/work/libqtoolupd.so").c_str(), RTLD_NOW);
  auto create = reinterpret_cast<QtCreateInstanceFn>(dlsym(helper, "CreateInstance"));
  static const QtGuid kIid = QTELREC_HTTP_REQUEST_IID_INIT;
  void* request = nullptr;
  create(&kIid, &request);
  if (request != nullptr) static_cast<qtelrec::HttpRequest*>(request)->Dispose();
  auto* sender = static_cast<qtelrec::ReportSender*>(factory(QTELREC_ID_REPORT_SENDER));
  TurnResult r;
  if (sender->Init() != 1) return r;
  Timed timed;
  r.result = sender->SendCached(nullptr);
  timed.Stop(&r);
  sender->Release();
  return r;
}

size_t TakeReply(char*, size_t size, size_t n, void* got) {
  *static_cast<size_t*>(got) += size * n;
  return size * n;
}

// Posts one request as the helper does (same method, headers, options); true on a 2xx reply.
bool Post(CURL* curl, const std::string& url, const std::string& body, curl_slist* headers) {
  size_t got = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TakeReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  long status = 0;
  bool ok = curl_easy_perform(curl) == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
            got > 7;
  return ok;
}

void Seal(std::string* body, uint16_t count) {
  size_t n = body->size();
  (*body)[0] = static_cast<char>(n & 0xFF);
  (*body)[1] = static_cast<char>((n >> 8) & 0xFF);
  (*body)[2] = 2;
  (*body)[3] = 2;
  (*body)[4] = static_cast<char>(count & 0xFF);
  (*body)[5] = static_cast<char>(count >> 8);
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body->data()) + 10, static_cast<uInt>(n - 10)));
  for (int i = 0; i < 4; ++i) (*body)[6 + i] = static_cast<char>(crc >> (8 * i));
}

enum class Raw { kKept, kKeptChecked, kKeptPausing, kNew, kPostOnly };

// The same job with the least work: the folder listed once, each file opened, read and closed,
// requests filled as the module fills them, the files of each accepted request unlinked. With
// kKeptChecked, each file's reading makes the module's system calls: opened without following
// a link or blocking, and judged (type, size, creation time) on the descriptor before it is
// read, as the rules of the cache ask; the judgement itself is not made.
TurnResult RawTurn(const std::string& folder, const std::string& url, Raw mode) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  CURL* kept = curl_easy_init();
  TurnResult r;
  std::vector<std::string> bodies;
  std::vector<std::vector<std::string>> taken_by_body;
  auto read_all = [&](bool post) {
    DIR* dir = opendir(folder.c_str());
    std::vector<std::string> paths;
    while (dirent* e = readdir(dir)) {
      size_t length = std::strlen(e->d_name);
      if (length > 4 && std::strcmp(e->d_name + length - 4, ".ich") == 0) {
        paths.push_back(folder + "/" + e->d_name);
      }
    }
    closedir(dir);
    std::string body;
    body.reserve(kMaxBatch + 2048 + 64);
    std::vector<std::string> taken;
    char buffer[2049];
    for (size_t i = 0; i < paths.size();) {
      body.assign(10, '\0');
      body += kPublicInfo;
      uint16_t count = 1;
      taken.clear();
      while (body.size() < kMaxBatch && i < paths.size()) {
        int fd = mode == Raw::kKeptChecked
                     ? open(paths[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                     : open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          size_t want = sizeof buffer;
          if (mode == Raw::kKeptChecked) {
            struct statx facts;
            if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME,
                      &facts) == 0) {
              want = std::min<size_t>(facts.stx_size, sizeof buffer);
            }
          }
          ssize_t n = read(fd, buffer, want);
          close(fd);
          if (n > 0 && n <= 2048) {
            body.append(buffer, static_cast<size_t>(n));
            ++count;
          }
        }
        taken.push_back(paths[i++]);
      }
      Seal(&body, count);
      if (!post) {
        bodies.push_back(body);
        taken_by_body.push_back(taken);
        continue;
      }
      CURL* curl = mode == Raw::kNew ? curl_easy_init() : kept;
      bool ok = Post(curl, url, body, headers);
      if (mode == Raw::kNew) curl_easy_cleanup(curl);
      if (!ok) return false;
      for (const auto& path : taken) unlink(path.c_str());
      if (mode == Raw::kKeptPausing && i < paths.size()) {
        const struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
    return true;
  };
  if (mode == Raw::kPostOnly) {
    read_all(false);
    Timed timed;
    bool ok = true;
    for (const auto& body : bodies) ok = ok && Post(kept, url, body, headers);
    timed.Stop(&r);
    r.result = ok ? 1 : 0;
    for (const auto& taken : taken_by_body) {
      for (const auto& path : taken) unlink(path.c_str());
    }
  } else {
    Timed timed;
    r.result = read_all(true) ? 1 : 0;
    timed.Stop(&r);
  }
  curl_easy_cleanup(kept);
  curl_slist_free_all(headers);
  return r;
}

int Turn(int argc, char** argv) {
  std::string way = argv[2];
  if (way == "init" || way == "fill") {
    return InitTurn(argv[3], way == "fill" ? std::atoi(argv[4]) : 0);
  }
  TurnResult r;
  if (way == "module" && argc >= 5) {
    g_skip_sleeps = std::string(argv[4]) == "skip";
    r = ModuleTurn(argv[3]);
  } else if (argc >= 5) {
    Raw mode = way == "raw-kept"           ? Raw::kKept
               : way == "raw-kept-checked" ? Raw::kKeptChecked
               : way == "raw-kept-pausing" ? Raw::kKeptPausing
               : way == "raw-new"          ? Raw::kNew
                                           : Raw::kPostOnly;
    r = RawTurn(argv[3], argv[4], mode);
  }
  std::printf("%.9f %.9f %llu %d %.9f %.9f\n", r.seconds, r.pause_seconds,
              static_cast<unsigned long long>(r.pauses), r.result, r.wire_seconds, r.cpu_seconds);
  return 0;
}

// ---- The driver ----

std::string g_self;

// Runs a turn in a new process, under `prefix` (strace) when given; its one line of output.
std::string RunProcess(const std::vector<std::string>& prefix,
                       const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) std::exit(2);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<std::string> all = prefix;
    all.push_back(g_self);
    all.push_back("--turn");
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : all) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    execvp(pointers[0], pointers.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "turn %s %s failed\n", args[0].c_str(),
                 args.size() > 1 ? args[1].c_str() : "");
    std::exit(1);
  }
  return text;
}

// One installation of a module build: its own system root, module folder, work folder (with
// the helper that the registry points at) and cache folder.
struct Way {
  std::string name;
  std::string kind;    // "module", "raw-kept", "raw-kept-checked", "raw-kept-pausing",
                       // "raw-new", "post-kept"
  std::string root;    // module ways: the system root
  std::string folder;  // the cache folder that the way empties
  bool skip = false;   // module ways: the pauses skipped (each sleep returns at once)
};

std::string FindFolder(const std::string& root, const std::string& name) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && e.path().filename() == name) return e.path().string();
  }
  return std::string();
}

Way Install(const std::string& name, const std::string& root, const std::string& module,
            const std::string& helper, const std::string& url) {
  fs::create_directories(root + "/module");
  fs::create_directories(root + "/work");
  fs::create_directories(root + "/registry");
  fs::copy_file(module, root + "/module/libqtelrec.so");
  fs::copy_file(helper, root + "/work/libqtoolupd.so");
  std::ofstream(root + "/module/qfmt.dat") << kFormats;
  std::ofstream(root + "/module/qctrl.dat")
      << "[common]\r\nproduct=2\r\nserver2=" << url << "/c/\r\n";
  std::ofstream(root + "/registry/HKEY_LOCAL_MACHINE.reg")
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\"
         "Antivirus]\r\n\"workpath\"=\""
      << root << "/work\"\r\n";
  setenv("QTELREC_SYSTEM_ROOT", root.c_str(), 1);
  RunProcess({}, {"init", root});
  Way way{name, "module", root, FindFolder(root, "qich2")};
  if (way.folder.empty()) std::exit(2);
  return way;
}

void Fill(const Way& way, const std::vector<fs::path>& templates, size_t files) {
  for (const auto& e : fs::directory_iterator(way.folder)) fs::remove(e.path());
  for (size_t i = 0; i < files; ++i) {
    fs::copy_file(templates[i], way.folder + "/" + templates[i].filename().string());
  }
}

std::vector<std::string> TurnArgs(const Way& way, const std::string& url) {
  if (way.kind == "module") return {"module", way.root, way.skip ? "skip" : "pause"};
  return {way.kind, way.folder, url + "/c/"};
}

struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Spread s;
  if (v.empty()) return s;
  s.low = v.front();
  s.high = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}
std::string Text(const Spread& s, double scale, const char* format) {
  char b[128];
  std::string f = std::string(format) + " [" + format + " - " + format + "]";
  std::snprintf(b, sizeof b, f.c_str(), s.median * scale, s.low * scale, s.high * scale);
  return b;
}

// The calls by name of one turn under strace -c.
std::map<std::string, double> CountCalls(const Way& way, const std::string& url,
                                         const std::string& base) {
  std::string file = base + "/strace.txt";
  RunProcess({"strace", "-f", "-c", "-U", "name,calls", "-o", file}, TurnArgs(way, url));
  std::map<std::string, double> calls;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    double n = 0;
    if (fields >> name >> n && name != "total" && name != "syscall") calls[name] = n;
  }
  return calls;
}

// The instructions of one turn's timed part under callgrind (collected only between the
// turn's own toggles).
double CountInstructions(const Way& way, const std::string& url, const std::string& base) {
  std::string file = base + "/callgrind.out";
  RunProcess({"valgrind", "-q", "--tool=callgrind", "--collect-atstart=no",
              "--callgrind-out-file=" + file},
             TurnArgs(way, url));
  std::ifstream in(file);
  std::string line;
  double total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
      total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
  }
  return total;
}

bool IsFileCall(const std::string& name) {
  static const char* const kNames[] = {
      "open",       "openat", "openat2",  "close",    "read",      "pread64",    "newfstatat",
      "fstat",      "lstat",  "stat",     "statx",    "unlink",    "unlinkat",   "getdents64",
      "chmod",      "fchmod", "fchmodat", "access",   "faccessat", "faccessat2", "readlink",
      "readlinkat", "lseek",  "rename",   "renameat", "renameat2", "linkat",     "utimensat",
      "fcntl",      "mkdir",  "mkdirat"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc >= 3 && std::string(argv[1]) == "--turn") return Turn(argc, argv);
  int rounds = 9;
  std::vector<size_t> sizes = {1000, 10000};
  bool count_calls = true;
  bool count_instructions = true;
  int repeats = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::stoul(n));
    } else if (a == "--no-calls") {
      count_calls = false;
    } else if (a == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-instructions") {
      count_instructions = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds N] [--repeats N] [--sizes 1000,10000] [--no-calls] "
                   "[--no-instructions]\n",
                   argv[0]);
      return 2;
    }
  }
  if (count_calls && std::system("strace -V > /dev/null 2>&1") != 0) {
    std::fprintf(stderr, "strace not found: the system calls are not counted\n");
    count_calls = false;
  }
#if !__has_include(<valgrind/callgrind.h>)
  count_instructions = false;
#endif
  if (count_instructions && std::system("valgrind --version > /dev/null 2>&1") != 0) {
    std::fprintf(stderr, "valgrind not found: the instructions are not counted\n");
    count_instructions = false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base =
      std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qtelrec-cache-upload-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) return 1;

  // The server in a process of its own, its counters in memory shared with it.
  void* shared = mmap(nullptr, sizeof(qtelrec::testing::ReplyServer::Counters),
                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* counters = new (shared) qtelrec::testing::ReplyServer::Counters();
  qtelrec::testing::ReplyServer server(
      qtelrec::testing::ReplyServer::Ok(qtelrec::collector::BuildReply("[common]\r\nresult=1\r\n")),
      counters);
  pid_t server_pid = fork();
  if (server_pid == 0) {
    server.Serve();
    _exit(0);
  }
  std::string url = server.base_url();

  // Each build's module runs twice a round: as it is, its pauses timed, and with its pauses
  // skipped, which shows its own work without the cost of waking after each pause.
  std::vector<Way> ways;
  std::vector<std::string> builds = {"this build"};
  ways.push_back(
      Install("this build", base + "/this", QTELREC_MODULE_FILE, QTELREC_HELPER_FILE, url));
  const char* other_module = std::getenv("QTELREC_BENCH_MODULE");
  const char* other_helper = std::getenv("QTELREC_BENCH_HELPER");
  if (other_module != nullptr || other_helper != nullptr) {
    builds.push_back("other build");
    ways.push_back(Install("other build", base + "/other",
                           other_module != nullptr ? other_module : QTELREC_MODULE_FILE,
                           other_helper != nullptr ? other_helper : QTELREC_HELPER_FILE, url));
  }
  for (size_t i = 0, n = ways.size(); i < n; ++i) {
    Way skipped = ways[i];
    skipped.name += ", pauses skipped";
    skipped.skip = true;
    ways.push_back(skipped);
  }
  const std::pair<const char*, const char*> kRawWays[] = {
      {"raw-kept", "raw loop, kept connection"},
      {"raw-kept-checked", "raw loop, kept, module's file calls"},
      {"raw-kept-pausing", "raw loop, kept connection, pausing"},
      {"raw-new", "raw loop, new connections"},
      {"post-kept", "posting only, kept connection"}};
  for (const auto& [kind, name] : kRawWays) {
    // As deep as the module's cache folder: the walk of each path costs the same.
    std::string folder = base + "/" + kind + "/ProgramData/Varnel/plx/qich2";
    fs::create_directories(folder);
    ways.push_back(Way{name, kind, "", folder});
  }

  // The records, written once by this build's SaveToCache and copied into each way's folder.
  size_t most = std::max<size_t>(*std::max_element(sizes.begin(), sizes.end()), 2000);
  setenv("QTELREC_SYSTEM_ROOT", ways[0].root.c_str(), 1);
  RunProcess({}, {"fill", ways[0].root, std::to_string(most)});
  std::string templates_folder = base + "/records";
  fs::create_directories(templates_folder);
  std::vector<fs::path> templates;
  for (const auto& e : fs::directory_iterator(ways[0].folder)) {
    fs::path to = templates_folder / e.path().filename();
    fs::rename(e.path(), to);
    templates.push_back(to);
  }
  std::sort(templates.begin(), templates.end());
  uint64_t record_bytes = 0;
  for (size_t i = 0; i < 1000; ++i) record_bytes += fs::file_size(templates[i]);
  std::printf("records of %.0f bytes on average, named as the module names them (%s ...)\n",
              record_bytes / 1000.0, templates[0].filename().c_str());

  std::mt19937 shuffle(static_cast<unsigned>(time(nullptr)));
  const std::string kKept = "raw loop, kept connection";
  const std::string kPausing = "raw loop, kept connection, pausing";
  const std::string kFresh = "raw loop, new connections";
  const std::string kChecked = "raw loop, kept, module's file calls";
  for (size_t files : sizes) {
    std::map<std::string, std::vector<TurnResult>> turns;
    std::map<std::string, std::vector<double>> requests;
    std::map<std::string, std::vector<double>> ratio;
    std::vector<std::string> ratio_order;
    auto add = [&](std::map<std::string, std::vector<double>>* to, std::vector<std::string>* order,
                   const std::string& name, double value) {
      if (to->count(name) == 0) order->push_back(name);
      (*to)[name].push_back(value);
    };
    auto add_ratio = [&](const std::string& name, double value) {
      add(&ratio, &ratio_order, name, value);
    };
    // What one pause costs besides its own time, in microseconds: the way that pauses, less
    // its pauses, against the same way not pausing; split into the wire, the rest, the CPU.
    std::map<std::string, std::vector<double>> pause_cost;
    std::vector<std::string> pause_cost_order;
    for (int round = 0; round < rounds; ++round) {
      // The ways that pause run once a round, each on its own; those that do not (a tenth of
      // the time) run `repeats` times, all of them one after another in a new random order
      // each time, so that the ratios between them are taken a moment apart; their blocks and
      // the pausing ways follow in a random order, so that the means of the quick ways span the
      // round as the slow ones do.
      std::vector<std::vector<size_t>> slots;
      std::vector<size_t> quick;
      for (size_t i = 0; i < ways.size(); ++i) {
        bool pauses =
            (ways[i].kind == "module" && !ways[i].skip) || ways[i].kind == "raw-kept-pausing";
        if (pauses) {
          slots.push_back({i});
        } else {
          quick.push_back(i);
        }
      }
      for (int r = 0; r < repeats; ++r) {
        std::shuffle(quick.begin(), quick.end(), shuffle);
        slots.push_back(quick);
      }
      std::shuffle(slots.begin(), slots.end(), shuffle);
      std::map<std::string, TurnResult> of;
      std::map<std::string, int> runs;
      std::map<std::string, double> requests_of;
      for (const auto& slot : slots) {
        for (size_t i : slot) {
          const Way& way = ways[i];
          Fill(way, templates, files);
          if (way.kind == "module") setenv("QTELREC_SYSTEM_ROOT", way.root.c_str(), 1);
          uint64_t before = counters->requests;
          TurnResult r;
          std::istringstream(RunProcess({}, TurnArgs(way, url))) >> r.seconds >> r.pause_seconds >>
              r.pauses >> r.result >> r.wire_seconds >> r.cpu_seconds;
          size_t left = std::distance(fs::directory_iterator(way.folder), fs::directory_iterator());
          if (r.result != 1 || left != 0) {
            std::fprintf(stderr, "%s: result %d, %zu files left\n", way.name.c_str(), r.result,
                         left);
            return 1;
          }
          // Summed here, divided by the number of runs below: the way's mean in this round.
          TurnResult& sum = of[way.name];
          sum.seconds += r.seconds;
          sum.pause_seconds += r.pause_seconds;
          sum.pauses += r.pauses;
          sum.wire_seconds += r.wire_seconds;
          sum.cpu_seconds += r.cpu_seconds;
          requests_of[way.name] += static_cast<double>(counters->requests - before);
          ++runs[way.name];
        }
      }
      for (auto& [name, sum] : of) {
        double n = runs[name];
        sum.seconds /= n;
        sum.pause_seconds /= n;
        sum.pauses = static_cast<uint64_t>(sum.pauses / n + 0.5);
        sum.wire_seconds /= n;
        sum.cpu_seconds /= n;
        turns[name].push_back(sum);
        requests[name].push_back(requests_of[name] / n);
      }
      auto less = [&](const std::string& name) {
        return of[name].seconds - of[name].pause_seconds;
      };
      const double kept = of[kKept].seconds;
      const double pausing = less(kPausing);
      const double fresh = of[kFresh].seconds;
      const double checked = of[kChecked].seconds;
      // The machine's share: a program that does the least work, pausing as the module must,
      // against itself not pausing. No program that pauses between its requests does better.
      add_ratio("raw loop pausing alike, pauses subtracted / raw loop, kept connection",
                kept / pausing);
      // What the rules' one more system call per file (the look at the opened file) costs.
      add_ratio("raw loop, the module's file calls / raw loop, kept connection", kept / checked);
      for (const auto& build : builds) {
        const std::string skipped = build + ", pauses skipped";
        // The target as worded is the product of the two that follow it, in every round.
        add_ratio(build + ", pauses subtracted / raw loop, kept connection", kept / less(build));
        add_ratio(build + ", pauses subtracted / raw loop pausing alike, pauses subtracted",
                  pausing / less(build));
        add_ratio(build + ", pauses skipped / raw loop, kept connection",
                  kept / of[skipped].seconds);
        add_ratio(build + ", pauses skipped / raw loop, the module's file calls",
                  checked / of[skipped].seconds);
        add_ratio(build + ", pauses subtracted / raw loop, new connections", fresh / less(build));
        add_ratio(build + ", pauses skipped / raw loop, new connections",
                  fresh / of[skipped].seconds);
        add_ratio(build + ", with its pauses / raw loop, kept connection",
                  kept / of[build].seconds);
        add_ratio(build + ", with its pauses / raw loop pausing alike, with its pauses",
                  of[kPausing].seconds / of[build].seconds);
      }
      if (builds.size() > 1) {
        add_ratio("this build / other build, with pauses",
                  of["other build"].seconds / of["this build"].seconds);
        add_ratio("this build / other build, pauses subtracted",
                  less("other build") / less("this build"));
        add_ratio(
            "this build / other build, pauses skipped",
            of["other build, pauses skipped"].seconds / of["this build, pauses skipped"].seconds);
      }
      std::vector<std::pair<std::string, std::string>> pairs = {{kPausing, kKept}};
      for (const auto& build : builds) pairs.push_back({build, build + ", pauses skipped"});
      for (const auto& [pausing_way, still_way] : pairs) {
        const TurnResult& p = of[pausing_way];
        const TurnResult& q = of[still_way];
        double n = p.pauses > 0 ? static_cast<double>(p.pauses) : 1;
        double total = (p.seconds - p.pause_seconds) - q.seconds;
        double wire = p.wire_seconds - q.wire_seconds;
        std::string name = pausing_way + " against " + still_way;
        add(&pause_cost, &pause_cost_order, name + ": all", total / n * 1e6);
        add(&pause_cost, &pause_cost_order, name + ": on the wire", wire / n * 1e6);
        add(&pause_cost, &pause_cost_order, name + ": off the wire", (total - wire) / n * 1e6);
        add(&pause_cost, &pause_cost_order, name + ": CPU time",
            (p.cpu_seconds - q.cpu_seconds) / n * 1e6);
      }
    }
    std::printf(
        "\n%zu files, %d rounds in turn (the ways that do not pause %d times a round, their "
        "mean): median [lowest - highest]\n",
        files, rounds, repeats);
    for (const auto& way : ways) {
      const auto& t = turns[way.name];
      std::vector<double> total, paused, slept, less, wire, off, cpu, rate;
      for (size_t i = 0; i < t.size(); ++i) {
        total.push_back(t[i].seconds);
        paused.push_back(t[i].pause_seconds);
        slept.push_back(static_cast<double>(t[i].pauses));
        less.push_back(t[i].seconds - t[i].pause_seconds);
        wire.push_back(t[i].wire_seconds);
        off.push_back(t[i].seconds - t[i].pause_seconds - t[i].wire_seconds);
        cpu.push_back(t[i].cpu_seconds);
        rate.push_back(requests[way.name][i] / less.back());
      }
      std::printf("  %-36s %s ms, %.0f requests", way.name.c_str(),
                  Text(Of(total), 1e3, "%.1f").c_str(), Of(requests[way.name]).median);
      if ((way.kind == "module" && !way.skip) || way.kind == "raw-kept-pausing") {
        std::printf("; %.0f pauses took %s ms; pauses subtracted %s ms", Of(slept).median,
                    Text(Of(paused), 1e3, "%.1f").c_str(), Text(Of(less), 1e3, "%.1f").c_str());
      } else if (way.skip) {
        std::printf(" (%.0f pauses skipped)", Of(slept).median);
      }
      std::printf("; %.0f requests/s\n", Of(rate).median);
      std::printf(
          "  %-36s   of which on the wire %.1f ms, off it (files, own work) %.1f ms; CPU %.1f ms\n",
          "", Of(wire).median * 1e3, Of(off).median * 1e3, Of(cpu).median * 1e3);
    }
    std::printf("  ratios within a round (throughput: the reference's time over the module's):\n");
    for (const auto& name : ratio_order) {
      std::printf("    %-78s %s\n", name.c_str(), Text(Of(ratio[name]), 1, "%.2f").c_str());
    }
    std::printf(
        "    (in every round, a build's \"pauses subtracted / raw loop, kept connection\" is the\n"
        "     product of the raw loop's own first line and the build's \"pauses subtracted / raw\n"
        "     loop pausing alike\": the machine's share and the build's own)\n");
    std::printf("  what one pause costs besides its own time, per pause (us), within a round:\n");
    for (const auto& name : pause_cost_order) {
      std::printf("    %-78s %s\n", name.c_str(), Text(Of(pause_cost[name]), 1, "%.0f").c_str());
    }
  }

  if (count_calls) {
    std::printf(
        "\nsystem calls per cached file (strace -c, 2,000 files less 1,000, over 1,000):\n");
    std::map<std::string, std::map<std::string, double>> per_file;
    std::vector<std::string> counted;
    for (const auto& way : ways) {
      if (way.kind != "module" && way.kind != "raw-kept" && way.kind != "raw-kept-checked")
        continue;
      if (way.skip) continue;
      counted.push_back(way.name);
      if (way.kind == "module") setenv("QTELREC_SYSTEM_ROOT", way.root.c_str(), 1);
      Fill(way, templates, 1000);
      auto one = CountCalls(way, url, base);
      Fill(way, templates, 2000);
      auto two = CountCalls(way, url, base);
      for (const auto& [name, n] : two) per_file[name][way.name] = (n - one[name]) / 1000.0;
      for (const auto& [name, n] : one) {
        if (two.count(name) == 0) per_file[name][way.name] = -n / 1000.0;
      }
    }
    std::printf("  %-16s", "call");
    for (const auto& name : counted) std::printf(" %28s", name.c_str());
    std::printf("\n");
    std::map<std::string, double> all, files_only;
    for (const auto& [call, by_way] : per_file) {
      bool shown = false;
      for (const auto& [way, n] : by_way) shown = shown || n >= 0.005 || n <= -0.005;
      if (!shown) continue;
      std::printf("  %-16s", call.c_str());
      for (const auto& name : counted) {
        double n = by_way.count(name) ? by_way.at(name) : 0;
        std::printf(" %28.2f", n);
        all[name] += n;
        if (IsFileCall(call)) files_only[name] += n;
      }
      std::printf("\n");
    }
    std::printf("  %-16s", "all");
    for (const auto& name : counted) std::printf(" %28.2f", all[name]);
    std::printf("\n  %-16s", "file system");
    for (const auto& name : counted) std::printf(" %28.2f", files_only[name]);
    std::printf("\n");
  }

  if (count_instructions) {
    std::printf(
        "\ninstructions per cached file in user space (callgrind, the timed part only, 2,000 "
        "files less 1,000, over 1,000):\n");
    for (const auto& way : ways) {
      if (way.kind == "raw-new" || way.kind == "post-kept" || way.skip) continue;
      if (way.kind == "module") setenv("QTELREC_SYSTEM_ROOT", way.root.c_str(), 1);
      Fill(way, templates, 1000);
      double one = CountInstructions(way, url, base);
      Fill(way, templates, 2000);
      double two = CountInstructions(way, url, base);
      std::printf("  %-36s %8.0f\n", way.name.c_str(), (two - one) / 1000.0);
    }
  }

  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
