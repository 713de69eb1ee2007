/*
 * Runs a ClickHouse server for tests, with its configuration, data and logs in one temporary
 * folder and its ports on loopback. The constructor picks the ports, writes the two configuration
 * files and calls Start, which forks the server and polls its /ping address until it answers,
 * exits or a minute passes. Stop ends the process but leaves the folder, so a later Start uses the
 * same data and ports. The destructor stops the server before it removes the folder. A failed
 * start leaves its reason in error_.
 */
#include "support/clickhouse_server.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace qtelrec::testing {

namespace {

namespace fs = std::filesystem;

// A port that was free a moment ago (the kernel's choice for an ephemeral bind).
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  // The port in the zeroed address is 0, which asks the kernel to choose; getsockname then reads
  // the choice back. If either call fails the result is 0.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(s);
  return port;
}

bool Answers(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  std::string ping = url + "/ping";
  curl_easy_setopt(curl, CURLOPT_URL, ping.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 2L);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  // Discards the body, which curl would otherwise print to stdout. Returning less than size *
  // count would make the transfer fail. The unary plus turns the lambda into the plain function
  // pointer that a variadic call needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return ok && status == 200;
}

std::string Tail(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::string ClickHouseServer::Program() {
  for (const char* path : {"/usr/sbin/clickhouse-server", "/usr/bin/clickhouse-server"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return std::string();
}

ClickHouseServer::ClickHouseServer() {
  std::string program = Program();
  if (program.empty()) {
    error_ = "clickhouse-server is not installed";
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "qtelrec-clickhouse-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "no temporary folder";
    return;
  }
  folder_ = pattern;
  int http = FreePort(), tcp = FreePort();
  url_ = "http://127.0.0.1:" + std::to_string(http);
  std::ofstream(folder_ + "/config.xml")
      << "<?xml version=\"1.0\"?>\n<yandex>\n"
      << "  <logger><level>warning</level><log>" << folder_ << "/server.log</log><errorlog>"
      << folder_ << "/error.log</errorlog><console>0</console></logger>\n"
      << "  <http_port>" << http << "</http_port>\n  <tcp_port>" << tcp << "</tcp_port>\n"
      << "  <listen_host>127.0.0.1</listen_host>\n"
      << "  <path>" << folder_ << "/data/</path>\n  <tmp_path>" << folder_ << "/tmp/</tmp_path>\n"
      << "  <user_files_path>" << folder_ << "/user_files/</user_files_path>\n"
      << "  <format_schema_path>" << folder_ << "/format_schemas/</format_schema_path>\n"
      << "  <users_config>" << folder_ << "/users.xml</users_config>\n"
      << "  <default_profile>default</default_profile>\n"
      << "  <default_database>default</default_database>\n"
      << "  <mark_cache_size>5368709120</mark_cache_size>\n"
      << "  <max_concurrent_queries>100</max_concurrent_queries>\n</yandex>\n";
  std::ofstream(folder_ + "/users.xml")
      << "<?xml version=\"1.0\"?>\n<yandex>\n  <profiles><default></default></profiles>\n"
      << "  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>"
      << "<profile>default</profile><quota>default</quota></default></users>\n"
      << "  <quotas><default></default></quotas>\n</yandex>\n";
  Start();
}

bool ClickHouseServer::Start() {
  // With a process already held, nothing is forked and the last outcome is returned: true if it
  // answered, false if it ran out the minute.
  if (pid_ > 0) return ok_;
  ok_ = false;
  std::string program = Program();
  pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    std::string config = "--config-file=" + folder_ + "/config.xml";
    std::string out = folder_ + "/out.log";
    // Append mode keeps the output of earlier runs in the same folder.
    freopen(out.c_str(), "a", stdout);
    freopen(out.c_str(), "a", stderr);
    execl(program.c_str(), program.c_str(), config.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed; the parent's poll then sees the child end.
    _exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Answers(url_)) {
      ok_ = true;
      return true;
    }
    int status = 0;
    // The child has ended and is reaped here, so its id is dropped lest Stop signal it. After a
    // timeout the id is kept, and Stop can still end the process.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "ClickHouse did not start: " + Tail(fs::path(folder_) / "error.log") +
           Tail(fs::path(folder_) / "out.log");
  return false;
}

void ClickHouseServer::Stop() {
  if (pid_ <= 0) return;
  kill(static_cast<pid_t>(pid_), SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // waitpid gives 0 while the server still runs. It has 20 seconds to shut down after SIGTERM
  // before it is killed.
  while (waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(static_cast<pid_t>(pid_), SIGKILL);
      waitpid(static_cast<pid_t>(pid_), &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = -1;
  ok_ = false;
}

ClickHouseServer::~ClickHouseServer() {
  Stop();
  // folder_ is empty when the constructor returned before making one.
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

}  // namespace qtelrec::testing
