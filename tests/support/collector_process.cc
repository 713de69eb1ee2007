#include "support/collector_process.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if !defined(_WIN32)
#include "collector/store/sqlite/sqlite_store.h"
#endif

namespace qtelrec::testing {

namespace {

constexpr char kListening[] = "listening on ";

}  // namespace

void CollectorProcess::TakeAddress(const std::string& line) {
  if (line.rfind(kListening, 0) != 0) {
    Stop();
    throw std::runtime_error("collector did not start: " + line);
  }
  base_url_ = line.substr(sizeof kListening - 1);
  port_ = std::stoi(base_url_.substr(base_url_.find_last_of(':') + 1));
}

#if defined(_WIN32)

// Under Wine the collector is a native program: it is started through the native shell (Wine
// runs Unix programs that CreateProcess names), with Unix paths, its process id and output
// going to files in a folder of its own, and stopped with the native kill.

namespace {

namespace fs = std::filesystem;

// The Unix path of a Windows path, from Wine's own export.
std::string UnixPath(const std::string& path) {
  using Convert = char* (*)(const wchar_t*);
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) throw std::runtime_error("the native collector needs Wine");
  char* unix_path = convert(fs::absolute(fs::u8path(path)).wstring().c_str());
  if (unix_path == nullptr) throw std::runtime_error("no Unix path for " + path);
  std::string out = unix_path;
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A name of this process's own in the temporary folder: process id, a count and a random number.
fs::path TempName(const std::string& prefix) {
  static std::atomic<unsigned> count{0};
  std::random_device random;
  return fs::temp_directory_path() / (prefix + std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(++count) + "-" + std::to_string(random()));
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hands a script to the native runner that scripts/test-windows starts beside Wine: a shell
// loop that runs every "*.sh" file put into the folder QTELREC_NATIVE_RUNNER names. Starting a
// native program from inside a Wine process forks that process, and a test process that had
// used sockets lost them to it now and then; the runner keeps the forks outside Wine.
bool HandToRunner(const std::string& script) {
  const char* spool = std::getenv("QTELREC_NATIVE_RUNNER");
  if (spool == nullptr || *spool == '\0') return false;
  std::string folder = std::string("Z:") + spool;  // Wine's drive Z: is the native root
  fs::path file = fs::u8path(folder) / TempName("job-").filename();
  {
    std::ofstream out(fs::path(file).replace_extension(".tmp"), std::ios::binary);
    out << script << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(fs::path(file).replace_extension(".tmp"), fs::path(file).replace_extension(".sh"), ec);
  return !ec;
}

// Starts a native script through /bin/sh from this process (where no runner is).
bool StartThroughWine(const std::string& script) {
  std::string line = "Z:\\bin\\sh -c \"" + script + "\"";
  std::wstring command = fs::u8path(line).wstring();
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Starts a native command line through /bin/sh. With `wait`, waits until it has finished: the
// process handle that Wine gives for a native program does not tell, so the script leaves a
// mark when done.
bool RunNative(std::string script, bool wait) {
  fs::path mark;
  if (wait) {
    mark = TempName("qtelrec-done-");
    script = "{ " + script + "; }; : > " + Quoted(UnixPath(mark.u8string()));
  }
  if (!HandToRunner(script) && !StartThroughWine(script)) return false;
  if (!wait) return true;
  std::error_code ec;
  for (int i = 0; i < 3000 && !fs::exists(mark, ec); ++i) Sleep(10);
  return fs::remove(mark, ec);
}

}  // namespace

std::string UnixPathOf(const std::string& path) {
  try {
    return UnixPath(path);
  } catch (const std::exception&) {
    return std::string();
  }
}

bool RunNativeCommand(const std::string& script) { return RunNative(script, true); }

CollectorProcess::CollectorProcess(const std::string& formats, const std::string& db,
                                   const std::vector<std::string>& extra,
                                   const std::string& error_log) {
  (void)error_log;  // the native collector's error output goes where Wine's does
  if (std::string(QTELREC_COLLECTOR_FILE).empty()) {
    throw std::runtime_error("no native collector was configured (QTELREC_NATIVE_COLLECTOR)");
  }
  folder_ = TempName("qtelrec-collector-").u8string();
  fs::create_directories(fs::u8path(folder_));
  std::string unix_folder = UnixPath(folder_);
  std::string command = "exec " + Quoted(QTELREC_COLLECTOR_FILE) + " serve --formats " +
                        Quoted(UnixPath(formats)) + " --db " + Quoted(UnixPath(db)) +
                        " --address 127.0.0.1 --port 0";
  // A file an option names is given as the native collector sees it.
  for (size_t i = 0; i < extra.size(); ++i) {
    bool path = i > 0 && extra[i - 1] == "--control";
    command += " " + Quoted(path ? UnixPath(extra[i]) : extra[i]);
  }
  std::string script = "echo $$ > " + Quoted(unix_folder + "/pid") + "; " + command + " > " +
                       Quoted(unix_folder + "/out") + " 2>&1";
  if (!RunNative(script, false)) throw std::runtime_error("cannot start the native collector");
  // Standard error shares the file: the line that names the address, or the first line of a
  // collector that did not start.
  std::string line;
  for (int i = 0; i < 400 && line.empty(); ++i) {
    std::string out = ReadText(fs::u8path(folder_) / "out");
    size_t at = out.find(kListening);
    if (at != std::string::npos && (at == 0 || out[at - 1] == '\n') &&
        out.find('\n', at) != std::string::npos) {
      line = out.substr(at, out.find('\n', at) - at);
    } else if (i == 399 || out.find("qtelrec-collector: ") != std::string::npos) {
      line = out.substr(0, out.find('\n'));
      break;
    }
    if (line.empty()) Sleep(25);
  }
  pid_ = std::atol(ReadText(fs::u8path(folder_) / "pid").c_str());
  TakeAddress(line);
}

CollectorProcess::~CollectorProcess() { Stop(); }

std::vector<StoredRecord> StoredRecords(const std::string& db) {
  fs::path out = TempName("qtelrec-dump-");
  if (!RunNative(Quoted(QTELREC_COLLECTOR_FILE) + " dump --db " + Quoted(UnixPath(db)) + " > " +
                     Quoted(UnixPath(out.u8string())),
                 true)) {
    throw std::runtime_error("cannot run the native collector");
  }
  std::istringstream lines(ReadText(out));
  std::error_code ec;
  fs::remove(out, ec);
  auto unhex = [](const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  };
  std::vector<StoredRecord> records;
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() < 7) f.resize(7);
    StoredRecord r;
    r.id = std::stoll(f[0]);
    r.request_id = std::stoll(f[1]);
    r.table_id = std::stoi(f[2]);
    r.received_at = std::stoll(f[3]);
    r.table_name = unhex(f[4]);
    r.decoded = unhex(f[5]);
    r.raw = unhex(f[6]);
    records.push_back(std::move(r));
  }
  return records;
}

void CollectorProcess::Terminate() const {}

int CollectorProcess::Stop() {
  if (pid_ > 0) {
    std::string pid = std::to_string(pid_);
    // Stopped when the process is gone or a zombie that nobody here can reap.
    RunNative("kill -TERM " + pid + "; for i in $(seq 200); do grep -q '^State:.*Z' /proc/" + pid +
                  "/status 2>/dev/null || [ ! -e /proc/" + pid + " ] && break; sleep 0.02; done",
              true);
    pid_ = -1;
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(fs::u8path(folder_), ec);
    folder_.clear();
  }
  return 0;
}

#else

CollectorProcess::CollectorProcess(const std::string& formats, const std::string& db,
                                   const std::vector<std::string>& extra,
                                   const std::string& error_log) {
  std::vector<std::string> args = {QTELREC_COLLECTOR_FILE,
                                   "serve",
                                   "--formats",
                                   formats,
                                   "--db",
                                   db,
                                   "--address",
                                   "127.0.0.1",
                                   "--port",
                                   "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  pid_ = pid;
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (!error_log.empty()) {
      int log = open(error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log >= 0) dup2(log, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  bool ui = std::find(extra.begin(), extra.end(), "--ui-port") != extra.end();
  std::string ui_line;
  while (ui && read(out[0], &c, 1) == 1 && c != '\n') ui_line.push_back(c);
  close(out[0]);
  TakeAddress(line);
  // "operator view on http://ADDR:PORT/"
  size_t colon = ui_line.find_last_of(':');
  if (ui && colon != std::string::npos) ui_port_ = std::atoi(ui_line.c_str() + colon + 1);
}

CollectorProcess::~CollectorProcess() { Stop(); }

std::vector<StoredRecord> StoredRecords(const std::string& db) {
  auto read = collector::SqliteStore(db, collector::Store::Mode::kExisting).Records();
  if (!read.ok()) throw std::runtime_error(db + ": " + read.error());
  return std::move(read).value();
}

void CollectorProcess::Terminate() const {
  if (pid_ > 0) kill(static_cast<pid_t>(pid_), SIGTERM);
}

void CollectorProcess::Kill() {
  if (pid_ <= 0) return;
  kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(pid_), &status, 0);
  pid_ = -1;
}

int CollectorProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(static_cast<pid_t>(pid_), SIGTERM);
  int status = 0;
  waitpid(static_cast<pid_t>(pid_), &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace qtelrec::testing
