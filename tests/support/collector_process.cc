#include "support/collector_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qtelrec::testing {

CollectorProcess::CollectorProcess(const std::string& formats, const std::string& db,
                                   const std::vector<std::string>& extra) {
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
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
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
  close(out[0]);
  const char prefix[] = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    Stop();
    throw std::runtime_error("collector did not start: " + line);
  }
  base_url_ = line.substr(sizeof prefix - 1);
  port_ = std::stoi(base_url_.substr(base_url_.find_last_of(':') + 1));
}

CollectorProcess::~CollectorProcess() { Stop(); }

void CollectorProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace qtelrec::testing
